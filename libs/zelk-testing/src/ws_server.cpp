/*
 * Implements a WebSocket test server on top of the shared loopback HTTP core: State is registered
 * with the core as the endpoint for one path, and each upgraded connection it adopts becomes a
 * Connection coroutine on the io thread. A Connection accepts the handshake, records it in State,
 * then reads messages, passes each to the responder and queues any reply. Public send, ping, close
 * and drop calls check State's record under its mutex and post an Outgoing to the io thread, where
 * one write loop per connection drains the queue in order. State keeps the io-thread-only live map
 * apart from the mutex-guarded records that test threads read and wait on.
 */
#include "zelk/testing/ws_server.hpp"

#include <deque>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "guarded.hpp"
#include "server_core.hpp"

namespace zelk::testing {
namespace {

namespace asio = detail::asio;
namespace beast = detail::beast;
namespace websocket = beast::websocket;
// Completion token that hands back the error code in a tuple instead of throwing it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One queued action for a connection; code is used only by close.
struct Outgoing {
  enum class Kind { text, binary, ping, close, drop };
  Kind kind = Kind::text;
  std::string text;  // the payload, or the close reason
  std::uint16_t code = 0;
};

// Lives on the io thread.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  virtual void enqueue(Outgoing outgoing) = 0;
  // Closes the socket without sending a close frame.
  virtual void abort() = 0;
};

}  // namespace

// Held through shared_ptr by each Connection and by every posted lambda, so it outlives the
// LoopbackWebSocketServer while such work is pending.
struct LoopbackWebSocketServer::State : detail::WsEndpoint, std::enable_shared_from_this<State> {
  void adopt(detail::ServerCore& core, detail::PlainStream stream, detail::UpgradeRequest request,
             std::uint64_t connection) override;
  void adopt(detail::ServerCore& core, detail::TlsStream stream, detail::UpgradeRequest request,
             std::uint64_t connection) override;

  // io thread.
  void opened(std::uint64_t id, HttpRequest handshake, std::shared_ptr<ConnectionBase> connection) {
    live.emplace(id, std::move(connection));
    {
      std::lock_guard lock(mutex);
      // The record starts open with no close code; it stays in connections after closing so
      // callers still see the code.
      connections[id] = WsConnection{id, std::move(handshake), true, std::nullopt};
      ++accepted;
    }
    changed.notify_all();
  }
  void closed(std::uint64_t id, std::optional<std::uint16_t> code) {
    live.erase(id);
    {
      std::lock_guard lock(mutex);
      auto& info = connections[id];
      info.open = false;
      info.close_code = code;
    }
    changed.notify_all();
  }
  std::optional<std::string> received(WsMessage message) {
    std::optional<std::string> reply;
    {
      // The responder runs under responder_mutex rather than mutex, so test threads reading or
      // waiting on records are not blocked by it, and the destructor's reset waits for a call
      // already running.
      std::lock_guard lock(responder_mutex);
      try {
        if (responder) reply = responder(message);
      } catch (...) {
        // A throwing responder sends nothing; the connection carries on.
      }
    }
    {
      std::lock_guard lock(mutex);
      // The message is recorded after the responder has run, so a waiter that sees it knows any
      // reply is already decided.
      messages.push_back(std::move(message));
    }
    changed.notify_all();
    return reply;
  }
  void enqueue(std::uint64_t id, Outgoing outgoing) {
    // Unknown or already closed ids are ignored: post_to checks openness earlier on another
    // thread, and the connection may have closed since.
    if (auto it = live.find(id); it != live.end()) it->second->enqueue(std::move(outgoing));
  }
  void enqueue_all(const Outgoing& outgoing) {
    for (auto& [id, connection] : live) connection->enqueue(outgoing);
  }
  void abort_all() {
    // Iterates a copy of live so the loop does not depend on live staying unchanged while
    // connections are aborted.
    auto connections_now = live;
    for (auto& [id, connection] : connections_now) connection->abort();
  }
  std::size_t open_count() const {
    std::size_t n = 0;
    // Callers hold mutex.
    for (const auto& [id, info] : connections) n += info.open ? 1 : 0;
    return n;
  }

  // Owned by the io thread.
  std::map<std::uint64_t, std::shared_ptr<ConnectionBase>> live;

