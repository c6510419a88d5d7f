/*
 * Engine behind LoopbackHttpServer. One io thread runs the accept loop and one coroutine per
 * connection, which reads requests, records them and writes responses. Route handlers run on a
 * separate thread pool, so a slow handler does not stall the io thread. Routes, WebSocket
 * endpoints and the request log share a mutex, and the log's condition variable wakes tests
 * waiting for requests. Connection cancellers in tracked_ change here only on the io thread, so
 * stop posts its work there before joining both thread sets.
 */
#include "server_core.hpp"

#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

namespace zelk::testing::detail {
namespace {

// Completion token that returns the error code inside a tuple instead of throwing, so each await
// checks its own error.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

void close_socket(PlainStream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

// Statuses that never carry a body: 1xx, 204 and 304.
bool bodiless(unsigned status) { return status < 200 || status == 204 || status == 304; }

template <class Message>
void fill_header(Message& message, const HttpResponse& response, unsigned version, bool keep_alive) {
  message.version(version);
  message.result(response.status);
  for (const auto& [name, value] : response.headers) message.insert(name, value);
  // keep_alive sets the Connection header to suit the HTTP version.
  message.keep_alive(keep_alive);
}

template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, asio::steady_timer& timer, const HttpResponse& response,
                                     unsigned version, bool keep_alive, bool head) {
  // Chunked path: headers first, then each non-empty chunk with chunk_interval between chunks but
  // not before the first, then the terminating chunk. The timer is the connection's own, so stop
  // can cancel a wait.
  if (!response.chunks.empty() && !head) {
    http::response<http::empty_body> message;
    fill_header(message, response, version, keep_alive);
    message.chunked(true);
    http::response_serializer<http::empty_body> serializer{message};
    auto [header_ec, header_n] = co_await http::async_write_header(stream, serializer, use_tuple);
    if (header_ec) co_return false;
    bool first = true;
    for (const auto& chunk : response.chunks) {
      if (chunk.empty()) continue;  // an empty chunk would end the body
      if (!first && response.chunk_interval.count() > 0) {
        timer.expires_after(response.chunk_interval);
        auto [wait_ec] = co_await timer.async_wait(use_tuple);
        if (wait_ec) co_return false;
      }
      first = false;
      auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(chunk)), use_tuple);
      if (ec) co_return false;
    }
    auto [last_ec, last_n] = co_await asio::async_write(stream, http::make_chunk_last(), use_tuple);
    co_return !last_ec;
  }

  // HEAD and close_mid_body share a header-only write whose Content-Length counts body and chunks
  // together. HEAD stops there. close_mid_body then sends half the body, for example 5 of 10
  // bytes, so the client sees a truncated message once serve closes the socket.
  if (head || response.fault == HttpFault::close_mid_body) {
    http::response<http::empty_body> message;
    fill_header(message, response, version, keep_alive);
    std::size_t size = response.body.size();
    for (const auto& chunk : response.chunks) size += chunk.size();
    if (!bodiless(response.status)) message.content_length(size);
    http::response_serializer<http::empty_body> serializer{message};
    auto [header_ec, header_n] = co_await http::async_write_header(stream, serializer, use_tuple);
    if (header_ec || head) co_return !header_ec;
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(response.body.data(), response.body.size() / 2),
                                              use_tuple);
    co_return !ec;
  }

  http::response<http::string_body> message;
  fill_header(message, response, version, keep_alive);
  // Bodiless statuses go out without the body, even when the response has one.
  if (!bodiless(response.status)) {
    message.body() = response.body;
    message.prepare_payload();
  }
  auto [ec, n] = co_await http::async_write(stream, message, use_tuple);
  co_return !ec;
}

}  // namespace

std::expected<asio::ip::address, std::string> loopback_address(const std::string& text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) return std::unexpected(fmt::format("'{}' is not an IP address", text));
  if (!address.is_loopback()) return std::unexpected(fmt::format("'{}' is not a loopback address", text));
  return address;
}

