#pragma once
// One connection to a media server, `ConnectionManager`: its REST and
// WebSocket addresses, what its requests carry, the channel of its live events
// and the signal that stops its WebSocket listener.
//
// A manager is shared: the client state and each command using it hold a
// share, and it goes with the last one. The listener holds no share, only its
// own sending end of the event channel and the receiving end of the shutdown
// signal; so when the manager goes, the listener sees the signal's sender gone
// and ends, and subscribers see the channel close once the listener has let go
// of its end as well.
//
// The HTTP client, the TLS layer and the listener task are not built here. The
// manager describes the client it needs (`HttpClientPlan`) and each request
// (`RequestPlan`), and hands the listener its part through the start function
// given at creation, so they plug in without changing this contract.
//
// The access token is a secret: it is never logged, it travels only in the
// sensitive "Authorization" header, and only where `bearer_token_allowed`
// says (over TLS that verifies the server, or to a loopback host); elsewhere
// the requests go without it.
//
// Threads: `create_connection_manager` runs on the caller's thread and calls
// the start function there; every member of a manager may be called from any
// thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/client/server_records.hpp"
#include "zelk/client/shutdown_signal.hpp"
#include "zelk/core/broadcast.hpp"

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

// The certificate rule of a TLS connection as the client chooses it; the TLS
// layer carries it out.
struct TrustRule {
  enum class Kind : std::uint8_t {
    accept_any,  // any certificate
    pin_sha256,  // only the leaf certificate whose SHA-256 is `pin` (64 hex digits, any case)
    web_pki,     // validation against the public roots built into the program
  };
  Kind kind = Kind::accept_any;
  std::string pin;  // pin_sha256 only
  bool operator==(const TrustRule&) const = default;
};

// The time limits of a connection's HTTP client.
struct ConnectionTimings {
  std::chrono::milliseconds connect_timeout{3000};   // TCP connect and TLS handshake of each new connection
  std::chrono::milliseconds request_timeout{10000};  // a whole request, until its body is read
};

// What a connection's HTTP client is built with. Without `trust` (no TLS in
// the options) it is the default client, whose own TLS set-up validates
// against the built-in public roots.
struct HttpClientPlan {
  ConnectionTimings timings;
  std::optional<TrustRule> trust;
};

struct RequestHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // left out of diagnostic output
  bool operator==(const RequestHeader&) const = default;
};

struct RequestPlan {
  std::string method;
  std::string url;
  std::vector<RequestHeader> headers;
};

struct ServerUrls {
  std::string base_url;  // "http://<host>:<port>" or "https://..."; REST paths are appended
  std::string ws_url;    // "ws://<host>:<port>/api/ws/events" or "wss://..."
};

// What the WebSocket listener of a connection owns. It sends no header of the
// program's own, the token included.
struct ListenerStart {
  std::string ws_url;
  core::Broadcast<SessionEvent> events;  // the listener's own sending end
  ShutdownReceiver shutdown;             // true, or the sender gone: stop
  std::optional<TrustRule> trust;        // present exactly for "wss"
};

// Called once by `create_connection_manager`, on its thread; starts the
// listener task (without waiting for it) or drops what it is given.
using StartListener = std::function<void(ListenerStart)>;

// Subscribers may fall this many values behind before they lose the oldest.
inline constexpr std::size_t kEventChannelCapacity = 100;

// "localhost", "127.0.0.1" or "::1" exactly (case matters), once every "[" and
// "]" is stripped from both ends; no other address counts.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// The host as it stands in a URL: a host holding ":" that does not begin with
// "[" goes inside brackets; nothing else is escaped (a zone id stays as it is).
[[nodiscard]] std::string url_host(std::string_view host);

[[nodiscard]] ServerUrls server_urls(std::string_view host, std::uint16_t port, bool tls);

// AcceptAny for a loopback host or without a pin, else PinSha256 with the pin.
[[nodiscard]] TrustRule trust_for_host(std::string_view host, const std::optional<std::string>& pin);

// Whether a bearer token may travel to `host` over a connection with this rule
// (none: plain HTTP): only when the rule verifies the server, or to a loopback
// host.
[[nodiscard]] bool bearer_token_allowed(std::string_view host, const std::optional<TrustRule>& trust);

class ConnectionManager {
  struct Key {
    explicit Key() = default;
  };

 public:
  ConnectionManager(Key, std::string host, std::uint16_t port, ServerUrls urls, std::optional<std::string> token,
                    HttpClientPlan http, core::Broadcast<SessionEvent> events, ShutdownSender shutdown);
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // ----- set once at creation -----
  [[nodiscard]] const std::string& host() const { return host_; }  // as passed, never bracketed
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const std::optional<std::string>& token() const { return token_; }
  [[nodiscard]] const HttpClientPlan& http_client_plan() const { return http_; }
  // Whether the requests carry the token (it exists and may travel here).
  [[nodiscard]] bool sends_token() const;

  // The headers of every REST request: "Authorization: Bearer <token>",
  // sensitive, when `sends_token()`; none otherwise.
  [[nodiscard]] std::vector<RequestHeader> request_headers() const;
  // A GET of `url` with those headers; the URL is not checked here (the HTTP
  // client refuses one it cannot parse when it sends it).
  [[nodiscard]] RequestPlan send_get(std::string url) const;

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
  friend std::shared_ptr<ConnectionManager> create_connection_manager(std::string, std::uint16_t, ConnectionOptions,
                                                                      const StartListener&, ConnectionTimings);

  // Set once at creation.
  std::string host_;
  std::uint16_t port_;
  std::string base_url_;
  std::optional<std::string> token_;
  HttpClientPlan http_;
  core::Broadcast<SessionEvent> events_;
  ShutdownSender shutdown_;

  // Guarded by `info_mutex_`, held only to copy in or out.
  mutable std::shared_mutex info_mutex_;
  std::optional<ServerInfo> server_info_;
};

// A manager for `host` and `port` with its listener started through
// `start_listener` (an empty function starts none). Logs "Creating connection
// manager: base_url=..., ws_url=..." (info), and a warning when the options'
// token may not travel to this host.
[[nodiscard]] std::shared_ptr<ConnectionManager> create_connection_manager(std::string host, std::uint16_t port,
                                                                           ConnectionOptions options,
                                                                           const StartListener& start_listener,
                                                                           ConnectionTimings timings = {});

}  // namespace zelk::client
