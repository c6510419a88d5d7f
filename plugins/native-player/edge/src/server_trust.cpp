/*
 * Keeps one optional server trust setting, an origin with an optional certificate hash and an
 * optional bearer token, under a shared mutex. For each URL it chooses a cached HTTP client. Plain
 * http or loopback hosts get an accept-any client. While a hash is stored, https hosts get a
 * pinned-certificate client, and they get a web-PKI client otherwise. authorize_request adds the
 * token only when the URL's scheme and authority match the stored origin, and never for plain http
 * to a host that is not loopback. The trusted helpers pair a chosen client with an authorized
 * request and its timeout.
 */
#include "zelk/native_player_edge/server_trust.hpp"

#include <fmt/format.h>

#include "log.hpp"

namespace zelk::native_player_edge {
namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

// The host the request would really reach, by the client's own parse, so that a user-info
// part ("https://localhost@elsewhere/") cannot pass for a loopback host.
bool is_loopback_url(std::string_view url) {
  auto parts = http::parse_http_url(url);
  return parts && http::is_loopback_host(parts->host);
}

bool is_https(std::string_view url) { return url.size() >= 8 && iequals_ascii(url.substr(0, 8), "https://"); }

NativePlayerError build_failed(std::string_view why) {
  return NativePlayerError::host(fmt::format("failed to build HTTP client: {}", why));
}

}  // namespace

