#include "zelk/client/websocket_listener.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zelk/core/logging.hpp"
#include "zelk/http/asio_tls.hpp"

namespace zelk::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Strand = asio::strand<asio::any_io_executor>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const core::Logger& log() {
  static const core::Logger l = core::logger("Zelk::client::websocket");
  return l;
}

// Where the upgrade request goes, from the WebSocket address.
struct Target {
  std::string host;       // to resolve and, under TLS, to name: no brackets
  std::string port;       // given, or the scheme's
  std::string authority;  // the Host header: "127.0.0.1:8080", "[::1]:8080"
  std::string path;       // with the query
};

// Fails with a text naming the part that did not parse: "invalid authority"
// for the host and port (such as an IPv6 address with a bare zone id), "invalid
// format" for the rest.
std::expected<Target, std::string> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    std::string_view authority;
    if (auto start = url.find("://"); start != std::string_view::npos) {
      authority = url.substr(start + 3);
      authority = authority.substr(0, authority.find_first_of("/?#"));
    }
    if (!boost::urls::parse_authority(authority))
      return std::unexpected(fmt::format("invalid authority in {}", url));
    return std::unexpected(fmt::format("invalid format of {}: {}", url, parsed.error().message()));
  }
  const boost::urls::url_view& view = *parsed;
  const std::string scheme(view.scheme());
  if (scheme != "ws" && scheme != "wss") return std::unexpected(fmt::format("unsupported URL scheme: {}", scheme));

  Target target;
  switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6: target.host = std::string(view.encoded_host_address()); break;
    case boost::urls::host_type::name: target.host = view.host_name(); break;
    default: break;
  }
  if (target.host.empty()) return std::unexpected(fmt::format("invalid authority in {}", url));
  target.port = view.has_port() && !view.port().empty() ? std::string(view.port()) : (scheme == "wss" ? "443" : "80");
  target.authority = std::string(view.encoded_host_and_port());
  target.path = std::string(view.encoded_target());
  if (target.path.empty()) target.path = "/";
  return target;
}

// "5" for whole seconds, "0.05" for a shortened pause.
std::string seconds_text(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return fmt::format("{}", delay.count() / 1000);
  return fmt::format("{}", static_cast<double>(delay.count()) / 1000.0);
}

// How the shutdown signal ended a wait.
enum class Stop { requested, sender_gone };

// How the server's side of a session ended.
struct ReadEnd {
  bool closed_by_server = false;  // a close frame: the stream ended
  std::string error;              // otherwise the read error
};

class Listener {
 public:
  Listener(ListenerStart start, Strand strand)
      : url_(std::move(start.ws_url)),
        events_(std::move(start.events)),
        tls_(std::move(start.tls)),
        delay_(start.reconnect_delay),
        strand_(std::move(strand)),
        target_(parse_target(url_)),
        watch_(std::move(start.shutdown)) {
    if (!tls_) return;
    auto context = http::make_ssl_context(*tls_);
    if (context) {
      ssl_context_.emplace(std::move(*context));
    } else {
      ssl_error_ = "TLS set-up: " + context.error();
    }
  }

  // On `strand_`.
  asio::awaitable<void> run() {
    for (;;) {
      // Only a pause cut short by the sender going comes here with it gone.
      if (told_to_end("WebSocket listener stopping for {}")) co_return;
      log()->info("Attempting WebSocket connection to {}", url_);
      if (tls_) {
        co_await attempt<TlsWs>();
      } else {
        co_await attempt<PlainWs>();
      }

      if (told_to_end("WebSocket listener exiting for {}")) co_return;
      log()->info("Reconnecting WebSocket in {} seconds...", seconds_text(delay_));
      asio::steady_timer timer(strand_, delay_);
      auto abort = [&timer] { timer.cancel(); };
      co_await (timer.async_wait(kTuple) || wait_for_stop(abort));
    }
  }

 private:
  // Whether the signal says to end here, logged with `stopping` for a stop
  // and as a closed channel for a sender gone.
  bool told_to_end(fmt::format_string<const std::string&> stopping) const {
    if (watch_.stop_requested()) {
      log()->info(stopping, url_);
      return true;
    }
    if (watch_.sender_gone()) {
      log()->info("WebSocket listener exiting (channel closed) for {}", url_);
      return true;
    }
    return false;
  }