  // Guarded by responder_mutex; held while the responder runs so that destruction waits for it.
  std::mutex responder_mutex;
  Responder responder;

  // Guarded by mutex.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, WsConnection> connections;
  std::vector<WsMessage> messages;
  // Counts every completed handshake and never decreases, unlike open_count().
  std::size_t accepted = 0;
};

namespace {

// One upgraded connection over a plain or TLS Stream; its members are used only on the io thread.
template <class Stream>
class Connection final : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(detail::ServerCore& core, std::shared_ptr<LoopbackWebSocketServer::State> state, Stream stream,
             std::uint64_t id)
      : core_(core), state_(std::move(state)), ws_(std::move(stream)), id_(id) {}

  asio::awaitable<void> run(detail::UpgradeRequest request) {
    // self keeps the connection alive for the whole coroutine, even after it leaves State's live
    // map.
    auto self = this->shared_from_this();
    // The stop hook holds only a weak pointer, so ServerCore can abort the socket on stop without
    // prolonging the connection's life.
    token_ = core_.track([weak = this->weak_from_this()] {
      if (auto connection = weak.lock()) connection->abort();
    });
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto [accept_ec] = co_await ws_.async_accept(request, use_tuple);
    // A failed handshake records nothing in State; the token is released and the socket closed.
    if (accept_ec) {
      core_.untrack(token_);
      abort();
      co_return;
    }
    state_->opened(id_, detail::to_record(request, id_), self);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) break;
      // The third field is true for binary frames, as got_text() is false for them.
      WsMessage message{id_, beast::buffers_to_string(buffer.data()), !ws_.got_text()};
      // Emptied so the next read does not append to this message's bytes.
      buffer.consume(buffer.size());
      if (auto reply = state_->received(std::move(message)))
        enqueue(Outgoing{Outgoing::Kind::text, std::move(*reply), 0});
    }
    // A close we started ends the read early (aborted); the close operation reads the
    // client's answer, so the connection is done only when both have finished.
    reading_done_ = true;
    // If a close is still in flight, write_loop calls finish() when it completes; exactly one of
    // the two paths calls it.
    if (!close_in_flight_) finish();
  }

  void enqueue(Outgoing outgoing) override {
    // After a close or drop has been queued, further sends are discarded.
    if (closing_) return;
    queue_.push_back(std::move(outgoing));
    // Only one write_loop runs at a time, spawned only when idle, so frames leave in queue order
    // with at most one write in flight.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(core_.io(), write_loop(), [](std::exception_ptr) {});
    }
  }

  void abort() override {
    boost::system::error_code ignored;
    // Closing the lowest-layer socket makes pending reads and writes fail, which ends run()'s read
    // loop; for TLS it skips any TLS shutdown.
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void finish() {
    core_.untrack(token_);
    std::optional<std::uint16_t> code;
    // No code is recorded when the connection ended without a close reason having been seen.
    if (ws_.reason().code != websocket::close_code::none) code = ws_.reason().code;
    state_->closed(id_, code);
    abort();
  }

  asio::awaitable<void> write_loop() {
    auto self = this->shared_from_this();
    while (!queue_.empty()) {
      Outgoing outgoing = std::move(queue_.front());
      queue_.pop_front();
      if (outgoing.kind == Outgoing::Kind::drop) {
        // Gone without a close frame, as a crashed server or a cut cable looks.
        closing_ = true;
        // Anything queued after the drop is discarded.
        queue_.clear();
        abort();
        break;
      }
      if (outgoing.kind == Outgoing::Kind::ping) {
        const websocket::ping_data payload(outgoing.text.data(), outgoing.text.size());
        auto [ping_ec] = co_await ws_.async_ping(payload, use_tuple);
        if (ping_ec) {
          // A failed ping discards the rest of the queue; ending the connection is left to the
          // read loop.
          queue_.clear();
          break;
        }
        continue;
      }
      if (outgoing.kind == Outgoing::Kind::close) {
        closing_ = true;
        close_in_flight_ = true;
        queue_.clear();
        // The close result is not checked; the read loop ends in either case.
        co_await ws_.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(outgoing.code), outgoing.text), use_tuple);
        close_in_flight_ = false;
        // Mirrors run(): whichever of the read loop and the close finishes last calls finish().
        if (reading_done_) finish();
        break;
      }
      // Sets the frame type for this write from the item's kind.
      ws_.text(outgoing.kind == Outgoing::Kind::text);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(outgoing.text), use_tuple);
      if (ec) {
        queue_.clear();
        break;
      }
    }
    // Cleared so that the next enqueue starts a new loop.
    writing_ = false;
  }

  // Set at construction.
  detail::ServerCore& core_;
  // Keeps State alive for as long as this connection exists.
  std::shared_ptr<LoopbackWebSocketServer::State> state_;
  // Owned by the io thread.
  websocket::stream<Stream> ws_;
  std::uint64_t id_;
  std::deque<Outgoing> queue_;
  std::uint64_t token_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool close_in_flight_ = false;
  bool reading_done_ = false;
};