std::string url_host(const asio::ip::address& address) {
  // fmt, not operator+: g++ 12 at -O3 reports a false overflow in the concatenation.
  return address.is_v6() ? fmt::format("[{}]", address.to_string()) : address.to_string();
}

// Captures the request as parsed, with headers in wire order and the connection number, so tests
// can tell when a connection was reused.
HttpRequest to_record(const UpgradeRequest& request, std::uint64_t connection) {
  HttpRequest out;
  out.method = std::string(request.method_string());
  out.target = std::string(request.target());
  for (const auto& field : request) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = request.body();
  out.connection = connection;
  return out;
}

std::expected<std::shared_ptr<ServerCore>, std::string> ServerCore::start(const HttpServerOptions& options) {
  auto address = loopback_address(options.address);
  if (!address) return std::unexpected(address.error());

  std::shared_ptr<ServerCore> core(new ServerCore());
  core->address_ = *address;
  core->idle_timeout_ = options.idle_timeout;
  boost::system::error_code ec;
  // The key is loaded only if the chain loaded; either failure aborts start.
  if (options.tls) {
    core->tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
    const std::string chain = options.tls->chain_pem();
    core->tls_->use_certificate_chain(asio::buffer(chain), ec);
    if (!ec) core->tls_->use_private_key(asio::buffer(options.tls->key_pem()), ssl::context::pem, ec);
    if (ec) return std::unexpected("TLS certificate rejected: " + ec.message());
  }

  // Port 0 lets the system pick a free port, which is read back below.
  const tcp::endpoint endpoint(*address, 0);
  core->acceptor_ = std::make_unique<tcp::acceptor>(core->io_);
  auto& acceptor = *core->acceptor_;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // v6_only keeps an IPv6 listener from also taking IPv4 connections.
  if (!ec && address->is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("cannot listen on {}: {}", options.address, ec.message()));
  core->port_ = acceptor.local_endpoint().port();

  // Uses at least one handler thread, even if handler_threads is 0.
  core->pool_ = std::make_unique<asio::thread_pool>(std::max<std::size_t>(1, options.handler_threads));
  // Exceptions escaping the accept loop are dropped.
  asio::co_spawn(core->io_, core->accept_loop(), [](std::exception_ptr) {});
  // The raw pointer is enough because stop joins this thread before the core is destroyed. run
  // returns once no work remains, which happens after stop closes the acceptor and every
  // connection ends.
  core->thread_ = std::thread([raw = core.get()] {
    for (;;) {
      try {
        raw->io_.run();
        return;
      } catch (...) {
        // A throwing completion must not take the test process down; keep serving.
      }
    }
  });
  return core;
}

ServerCore::~ServerCore() { stop(); }

// call_once does the work once; later calls, including the destructor's, do nothing more.
void ServerCore::stop() {
  std::call_once(stop_once_, [this] {
    // Runs on the io thread, the only place stopping_ and tracked_ change. The map is moved out
    // before cancelling, so untrack calls made as connections unwind find it empty. Each cancel
    // closes a socket, which fails its pending read and ends that coroutine.
    asio::post(io_, [this] {
      stopping_ = true;
      boost::system::error_code ignored;
      acceptor_->close(ignored);
      auto cancels = std::move(tracked_);
      tracked_.clear();
      for (auto& [token, cancel] : cancels) cancel();
    });
    // Joins the io thread first, then the handler pool.
    if (thread_.joinable()) thread_.join();
    if (pool_) pool_->join();
  });
}

// A connection that starts after stop is cancelled at once and gets token 0.
std::uint64_t ServerCore::track(std::function<void()> cancel) {
  if (stopping_) {
    cancel();
    return 0;
  }
  auto token = ++next_token_;
  tracked_.emplace(token, std::move(cancel));
  return token;
}

void ServerCore::untrack(std::uint64_t token) { tracked_.erase(token); }

