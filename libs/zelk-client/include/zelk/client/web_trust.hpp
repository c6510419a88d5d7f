#pragma once
// Web trust: the one media server the web interface may reach through the
// host's pinned roads (the `zelk-pin` scheme and `web_trust_fetch`), with the
// pin its certificate must match and, after pairing, a bearer token.
//
// `WebTrust` holds the trusted-server record and a one-entry cache of the
// pinned HTTP client; both start empty, are never persisted, and every store
// or clear empties the cache, so a changed pin or token never meets an old
// client. The pin is enforced on every host, loopback included. The token and
// the pin are never logged; a trust for an origin that is not "https://" never
// keeps a token, so a bearer token never travels in clear.
//
// The helpers below it read a `zelk-pin` request's target and build the
// scheme's fixed answers. Pure; any thread.
//
// Threads: every member of `WebTrust` may be called from any thread; its two
// locks are held only to copy or replace, never together, never across network
// activity.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "zelk/http/http_client.hpp"

namespace zelk::client {

struct WebServerTrust {
  std::string origin;                // without trailing "/"; compared byte for byte
  std::string cert_sha256;           // never empty
  std::optional<std::string> token;  // never empty when present; a secret
  bool operator==(const WebServerTrust&) const = default;
};

// The limits of the pinned client: connect 5 s, each request 30 s.
inline constexpr http::Timings kWebTrustTimings{std::chrono::seconds(5), std::chrono::seconds(30)};

class WebTrust {
 public:
  explicit WebTrust(http::Timings timings = kWebTrustTimings);

  // An empty pin or token counts as absent. Without origin or pin the trust is
  // cleared (silently); else it is replaced and logged as "[web-trust] pin set
  // origin={} authenticated={}" (target Zelk::client::web_trust).
  void store_web_server_trust(std::optional<std::string> origin, std::optional<std::string> cert_sha256,
                              std::optional<std::string> token);
  // A copy of the record, for use outside the lock.
  [[nodiscard]] std::optional<WebServerTrust> web_server_trust() const;

  // The pinned client for `pin`: the cached one when built for exactly this
  // pin, else a new one that replaces it. Fails only when it cannot be built.
  [[nodiscard]] std::expected<std::shared_ptr<http::HttpClient>, std::string> pinned_client_for_origin(
      const std::string& pin);

 private:
  // Set once at construction.
  const http::Timings timings_;

  // Guarded by `trust_mutex_`.
  mutable std::shared_mutex trust_mutex_;
  std::optional<WebServerTrust> trust_;

  // Guarded by `cache_mutex_`; never held with `trust_mutex_`.
  mutable std::shared_mutex cache_mutex_;
  std::string cached_pin_;
  std::shared_ptr<http::HttpClient> cached_client_;
};

// ----- the target of a `zelk-pin` request -----

// The target URL of a request: the first "u=" piece of the query that
// decodes to an http(s) URL, else the path without its leading "/"s; nullopt
// when neither gives one.
[[nodiscard]] std::optional<std::string> parse_pin_uri_target(std::string_view path,
                                                              std::optional<std::string_view> query);
// "%XX" to its byte where both digits are hexadecimal (a stray "%" stays),
// "+" to a space; the bytes are then read as UTF-8, invalid sequences as U+FFFD.
[[nodiscard]] std::string percent_decode(std::string_view text);
// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
// "http://" and "https://" texts (lower case) as they are; "http:/" and
// "https:/" mended to two slashes; anything else, or under 6 bytes, none.
[[nodiscard]] std::optional<std::string> normalize_pin_target(std::string_view text);

// ----- a page's request on the pinned road -----

// "scheme://host[:port]" of an absolute http(s) URL: host in lower case (an
// IPv6 address in brackets), the port only when it is not the scheme's
// default; nullopt when `url` is not an absolute URL with a host.
[[nodiscard]] std::optional<std::string> url_origin(std::string_view url);

// The request a page's fetch becomes: `method` when it is an HTTP token (else
// GET), the page's headers without host, connection, content-length and
// transfer-encoding (and without invalid names or values), and the trust's
// token as bearer token unless the page sent its own authorization.
[[nodiscard]] http::HttpRequest build_pinned_request(const WebServerTrust& trust, std::string_view method,
                                                     std::string url, const http::Headers& headers, std::string body);

// ----- the scheme's fixed answers -----

struct PinResponse {
  unsigned status = 200;
  http::Headers headers;
  std::string body;
  bool operator==(const PinResponse&) const = default;
};

// 204 with the allow-origin, allow-methods and allow-headers headers; no body.
[[nodiscard]] PinResponse cors_preflight_response();
// `status` with a plain-text body and the allow-origin header.
[[nodiscard]] PinResponse pin_error_response(unsigned status, std::string_view message);

// The answer of `web_trust_fetch`.
struct FetchResponse {
  std::uint16_t status = 0;
  http::Headers headers;  // in the caller's order, repeated names kept
  std::string body;       // bytes
};
// {"status":..,"headers":[[name,value],..],"bodyBase64":".."}, compact.
[[nodiscard]] std::string fetch_response_json(FetchResponse response);

}  // namespace zelk::client