template <class Stream>
void adopt_stream(detail::ServerCore& core, std::shared_ptr<LoopbackWebSocketServer::State> state, Stream stream,
                  detail::UpgradeRequest request, std::uint64_t id) {
  // The running coroutine's self reference owns the connection once this function returns.
  auto connection = std::make_shared<Connection<Stream>>(core, std::move(state), std::move(stream), id);
  asio::co_spawn(core.io(), connection->run(std::move(request)), [](std::exception_ptr) {});
}

}  // namespace

void LoopbackWebSocketServer::State::adopt(detail::ServerCore& core, detail::PlainStream stream,
                                           detail::UpgradeRequest request, std::uint64_t connection) {
  // shared_from_this needs State to be owned by a shared_ptr, which attach() sets up.
  adopt_stream(core, shared_from_this(), std::move(stream), std::move(request), connection);
}

void LoopbackWebSocketServer::State::adopt(detail::ServerCore& core, detail::TlsStream stream,
                                           detail::UpgradeRequest request, std::uint64_t connection) {
  adopt_stream(core, shared_from_this(), std::move(stream), std::move(request), connection);
}

// Starts a private HTTP server with the given address and TLS settings, attaches to it at
// options.path, and keeps that server in own_server_ so it lives as long as the returned object.
std::expected<std::unique_ptr<LoopbackWebSocketServer>, std::string> LoopbackWebSocketServer::start(
    WebSocketServerOptions options) {
  HttpServerOptions http;
  http.address = std::move(options.address);
  http.tls = std::move(options.tls);
  auto server = LoopbackHttpServer::start(std::move(http));
  if (!server) return std::unexpected(server.error());
  return detail::guarded([&]() -> std::expected<std::unique_ptr<LoopbackWebSocketServer>, std::string> {
    auto ws = attach(**server, std::move(options.path));
    ws->own_server_ = std::move(*server);
    return ws;
  });
}

std::unique_ptr<LoopbackWebSocketServer> LoopbackWebSocketServer::attach(LoopbackHttpServer& server, std::string path) {
  std::unique_ptr<LoopbackWebSocketServer> ws(new LoopbackWebSocketServer());
  ws->core_ = server.core();
  ws->state_ = std::make_shared<State>();
  ws->path_ = std::move(path);
  // From here on, upgrade requests to path on this core are handed to State::adopt on the io
  // thread.
  ws->core_->add_ws_endpoint(ws->path_, ws->state_);
  return ws;
}

// Order matters: unregistering stops new connections, clearing the responder under its mutex waits
// for a running call and blocks later ones, and the posted lambda holds State so it can abort what
// is left.
LoopbackWebSocketServer::~LoopbackWebSocketServer() {
  core_->remove_ws_endpoint(path_);
  {
    std::lock_guard lock(state_->responder_mutex);
    state_->responder = nullptr;
  }
  asio::post(core_->io(), [state = state_] { state->abort_all(); });
}

std::string LoopbackWebSocketServer::url() const {
  return fmt::format("{}://{}:{}{}", core_->tls() ? "wss" : "ws", detail::url_host(core_->address()), core_->port(),
                     path_);
}

std::uint16_t LoopbackWebSocketServer::port() const { return core_->port(); }

void LoopbackWebSocketServer::set_responder(Responder responder) {
  std::lock_guard lock(state_->responder_mutex);
  state_->responder = std::move(responder);
}