  template <class Ws>
  Ws make_stream() {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      return Ws(strand_, *ssl_context_);
    } else {
      return Ws(strand_);
    }
  }

  // One connection attempt and, when it opens, its session.
  template <class Ws>
  asio::awaitable<void> attempt() {
    if (!target_ || !ssl_error_.empty()) {
      connection_failed(target_ ? ssl_error_ : target_.error());
      co_return;
    }

    stopped_.reset();  // a stop may have been taken back by a later false
    Ws ws = make_stream<Ws>();
    asio::ip::tcp::resolver resolver(strand_);
    auto abort = [&ws, &resolver] {
      resolver.cancel();
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    };

    auto opened = co_await (open(ws, resolver) || wait_for_stop(abort));
    if (stopped_) co_return;  // the caller sees the signal and ends
    if (auto& result = std::get<0>(opened); !result) {
      connection_failed(result.error());
      co_return;
    }

    log()->info("WebSocket connected to {}", url_);
    bool suppress = false;
    auto ended = co_await (read_frames(ws, suppress) || wait_for_stop(abort));
    if (stopped_) {
      suppress = true;
      if (*stopped_ == Stop::requested) {
        log()->info("WebSocket listener received shutdown signal for {}", url_);
      } else {
        log()->info("WebSocket sender dropped; exiting listener for {}", url_);
      }
    } else if (const ReadEnd& end = std::get<0>(ended); end.closed_by_server) {
      log()->warn("WebSocket stream ended for {}", url_);
    } else {
      log()->error("WebSocket error: {}", end.error);
    }

    log()->warn("WebSocket disconnected from {}", url_);
    if (!suppress) events_.send(SessionDisconnected{});
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void connection_failed(const std::string& error) const {
    log()->error("WebSocket connection failed: {}", error);
    if (error.find("invalid authority") != std::string::npos || error.find("invalid format") != std::string::npos)
      log()->error("Hint: If connecting to IPv6 address, ensure it includes zone ID (e.g., fe80::1234%en0)");
  }

  // TCP, then TLS when configured, then the upgrade; the error's text on failure.
  template <class Ws>
  asio::awaitable<std::expected<void, std::string>> open(Ws& ws, asio::ip::tcp::resolver& resolver) {
    const Target& target = *target_;
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(target.host, target.port, kTuple);
    if (resolve_error) co_return std::unexpected(resolve_error.message());
    auto [connect_error, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kTuple);
    if (connect_error) co_return std::unexpected(connect_error.message());
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      if (auto prepared = http::prepare_stream(*tls_, ws.next_layer(), target.host); !prepared)
        co_return std::unexpected(prepared.error());
      auto [tls_error] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
      if (tls_error) co_return std::unexpected(http::handshake_error_text(ws.next_layer(), tls_error));
    }
    // Bounds the upgrade and the close handshake; a quiet session is never timed out.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    auto [upgrade_error] = co_await ws.async_handshake(target.authority, target.path, kTuple);
    if (upgrade_error) co_return std::unexpected(upgrade_error.message());
    co_return std::expected<void, std::string>{};
  }

  // Hands every event of the session to the subscribers until the server's side ends.
  template <class Ws>
  asio::awaitable<ReadEnd> read_frames(Ws& ws, bool& suppress) {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [error, size] = co_await ws.async_read(buffer, kTuple);
      if (error == websocket::error::closed) co_return ReadEnd{true, {}};
      if (error) co_return ReadEnd{false, error.message()};
      if (!ws.got_text()) continue;
      const std::string_view frame(static_cast<const char*>(buffer.data().data()), buffer.size());
      auto event = read_server_event_frame(frame);
      if (!event) continue;
      if (log()->should_log(core::LogLevel::debug)) log()->debug("Received server event: {}", debug_text(*event));
      // An announced shutdown is not a lost connection.
      if (std::holds_alternative<ShutdownEvent>(*event)) suppress = true;
      events_.send(SessionEvent(std::move(*event)));
    }
  }

  // Ends when the signal goes true or its sender goes: notes why in
  // `stopped_`, then has `abort` cut short what it races (whose branch may
  // then complete first, with the abort's error). A false wakes it to no
  // effect.
  template <class Abort>
  asio::awaitable<void> wait_for_stop(Abort& abort) {
    // The state first: a wake-up may have been lost with an earlier cancelled wait.
    while (!watch_.sender_gone() && !watch_.stop_requested()) {
      const std::optional<bool> change = co_await watch_.changed();
      if (!change) break;
    }
    stopped_ = watch_.stop_requested() ? Stop::requested : Stop::sender_gone;
    abort();
  }

  // Set once at start.
  const std::string url_;
  const core::Broadcast<SessionEvent> events_;
  const std::shared_ptr<const http::TlsConfig> tls_;
  const std::chrono::milliseconds delay_;
  const Strand strand_;
  const std::expected<Target, std::string> target_;
  std::optional<asio::ssl::context> ssl_context_;
  std::string ssl_error_;

  // Owned by the task, on `strand_`.
  ShutdownReceiver watch_;
  std::optional<Stop> stopped_;  // why the current attempt was cut short, if it was
};

asio::awaitable<void> run_listener(ListenerStart start, Strand strand) {
  const std::string url = start.ws_url;
  try {
    Listener listener(std::move(start), strand);
    co_await listener.run();
  } catch (const std::exception& e) {
    log()->error("WebSocket listener for {} failed: {}", url, e.what());
  }
}

}  // namespace

asio::awaitable<void> websocket_event_loop(ListenerStart start) {
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, run_listener(std::move(start), strand), asio::use_awaitable);
}

StartListener websocket_listener_on(asio::any_io_executor executor) {
  return [executor = std::move(executor)](ListenerStart start) {
    asio::co_spawn(executor, websocket_event_loop(std::move(start)), [](const std::exception_ptr&) {
      // run_listener catches what the task throws; nothing is left to report.
    });
  };
}

}  // namespace zelk::client
