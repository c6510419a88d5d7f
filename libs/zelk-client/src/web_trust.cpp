/*
 * Holds the pinned trust for a web server, builds HTTP clients pinned to a certificate
 * fingerprint, and prepares requests and responses for pages that fetch through that pin. WebTrust
 * keeps the current trust and a single cached client keyed by pin, under separate shared locks,
 * and storing new trust empties the cache. The free functions turn a pin URI's query or path into
 * a target URL, reduce URLs to origins, filter a page's request headers before adding the bearer
 * token, and shape CORS and fetch responses.
 */
#include "zelk/client/web_trust.hpp"

#include <cctype>
#include <mutex>
#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelk/core/base64.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/http/tls_config.hpp"

namespace zelk::client {
namespace {

const core::Logger& log() {
  static const core::Logger l = core::logger("Zelk::client::web_trust");
  return l;
}

// Gives the value of one hex digit in either case, or -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Each maximal invalid subpart becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
    // Lead bytes C2–DF take one continuation byte, E0–EF take two and F0–F4 take three. C0, C1,
    // F5–FF and stray continuation bytes 80–BF fall to the else branch and become one replacement
    // each.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // E0 requires A0 or higher next, which rules out overlong forms, and ED allows at most 9F,
      // which rules out surrogates. F0 and F4 bound the four-byte range the same way.
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t taken = 1;
    bool complete = true;
    for (std::size_t k = 0; k < need; ++k) {
      if (i + taken >= bytes.size()) {
        complete = false;
        break;
      }
      const auto c = static_cast<unsigned char>(bytes[i + taken]);
      // Only the first continuation byte uses the narrowed bounds; later ones accept 80–BF.
      const unsigned char lo = k == 0 ? low : 0x80, hi = k == 0 ? high : 0xBF;
      if (c < lo || c > hi) {
        complete = false;
        break;
      }
      ++taken;
    }
    // A valid sequence is copied as is. Otherwise the bytes taken so far become one U+FFFD, and
    // scanning resumes at the byte that broke it. So E0 80 gives two replacements (E0 alone, then
    // the stray 80), while E2 82 at the end of the input gives one.
    if (complete) {
      out.append(bytes.substr(i, taken));
    } else {
      out += kReplacement;
    }
    // taken is at least 1, so the loop always advances.
    i += taken;
  }
  return out;
}

// Only the timings are kept; no client exists until pinned_client_for_origin builds one.
WebTrust::WebTrust(http::Timings timings) : timings_(timings) {}

void WebTrust::store_web_server_trust(std::optional<std::string> origin, std::optional<std::string> cert_sha256,
                                      std::optional<std::string> token) {
  // Empty strings count as absent, so a caller can clear the pin by passing either none or "".
  if (cert_sha256 && cert_sha256->empty()) cert_sha256.reset();
  if (token && token->empty()) token.reset();
  std::optional<WebServerTrust> next;
  if (origin && cert_sha256) {
    while (!origin->empty() && origin->back() == '/') origin->pop_back();
    // A bearer token never goes out in clear, so an origin without TLS keeps none.
    if (!origin->starts_with("https://")) token.reset();
    log()->info("[web-trust] pin set origin={} authenticated={}", *origin, token ? "true" : "false");
    next = WebServerTrust{std::move(*origin), std::move(*cert_sha256), std::move(token)};
  }
  {
    std::unique_lock lock(trust_mutex_);
    trust_ = std::move(next);
  }
  // The cache is emptied even when the trust is unchanged, so the next pinned_client_for_origin
  // builds a fresh client. The old client is released only after the cache lock is let go.
  std::shared_ptr<http::HttpClient> dropped;
  {
    std::unique_lock lock(cache_mutex_);
    cached_pin_.clear();
    dropped = std::move(cached_client_);
  }
}

// Returns a copy taken under the shared lock.
std::optional<WebServerTrust> WebTrust::web_server_trust() const {
  std::shared_lock lock(trust_mutex_);
  return trust_;
}

std::expected<std::shared_ptr<http::HttpClient>, std::string> WebTrust::pinned_client_for_origin(
    const std::string& pin) {
  {
    std::shared_lock lock(cache_mutex_);
    // A cache hit needs the cached client to have been built for exactly this pin string.
    if (cached_client_ && cached_pin_ == pin) return cached_client_;
  }
  // The pin holds on every host: no loopback exception here.
  auto config = http::TlsConfig::build(http::PinSha256{pin});
  // If the TLS layer rejects the pin, or client creation fails, the error is returned and the
  // cache is left unchanged.
  if (!config) return std::unexpected(config.error());
  http::HttpClientOptions options;
  options.tls = std::move(*config);
  options.timings = timings_;
  auto client = http::HttpClient::create(std::move(options));
  if (!client) return std::unexpected(client.error());
  // The client is built outside any lock. The previous cached client is swapped out under the lock
  // and released after it, when replaced leaves scope.
  std::shared_ptr<http::HttpClient> replaced;
  {
    std::unique_lock lock(cache_mutex_);
    cached_pin_ = pin;
    replaced = std::exchange(cached_client_, *client);
  }
  return std::move(*client);
}