std::optional<UrlOrigin> url_origin(std::string_view url) {
  const auto marker = url.find("://");
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(marker + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (marker == 0 || rest.empty()) return std::nullopt;
  return UrlOrigin{std::string(url.substr(0, marker)), std::string(rest)};
}

ServerTrustSlot::ServerTrustSlot(ServerTrustTimings timings) : timings_(timings) {}
ServerTrustSlot::~ServerTrustSlot() = default;

void ServerTrustSlot::set_server_trust(std::string origin, std::optional<std::string> cert_sha256,
                                       std::optional<std::string> token) {
  ServerTrustSetting setting{std::move(origin), std::move(cert_sha256), std::move(token)};
  std::unique_lock lock(slot_mutex_);
  // Setting an equal value changes nothing and logs nothing. A changed hash needs no reset here,
  // because pinned_agent rebuilds whenever the pin differs.
  if (slot_ == setting) return;
  edge_log()->info("[native-player] server trust set: origin={} pinned={} authenticated={}", setting.origin,
                   setting.cert_sha256.has_value(), setting.token.has_value());
  slot_ = std::move(setting);
}

void ServerTrustSlot::clear_server_trust() {
  {
    // The two locks are taken one after the other and never held together. Clearing also drops the
    // pinned client, but the accept-any and web-PKI clients stay cached.
    std::unique_lock lock(slot_mutex_);
    slot_.reset();
  }
  std::unique_lock lock(pinned_.mutex);
  pinned_.pin.clear();
  pinned_.agent.reset();
}

std::optional<ServerTrustSetting> ServerTrustSlot::read_server_trust() const {
  std::shared_lock lock(slot_mutex_);
  return slot_;
}

std::expected<std::shared_ptr<http::HttpClient>, NativePlayerError> ServerTrustSlot::shared_agent(
    AgentCell& cell, http::ServerTrust trust) {
  {
    std::shared_lock lock(cell.mutex);
    // This is the fast path under a shared lock. Building happens without any lock, so two first
    // callers may each build a client.
    if (cell.agent) return cell.agent;
  }
  auto config = http::TlsConfig::build(std::move(trust));
  if (!config) return std::unexpected(build_failed(config.error()));
  http::HttpClientOptions options;
  options.tls = std::move(*config);
  // Every client built here uses the slot's connect and total timings.
  options.timings = http::Timings{timings_.connect, timings_.total};
  // Media bodies are read as streams; this caps only whole answers (JSON of the server calls).
  auto agent = http::HttpClient::create(std::move(options));
  if (!agent) return std::unexpected(build_failed(agent.error()));
  std::unique_lock lock(cell.mutex);
  if (!cell.agent) cell.agent = std::move(*agent);  // a racing first use keeps the first one built
  return cell.agent;
}

std::expected<std::shared_ptr<http::HttpClient>, NativePlayerError> ServerTrustSlot::pinned_agent(
    const std::string& pin) {
  {
    std::shared_lock lock(pinned_.mutex);
    // The cached client is reused only for the same pin. A different pin builds a new client that
    // replaces it.
    if (pinned_.agent && pinned_.pin == pin) return pinned_.agent;
  }
  auto config = http::TlsConfig::build(http::PinSha256{pin});
  if (!config) return std::unexpected(build_failed(config.error()));
  http::HttpClientOptions options;
  options.tls = std::move(*config);
  options.timings = http::Timings{timings_.connect, timings_.total};
  auto agent = http::HttpClient::create(std::move(options));
  if (!agent) return std::unexpected(build_failed(agent.error()));
  std::unique_lock lock(pinned_.mutex);
  // Unlike shared_agent, the last client built wins, and this caller gets its own client even if
  // another caller stored one meanwhile.
  pinned_.pin = pin;
  pinned_.agent = *agent;
  return std::move(*agent);
}

std::expected<std::shared_ptr<http::HttpClient>, NativePlayerError> ServerTrustSlot::agent_for_url(
    std::string_view url) {
  // Plain http has no certificate to check; a loopback peer is this machine.
  if (!is_https(url) || is_loopback_url(url)) return shared_agent(accept_any_, http::AcceptAny{});
  std::optional<std::string> pin;
  {
    std::shared_lock lock(slot_mutex_);
    // The hash is copied out so the lock is released before any client is built.
    if (slot_) pin = slot_->cert_sha256;
  }
  // While a pin is stored every https host must present the pinned certificate.
  if (pin) return pinned_agent(*pin);
  return shared_agent(web_pki_, http::WebPki{});
}

http::HttpRequest ServerTrustSlot::authorize_request(http::HttpRequest request, std::string_view url) const {
  std::optional<std::string> origin;
  std::optional<std::string> token;
  {
    std::shared_lock lock(slot_mutex_);
    // Without a setting or a token, the request goes out unchanged.
    if (!slot_ || !slot_->token) return request;
    origin = slot_->origin;
    token = slot_->token;
  }
  const auto wanted = url_origin(url);
  const auto trusted = url_origin(*origin);
  if (!wanted || !trusted) return request;
  if (!iequals_ascii(wanted->scheme, trusted->scheme) || !iequals_ascii(wanted->authority, trusted->authority))
    return request;
  // Plain http to another host would carry the token in clear: it goes without.
  if (!is_https(url) && !is_loopback_url(url)) {
    edge_log()->debug("[native-player] server trust sends no token over plain HTTP to a host that is not loopback");
    return request;
  }
  request.bearer_token = std::move(*token);
  return request;
}

std::expected<TrustedRequest, NativePlayerError> ServerTrustSlot::trusted(std::string method, std::string url,
                                                                          std::chrono::milliseconds timeout) {
  // The client is chosen first; if it cannot be built, no request is made.
  auto agent = agent_for_url(url);
  if (!agent) return std::unexpected(agent.error());
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = url;
  request = authorize_request(std::move(request), url);
  request.timeout = timeout;
  return TrustedRequest{std::move(*agent), std::move(request)};
}

std::expected<TrustedRequest, NativePlayerError> ServerTrustSlot::trusted_get(std::string url) {
  // Plain GET and POST use the total timing, while seek posts use their own seek_post timing.
  return trusted("GET", std::move(url), timings_.total);
}
std::expected<TrustedRequest, NativePlayerError> ServerTrustSlot::trusted_post(std::string url) {
  return trusted("POST", std::move(url), timings_.total);
}
std::expected<TrustedRequest, NativePlayerError> ServerTrustSlot::trusted_seek_post(std::string url) {
  return trusted("POST", std::move(url), timings_.seek_post);
}

}  // namespace zelk::native_player_edge