void LoopbackWebSocketServer::send_all(std::string text) {
  // Goes to the connections live when the io thread runs this, not those live at the time of the
  // call.
  asio::post(core_->io(), [state = state_, text = std::move(text)] {
    state->enqueue_all(Outgoing{Outgoing::Kind::text, text, 0});
  });
}

namespace {

// Queues `outgoing` for an open connection; false when it is not open.
bool post_to(const std::shared_ptr<LoopbackWebSocketServer::State>& state, asio::io_context& io,
             std::uint64_t connection, Outgoing outgoing) {
  {
    std::lock_guard lock(state->mutex);
    auto it = state->connections.find(connection);
    // True only means queued: the connection may close before the io thread runs the post, and
    // enqueue then drops the item.
    if (it == state->connections.end() || !it->second.open) return false;
  }
  asio::post(io, [state, connection, outgoing = std::move(outgoing)]() mutable {
    state->enqueue(connection, std::move(outgoing));
  });
  return true;
}

}  // namespace

bool LoopbackWebSocketServer::send(std::uint64_t connection, std::string text) {
  return post_to(state_, core_->io(), connection, Outgoing{Outgoing::Kind::text, std::move(text), 0});
}

bool LoopbackWebSocketServer::send_binary(std::uint64_t connection, std::string bytes) {
  return post_to(state_, core_->io(), connection, Outgoing{Outgoing::Kind::binary, std::move(bytes), 0});
}

bool LoopbackWebSocketServer::ping(std::uint64_t connection, std::string payload) {
  // For example, a 126-byte payload is refused here.
  if (payload.size() > 125) return false;  // a control frame's limit
  return post_to(state_, core_->io(), connection, Outgoing{Outgoing::Kind::ping, std::move(payload), 0});
}

bool LoopbackWebSocketServer::close(std::uint64_t connection, std::uint16_t code, std::string reason) {
  return post_to(state_, core_->io(), connection, Outgoing{Outgoing::Kind::close, std::move(reason), code});
}

// Items queued earlier are still written before the socket is cut.
bool LoopbackWebSocketServer::drop(std::uint64_t connection) {
  return post_to(state_, core_->io(), connection, Outgoing{Outgoing::Kind::drop, {}, 0});
}

void LoopbackWebSocketServer::drop_all() {
  // Unlike drop(), there is no open check; the post reaches whatever is live when it runs.
  asio::post(core_->io(), [state = state_] { state->enqueue_all(Outgoing{Outgoing::Kind::drop, {}, 0}); });
}

void LoopbackWebSocketServer::close_all(std::uint16_t code, std::string reason) {
  asio::post(core_->io(), [state = state_, code, reason = std::move(reason)] {
    state->enqueue_all(Outgoing{Outgoing::Kind::close, reason, code});
  });
}

std::vector<WsConnection> LoopbackWebSocketServer::connections() const {
  std::lock_guard lock(state_->mutex);
  std::vector<WsConnection> out;
  // Includes closed connections, in ascending id order.
  for (const auto& [id, info] : state_->connections) out.push_back(info);
  return out;
}

std::size_t LoopbackWebSocketServer::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_count();
}

std::vector<WsMessage> LoopbackWebSocketServer::messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

void LoopbackWebSocketServer::clear_messages() {
  std::lock_guard lock(state_->mutex);
  state_->messages.clear();
}

bool LoopbackWebSocketServer::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // accepted never decreases, so two connections that have already closed still satisfy a count of
  // 2.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->accepted >= count; });
}

bool LoopbackWebSocketServer::wait_for_open(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // Exact match: with three open, waiting for 2 succeeds only after one of them closes.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->open_count() == count; });
}

std::optional<WsMessage> LoopbackWebSocketServer::wait_for_message(const std::function<bool(const WsMessage&)>& pred,
                                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  std::optional<WsMessage> found;
  // Scans every recorded message, including those from before the call, and keeps the first match
  // in arrival order; nullopt means none matched before the timeout.
  state_->changed.wait_for(lock, timeout, [&] {
    for (const auto& message : state_->messages)
      if (pred(message)) {
        found = message;
        return true;
      }
    return false;
  });
  return found;
}

}  // namespace zelk::testing