std::optional<std::string> parse_pin_uri_target(std::string_view path, std::optional<std::string_view> query) {
  if (query) {
    std::string_view rest = *query;
    for (;;) {
      const auto amp = rest.find('&');
      const std::string_view piece = rest.substr(0, amp);
      if (piece.size() >= 2 && piece.starts_with("u=")) {
        if (auto target = normalize_pin_target(percent_decode(piece.substr(2)))) return target;
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  // An empty path and "/" both end up empty once the slashes are stripped, which gives none.
  if (path.empty()) path = "/";
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  return normalize_pin_target(percent_decode(path));
}

// Decodes %XX in either case and turns + into a space, so "a%20b+c%zz" gives "a b c%zz". The
// decoded bytes pass through utf8_lossy, so the result is valid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // size - i >= 3 makes sure both digit positions exist; "%4" at the end, or a % before non-hex
    // characters, stays literal.
    if (c == '%' && text.size() - i >= 3) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c == '+' ? ' ' : c);
  }
  return utf8_lossy(bytes);
}

std::optional<std::string> normalize_pin_target(std::string_view text) {
  if (text.size() < 6) return std::nullopt;
  if (text.starts_with("https://") || text.starts_with("http://")) return std::string(text);
  if (text.starts_with("https:/")) return "https://" + std::string(text.substr(7));
  if (text.starts_with("http:/")) return "http://" + std::string(text.substr(6));
  return std::nullopt;
}

std::optional<std::string> url_origin(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string host(parsed->encoded_host());
  if (host.empty()) return std::nullopt;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // fmt, not operator+: g++ 12 at -O3 reports a false overflow in the concatenation.
  std::string origin = fmt::format("{}://{}", scheme, host);
  if (parsed->has_port() && !parsed->port().empty()) {
    const auto port = parsed->port_number();
    const bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    if (!default_port) origin = fmt::format("{}:{}", origin, port);
  }
  return origin;
}

namespace {

// Accepts letters, digits and the listed symbols, the characters allowed in a method or header
// name.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!is_token_char(c)) return false;
  return true;
}
// Rejects CR, LF, NUL, every other control byte except tab, and DEL, so a value cannot split or
// end a header line.
bool is_header_value(std::string_view text) {
  for (unsigned char c : text)
    if (c == '\r' || c == '\n' || c == 0 || (c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

http::HttpRequest build_pinned_request(const WebServerTrust& trust, std::string_view method, std::string url,
                                       const http::Headers& headers, std::string body) {
  http::HttpRequest request;
  // A method that is not a token, including an empty one, falls back to GET.
  request.method = is_token(method) ? std::string(method) : std::string("GET");
  request.url = std::move(url);
  bool page_authorization = false;
  for (const auto& [name, value] : headers) {
    const auto lower = ascii_lower(name);
    // The page's host, connection and framing headers are dropped, with names compared
    // case-insensitively.
    if (lower == "host" || lower == "connection" || lower == "content-length" || lower == "transfer-encoding") continue;
    // Headers with invalid names or values are skipped silently rather than failing the whole
    // request.
    if (!is_token(name) || !is_header_value(value)) continue;
    if (lower == "authorization") page_authorization = true;
    request.headers.emplace_back(name, value);
  }
  // The stored token is added only when the page sent no Authorization header of its own, so the
  // page's credentials are never replaced.
  if (trust.token && !page_authorization) request.bearer_token = *trust.token;
  request.body = std::move(body);
  return request;
}

// Answers a CORS preflight with 204, a wildcard origin and headers, the listed methods, and no
// body.
PinResponse cors_preflight_response() {
  return PinResponse{204,
                     {{"access-control-allow-origin", "*"},
                      {"access-control-allow-methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"},
                      {"access-control-allow-headers", "*"}},
                     {}};
}

// Returns a plain-text error that carries the wildcard origin header, so the calling page can read
// the message.
PinResponse pin_error_response(unsigned status, std::string_view message) {
  return PinResponse{status, {{"content-type", "text/plain"}, {"access-control-allow-origin", "*"}},
                     std::string(message)};
}

std::string fetch_response_json(FetchResponse response) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  // Headers go out as [name, value] pairs in their original order, so repeated names survive.
  for (auto& [name, value] : response.headers) headers.push_back(nlohmann::ordered_json::array({name, value}));
  nlohmann::ordered_json out;
  out["status"] = response.status;
  out["headers"] = std::move(headers);
  // The body is base64-encoded, so binary bytes pass through JSON intact.
  out["bodyBase64"] = core::base64_encode(response.body);
  // Compact dump. The replace handler turns invalid UTF-8 in strings such as header values into
  // U+FFFD instead of throwing.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zelk::client
