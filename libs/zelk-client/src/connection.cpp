/*
 * Builds per-server connection state: the HTTP and WebSocket URLs, one TLS configuration shared by
 * the HTTP client and the event listener, and a ConnectionManager that owns the HTTP client, the
 * event channel, the shutdown sender and the server info. create_connection_manager decides once
 * whether the bearer token may travel. When given a start function, it launches the listener with
 * its ends of the channel and the signal. Server info has its own lock, apart from the client's.
 */
#include "zelk/client/connection.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "zelk/core/logging.hpp"

namespace zelk::client {

namespace {

const core::Logger& log() {
  static const core::Logger l = core::logger("Zelk::client::connection");
  return l;
}

}  // namespace

// A host with a colon that is not already bracketed is taken as an IPv6 literal and bracketed:
// "::1" becomes "[::1]", while "[::1]" and "example.local" pass unchanged.
std::string url_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]", host);
  return std::string(host);
}

ServerUrls server_urls(std::string_view host, std::uint16_t port, bool tls) {
  const std::string h = url_host(host);
  return ServerUrls{fmt::format("{}://{}:{}", tls ? "https" : "http", h, port),
                    fmt::format("{}://{}:{}/api/ws/events", tls ? "wss" : "ws", h, port)};
}

http::ServerTrust trust_for_host(std::string_view host, const std::optional<std::string>& pin) {
  // A loopback host, or no pin, accepts any certificate; only a non-loopback host with a pin is
  // pinned.
  if (http::is_loopback_host(host) || !pin) return http::AcceptAny{};
  return http::PinSha256{*pin};
}

ConnectionManager::ConnectionManager(Key, std::string host, std::uint16_t port, std::string base_url,
                                     std::optional<std::string> token, bool sends_token,
                                     std::shared_ptr<http::HttpClient> client, core::Broadcast<SessionEvent> events,
                                     ShutdownSender shutdown)
    : host_(std::move(host)),
      port_(port),
      base_url_(std::move(base_url)),
      token_(std::move(token)),
      sends_token_(sends_token),
      client_(std::move(client)),
      events_(std::move(events)),
      shutdown_(std::move(shutdown)) {}

http::HttpRequest ConnectionManager::send_get(std::string url) const {
  http::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  // sends_token_ is true only when a token was given, so the dereference always has a value.
  if (sends_token_) request.bearer_token = *token_;
  return request;
}

core::BroadcastReceiver<SessionEvent> ConnectionManager::subscribe_events() const { return events_.subscribe(); }

std::size_t ConnectionManager::send_event(SessionEvent event) const { return events_.send(std::move(event)); }

void ConnectionManager::signal_shutdown(bool stop) const { shutdown_.send(stop); }

std::optional<ServerInfo> ConnectionManager::server_info() const {
  std::shared_lock lock(info_mutex_);
  return server_info_;
}

void ConnectionManager::set_server_info(ServerInfo info) {
  std::unique_lock lock(info_mutex_);
  server_info_ = std::move(info);
}

std::expected<std::shared_ptr<ConnectionManager>, std::string> create_connection_manager(
    std::string host, std::uint16_t port, ConnectionOptions options, const StartListener& start_listener,
    Timings timings) {
  const bool tls = options.tls.has_value();
  ServerUrls urls = server_urls(host, port, tls);

  // One set-up serves the HTTP client and the listener, so both trust the same
  // certificate. The rule is chosen from the host as given, never its bracketed form.
  http::HttpClientOptions client_options;
  client_options.timings = timings.http;
  if (tls) {
    auto config = http::TlsConfig::build(trust_for_host(host, options.tls->cert_sha256));
    if (!config) return std::unexpected(fmt::format("TLS set-up for {}: {}", urls.base_url, config.error()));
    client_options.tls = std::move(*config);
  }
  // Copied before client_options is moved, so the listener gets the same TLS configuration, which
  // is empty for plain HTTP.
  std::shared_ptr<const http::TlsConfig> listener_tls = client_options.tls;
  auto client = http::HttpClient::create(std::move(client_options));
  if (!client) return std::unexpected(fmt::format("HTTP client for {}: {}", urls.base_url, client.error()));

  log()->info("Creating connection manager: base_url={}, ws_url={}", urls.base_url, urls.ws_url);
  // The HTTP client refuses a request whose token may not travel; asking its
  // rule here lets the requests go without the token instead.
  const bool sends_token =
      options.token && http::check_credential_transport(urls.base_url, (*client)->trust()).has_value();
  if (options.token && !sends_token) {
    log()->warn("Access token withheld from {}: the connection neither verifies the server nor stays on this machine",
                urls.base_url);
  }

  // No receiver is made with the channel: what is sent before the first
  // subscription reaches nobody.
  core::Broadcast<SessionEvent> events(kEventChannelCapacity);
  auto [stop, watch] = make_shutdown_signal();
  // The manager and the listener both hold the event channel, so what the listener sends reaches
  // receivers made by subscribe_events.
  auto manager = std::make_shared<ConnectionManager>(ConnectionManager::Key{}, std::move(host), port,
                                                     std::move(urls.base_url), std::move(options.token), sends_token,
                                                     std::move(*client), events, std::move(stop));
  // Without a start function no listener runs, and the watch end of the shutdown signal is dropped
  // here.
  if (start_listener) {
    start_listener(ListenerStart{std::move(urls.ws_url), std::move(events), std::move(watch), std::move(listener_tls),
                                 timings.reconnect_delay});
  }
  return manager;
}

}  // namespace zelk::client
