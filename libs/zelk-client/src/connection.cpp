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

bool is_loopback_host(std::string_view host) {
  auto bracket = [](char c) { return c == '[' || c == ']'; };
  while (!host.empty() && bracket(host.front())) host.remove_prefix(1);
  while (!host.empty() && bracket(host.back())) host.remove_suffix(1);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string url_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]", host);
  return std::string(host);
}

ServerUrls server_urls(std::string_view host, std::uint16_t port, bool tls) {
  const std::string h = url_host(host);
  return ServerUrls{fmt::format("{}://{}:{}", tls ? "https" : "http", h, port),
                    fmt::format("{}://{}:{}/api/ws/events", tls ? "wss" : "ws", h, port)};
}

TrustRule trust_for_host(std::string_view host, const std::optional<std::string>& pin) {
  if (is_loopback_host(host) || !pin) return TrustRule{TrustRule::Kind::accept_any, {}};
  return TrustRule{TrustRule::Kind::pin_sha256, *pin};
}

bool bearer_token_allowed(std::string_view host, const std::optional<TrustRule>& trust) {
  if (is_loopback_host(host)) return true;
  return trust && trust->kind != TrustRule::Kind::accept_any;
}

ConnectionManager::ConnectionManager(Key, std::string host, std::uint16_t port, ServerUrls urls,
                                     std::optional<std::string> token, HttpClientPlan http,
                                     core::Broadcast<SessionEvent> events, ShutdownSender shutdown)
    : host_(std::move(host)),
      port_(port),
      base_url_(std::move(urls.base_url)),
      token_(std::move(token)),
      http_(std::move(http)),
      events_(std::move(events)),
      shutdown_(std::move(shutdown)) {}

bool ConnectionManager::sends_token() const { return token_ && bearer_token_allowed(host_, http_.trust); }

std::vector<RequestHeader> ConnectionManager::request_headers() const {
  std::vector<RequestHeader> headers;
  if (sends_token()) headers.push_back(RequestHeader{"Authorization", "Bearer " + *token_, true});
  return headers;
}

RequestPlan ConnectionManager::send_get(std::string url) const {
  return RequestPlan{"GET", std::move(url), request_headers()};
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

std::shared_ptr<ConnectionManager> create_connection_manager(std::string host, std::uint16_t port,
                                                             ConnectionOptions options,
                                                             const StartListener& start_listener,
                                                             ConnectionTimings timings) {
  const bool tls = options.tls.has_value();
  ServerUrls urls = server_urls(host, port, tls);
  // The rule is chosen from the host as given, never its bracketed form.
  std::optional<TrustRule> trust;
  if (tls) trust = trust_for_host(host, options.tls->cert_sha256);
  log()->info("Creating connection manager: base_url={}, ws_url={}", urls.base_url, urls.ws_url);
  if (options.token && !bearer_token_allowed(host, trust)) {
    log()->warn("Access token withheld from {}: the connection neither verifies the server nor stays on this machine",
                urls.base_url);
  }

  // No receiver is made with the channel: what is sent before the first
  // subscription reaches nobody.
  core::Broadcast<SessionEvent> events(kEventChannelCapacity);
  auto [stop, watch] = make_shutdown_signal();
  std::string ws_url = std::move(urls.ws_url);
  auto manager = std::make_shared<ConnectionManager>(ConnectionManager::Key{}, std::move(host), port, std::move(urls),
                                                     std::move(options.token), HttpClientPlan{timings, trust}, events,
                                                     std::move(stop));
  if (start_listener) start_listener(ListenerStart{std::move(ws_url), std::move(events), std::move(watch), trust});
  return manager;
}

}  // namespace zelk::client