asio::awaitable<void> ServerCore::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(use_tuple);
    if (ec) {
      // Accept errors are retried while the server is still listening; the loop ends once the
      // acceptor is closed.
      if (stopping_ || !acceptor_->is_open()) co_return;
      continue;
    }
    // Connection numbers count up for the server's whole life, so each socket gets its own.
    const auto connection = ++next_connection_;
    if (tls_)
      asio::co_spawn(io_, serve(TlsStream(PlainStream(std::move(socket)), *tls_), connection),
                     [](std::exception_ptr) {});
    else
      asio::co_spawn(io_, serve(PlainStream(std::move(socket)), connection), [](std::exception_ptr) {});
  }
}

template <class Stream>
asio::awaitable<void> ServerCore::serve(Stream stream, std::uint64_t connection) {
  // The cancel lambda holds timer and socket by reference; they remain valid because untrack runs
  // before this frame returns.
  auto& socket_layer = beast::get_lowest_layer(stream);
  asio::steady_timer timer(io_);
  std::uint64_t token = track([&] {
    timer.cancel();
    close_socket(socket_layer);
  });
  bool graceful = false;
  try {
    bool ready = true;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The handshake gets a fixed 10 second limit.
      socket_layer.expires_after(std::chrono::seconds(10));
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
      ready = !ec;
    }
    beast::flat_buffer buffer;
    while (ready && !stopping_) {
      http::request_parser<http::string_body> parser;
      // Allows 64 KiB of headers and 64 << 20 = 67108864 bytes (64 MiB) of body per request; a
      // larger request ends the connection.
      parser.header_limit(64 * 1024);
      parser.body_limit(std::uint64_t{64} << 20);
      // idle_timeout_ bounds the wait for each request. It is cleared after the read, so slow
      // handlers, delays and writes are not cut off by it.
      socket_layer.expires_after(idle_timeout_);
      auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (read_ec || stopping_) break;
      socket_layer.expires_never();

      UpgradeRequest request = parser.release();
      HttpRequest recorded = to_record(request, connection);
      // Recorded before routing, so a waiting test sees the request even if its handler is slow or
      // throws, and upgrade requests are logged too.
      record(recorded);

      // An upgrade to a registered WebSocket path hands the stream to that endpoint and leaves
      // without closing it; upgrades to other paths fall through to normal routing.
      if (beast::websocket::is_upgrade(request)) {
        if (auto endpoint = ws_endpoint(recorded.path())) {
          untrack(token);
          endpoint->adopt(*this, std::move(stream), std::move(request), connection);
          co_return;
        }
      }

      // The handler runs on the pool, and the coroutine resumes on the io thread afterwards.
      HttpResponse response =
          co_await asio::co_spawn(pool_->get_executor(), run_handler(std::move(recorded)), asio::use_awaitable);
      if (stopping_) break;
      // delay holds back the reply; stop cancels the timer and ends the wait.
      if (response.delay.count() > 0) {
        timer.expires_after(response.delay);
        auto [wait_ec] = co_await timer.async_wait(use_tuple);
        if (wait_ec || stopping_) break;
      }
      // close_without_reply drops the connection with nothing written.
      if (response.fault == HttpFault::close_without_reply) break;
      // Any fault turns keep-alive off, and the loop ends after the write.
      const bool keep_alive = request.keep_alive() && response.fault == HttpFault::none;
      const bool ok = co_await write_response(stream, timer, response, request.version(), keep_alive,
                                              request.method() == http::verb::head);
      if (!ok || response.fault != HttpFault::none) break;
      if (!keep_alive) {
        graceful = true;
        break;
      }
    }
  } catch (...) {
    // Beast throws on header values it cannot write; the connection just ends.
  }
  untrack(token);
  // A client that asked to close gets an orderly ending bounded to one second: TLS close_notify,
  // or a TCP half-close. Faults and errors skip this and just close.
  if (graceful && !stopping_) {
    socket_layer.expires_after(std::chrono::seconds(1));
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      co_await stream.async_shutdown(use_tuple);
    } else {
      boost::system::error_code ignored;
      socket_layer.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }
  close_socket(socket_layer);
}

