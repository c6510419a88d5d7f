#pragma once
// One connection to a media server, `ConnectionManager`: its REST and
// WebSocket addresses, its HTTP client, what its requests carry, the channel
// of its live events and the signal that stops its WebSocket listener.
//
// A manager is shared: the client state and each command using it hold a
// share, and it goes with the last one. The listener holds no share, only its
// own sending end of the event channel and the receiving end of the shutdown
// signal; so when the manager goes, the listener sees the signal's sender gone
// and ends, and subscribers see the channel close once the listener has let go
// of its end as well.
//
// The HTTP client and the listener trust the server by one rule
// (`trust_for_host`), carried out by one shared `http::TlsConfig`. The
// listener is started through the function given at creation
// (`websocket_listener_on` of websocket_listener.hpp in the program, a
// recorder in tests).
//
// The access token is a secret: it is never logged, and it travels only as the
// HTTP client's bearer token, only where the HTTP client's credential rule lets
// it (over TLS that verifies the server, or to a loopback host); elsewhere the
// requests go without it. The WebSocket never carries it.
//
// Threads: `create_connection_manager` runs on the caller's thread and calls
// the start function there; every member of a manager may be called from any
// thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "zelk/client/server_records.hpp"
#include "zelk/client/shutdown_signal.hpp"
#include "zelk/core/broadcast.hpp"
#include "zelk/http/http_client.hpp"
#include "zelk/http/server_trust.hpp"
#include "zelk/http/tls_config.hpp"

namespace zelk::client {

struct TlsOptions {
  std::optional<std::string> cert_sha256;  // the pin from pairing, if known
  bool operator==(const TlsOptions&) const = default;
};

// How to reach a server. Without `tls`: plain "http" and "ws".
struct ConnectionOptions {
  std::optional<std::string> token;  // from pairing; a secret
  std::optional<TlsOptions> tls;
  bool operator==(const ConnectionOptions&) const = default;
};

// The pause between two WebSocket attempts of a connection.
inline constexpr std::chrono::milliseconds kReconnectDelay{5000};

// The time limits of a connection.
struct Timings {
  http::Timings http;                                    // connect 3 s, each request 10 s
  std::chrono::milliseconds reconnect_delay = kReconnectDelay;
  std::chrono::milliseconds probe{1500};                 // a reachability probe, resolution included
};

struct ServerUrls {
  std::string base_url;  // "http://<host>:<port>" or "https://..."; REST paths are appended
  std::string ws_url;    // "ws://<host>:<port>/api/ws/events" or "wss://..."
};

// What the WebSocket listener of a connection owns. It sends no header of the
// program's own, the token included.
struct ListenerStart {
  std::string ws_url;
  core::Broadcast<SessionEvent> events;        // the listener's own sending end
  ShutdownReceiver shutdown;                   // true, or the sender gone: stop
  std::shared_ptr<const http::TlsConfig> tls;  // present exactly for "wss"; the HTTP client's too
  std::chrono::milliseconds reconnect_delay = kReconnectDelay;
};

// Called once by `create_connection_manager`, on its thread; starts the
// listener task (without waiting for it) or drops what it is given.
using StartListener = std::function<void(ListenerStart)>;

// Subscribers may fall this many values behind before they lose the oldest.
inline constexpr std::size_t kEventChannelCapacity = 100;

// The host as it stands in a URL: a host holding ":" that does not begin with
// "[" goes inside brackets; nothing else is escaped (a zone id stays as it is).
[[nodiscard]] std::string url_host(std::string_view host);

[[nodiscard]] ServerUrls server_urls(std::string_view host, std::uint16_t port, bool tls);

// AcceptAny for a loopback host (http::is_loopback_host) or without a pin,
// else PinSha256 with the pin.
[[nodiscard]] http::ServerTrust trust_for_host(std::string_view host, const std::optional<std::string>& pin);

class ConnectionManager {
  struct Key {
    explicit Key() = default;
  };

 public:
  ConnectionManager(Key, std::string host, std::uint16_t port, std::string base_url, std::optional<std::string> token,
                    bool sends_token, std::shared_ptr<http::HttpClient> client, core::Broadcast<SessionEvent> events,
                    ShutdownSender shutdown);
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // ----- set once at creation -----
  [[nodiscard]] const std::string& host() const { return host_; }  // as passed, never bracketed
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const std::optional<std::string>& token() const { return token_; }
  // Shared by every request of this connection; holders may keep a share.
  [[nodiscard]] const std::shared_ptr<http::HttpClient>& client() const { return client_; }
  // Whether the requests carry the token: it exists and the HTTP client's
  // credential rule lets it go to `base_url` under the client's trust.
  [[nodiscard]] bool sends_token() const { return sends_token_; }

  // A GET of `url`, with the token as its bearer token when `sends_token()`,
  // for `client()` to send. The URL is not checked here: the HTTP client
  // refuses one it cannot parse when it sends it.
  [[nodiscard]] http::HttpRequest send_get(std::string url) const;

  // ----- event channel -----
  // Sees every event sent after this call; values sent before any
  // subscription are lost.
  [[nodiscard]] core::BroadcastReceiver<SessionEvent> subscribe_events() const;
  // Hands an event to the current subscribers; none is not an error.
  std::size_t send_event(SessionEvent event) const;

  // ----- shutdown signal -----
  // True asks the listener to stop; false wakes it to no effect.
  void signal_shutdown(bool stop) const;

  // ----- server information, behind its own lock -----
  [[nodiscard]] std::optional<ServerInfo> server_info() const;
  void set_server_info(ServerInfo info);

 private:
  friend std::expected<std::shared_ptr<ConnectionManager>, std::string> create_connection_manager(
      std::string, std::uint16_t, ConnectionOptions, const StartListener&, Timings);

  // Set once at creation.
  std::string host_;
  std::uint16_t port_;
  std::string base_url_;
  std::optional<std::string> token_;
  bool sends_token_;
  std::shared_ptr<http::HttpClient> client_;
  core::Broadcast<SessionEvent> events_;
  ShutdownSender shutdown_;

  // Guarded by `info_mutex_`, held only to copy in or out.
  mutable std::shared_mutex info_mutex_;
  std::optional<ServerInfo> server_info_;
};

// A manager for `host` and `port` with its HTTP client built and its listener
// started through `start_listener` (an empty function starts none). Without
// TLS in the options the client is the default one (web PKI for any https URL)
// and the listener gets no TLS set-up; with it, both share the set-up of
// `trust_for_host(host, pin)`. Logs "Creating connection manager:
// base_url=..., ws_url=..." (info), and a warning when the options' token may
// not travel to this host. Fails, starting nothing, when the TLS set-up or the
// HTTP client cannot be made.
[[nodiscard]] std::expected<std::shared_ptr<ConnectionManager>, std::string> create_connection_manager(
    std::string host, std::uint16_t port, ConnectionOptions options, const StartListener& start_listener,
    Timings timings = {});

}  // namespace zelk::client