// Wraps dispatch so it can be spawned on the pool's executor.
asio::awaitable<HttpResponse> ServerCore::run_handler(HttpRequest request) { co_return dispatch(request); }

// The handler is looked up under the mutex but called outside it. Its own shared_ptr keeps it
// alive if a concurrent add_route replaces it mid-call.
HttpResponse ServerCore::dispatch(const HttpRequest& request) {
  std::shared_ptr<const LoopbackHttpServer::Handler> handler;
  // Routes match on the path without its query string.
  const std::string_view path = request.path();
  {
    std::lock_guard lock(mutex_);
    auto find = [&](std::string_view method) -> std::shared_ptr<const LoopbackHttpServer::Handler> {
      const Route* best = nullptr;
      for (const auto& route : routes_) {
        // A route method of * matches any method.
        if (route.method != "*" && route.method != method) continue;
        if (!route.prefix) {
          // An exact path returns at once. Prefix routes keep the longest match, with ties going
          // to the earlier route: prefixes /api/ and /api/dash/ both match
          // /api/dash/7/manifest.mpd, and /api/dash/ wins.
          if (route.path == path) return route.handler;
        } else if (path.starts_with(route.path) && (!best || route.path.size() > best->path.size())) {
          best = &route;
        }
      }
      return best ? best->handler : nullptr;
    };
    handler = find(request.method);
    // HEAD falls back to the GET route; write_response then drops the body.
    if (!handler && request.method == "HEAD") handler = find("GET");
  }
  if (!handler) return HttpResponse::text(404, fmt::format("no route for {} {}", request.method, path));
  try {
    // A throwing handler becomes a 500 that carries its message.
    return (*handler)(request);
  } catch (const std::exception& e) {
    return HttpResponse::text(500, e.what());
  } catch (...) {
    return HttpResponse::text(500, "handler threw");
  }
}

void ServerCore::add_route(std::string method, std::string path, bool prefix, LoopbackHttpServer::Handler handler) {
  auto shared = std::make_shared<const LoopbackHttpServer::Handler>(std::move(handler));
  std::lock_guard lock(mutex_);
  for (auto& route : routes_) {
    // The same method, path and kind replaces the handler in place, keeping its position in the
    // list.
    if (route.method == method && route.path == path && route.prefix == prefix) {
      route.handler = std::move(shared);
      return;
    }
  }
  routes_.push_back(Route{std::move(method), std::move(path), prefix, std::move(shared)});
}

void ServerCore::add_ws_endpoint(std::string path, std::shared_ptr<WsEndpoint> endpoint) {
  std::lock_guard lock(mutex_);
  ws_endpoints_[std::move(path)] = std::move(endpoint);
}

void ServerCore::remove_ws_endpoint(const std::string& path) {
  std::lock_guard lock(mutex_);
  ws_endpoints_.erase(path);
}

// Returns a shared pointer, so an endpoint removed meanwhile stays alive while it adopts a stream.
std::shared_ptr<WsEndpoint> ServerCore::ws_endpoint(std::string_view path) {
  std::lock_guard lock(mutex_);
  auto it = ws_endpoints_.find(path);
  return it == ws_endpoints_.end() ? nullptr : it->second;
}

void ServerCore::record(HttpRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  // Waiters wake after the lock is released.
  recorded_.notify_all();
}

std::vector<HttpRequest> ServerCore::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<HttpRequest> ServerCore::wait_for_request(const std::function<bool(const HttpRequest&)>& pred,
                                                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<HttpRequest> found;
  // The predicate runs under the mutex over every recorded request, including ones recorded before
  // the call. The first match is copied out, and nullopt comes back on timeout.
  recorded_.wait_for(lock, timeout, [&] {
    for (const auto& request : requests_)
      if (pred(request)) {
        found = request;
        return true;
      }
    return false;
  });
  return found;
}

bool ServerCore::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts every request since the last clear.
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void ServerCore::clear_requests() {
  std::lock_guard lock(mutex_);
  // Connection numbering is not reset.
  requests_.clear();
}

}  // namespace zelk::testing::detail
