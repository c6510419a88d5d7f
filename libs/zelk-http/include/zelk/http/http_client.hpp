#pragma once
// The one HTTP client of the program, on libcurl (HTTP/1.1 and HTTP/2, TLS
// through a TlsConfig, proxies from the environment except for loopback).
//
// An `HttpClient` holds one trust rule, one pair of time limits and one pool
// of kept-alive connections; requests to the same server share connections.
// Each client runs its transfers on one thread of its own ("zelk-http"),
// started when the client is made and joined when it is destroyed; nothing
// of the caller runs there. Two ways to send, both from any thread:
//
//   auto response = client->send(request);              // blocks the calling thread
//   auto response = co_await client->async_send(request); // resumes on the coroutine's executor
//
// Rules every request follows:
//   - http and https only, for the request and for any redirect;
//   - a request carrying credentials (`bearer_token`, or an Authorization
//     header) never follows a redirect (the 3xx comes back as the response),
//     and goes only over TLS whose rule authenticates the peer (a pin or the
//     web PKI) or to a loopback host (is_loopback_host); anything else fails
//     before a byte is sent;
//   - credentials never reach a log line, nor an error text; libcurl's
//     verbose output is never on;
//   - the connect limit bounds TCP connect plus TLS handshake, the total
//     limit the whole request until the last body byte; the body is capped.
//
// Errors are values (`HttpError`), with texts of this client's own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelk/http/server_trust.hpp"
#include "zelk/http/tls_config.hpp"

namespace zelk::http {

// The time limits of one client. The defaults are those of a media-server connection.
struct Timings {
  std::chrono::milliseconds connect{3000};  // TCP connect and TLS handshake of each new connection
  std::chrono::milliseconds total{10000};  // each request, from its start until its body has been read
};

// Header fields in order; names compare without case. Repeated names are kept.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (ASCII case ignored), if any.
[[nodiscard]] std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  Headers headers;
  std::string body;  // sent when not empty (Content-Length set by the client)
  // Sent as "Authorization: Bearer {token}"; never logged. Empty: none.
  std::string bearer_token;
  // This request's own total limit in place of the client's (`Timings::total`); for a
  // stream, a total limit it otherwise lacks. Must be positive.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  unsigned status = 0;
  Headers headers;  // of the final response
  std::string body;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

enum class HttpErrorKind {
  invalid_request,  // bad URL, method or header; nothing was sent
  refused,          // a rule of this client refused it (scheme, credentials); nothing was sent
  connect,          // no connection (refused, unreachable, name not found)
  tls,              // the TLS handshake failed (the peer's certificate refused, no common version, ...)
  timed_out,        // the connect or the total limit ran out
  body_too_large,   // the response went past the client's cap
  transport,        // the connection failed during the exchange, or the answer was not HTTP
  closed,           // the client was destroyed before the request ended
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transport;
  std::string message;  // what callers show; never holds credentials
  // The status of the answer when it failed after its headers had arrived (while its
  // body was read); 0 when no answer had begun.
  unsigned status = 0;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// The standard reason phrase of a status ("Not Found" for 404, "Service Unavailable" for 503),
// or "<unknown status code>" for a status that has none.
[[nodiscard]] std::string_view reason_phrase(unsigned status);

struct HttpClientOptions {
  // The TLS rule for https URLs; none: the web PKI (TlsConfig::build(WebPki{})).
  std::shared_ptr<const TlsConfig> tls;
  Timings timings;
  // Bytes of response body (and headers) accepted before the request fails.
  std::size_t max_response_bytes = std::size_t{64} << 20;
  // Redirects followed by a request without credentials; 0 follows none.
  unsigned max_redirects = 10;
  // Announce the content codings libcurl can decode (gzip, deflate, br, zstd) and hand back
  // answers decoded; the body cap then counts decoded bytes. Off: bodies as sent.
  bool decode_content = false;
};

// A response read as it arrives (`HttpClient::open_stream`): the head of the final response (as
// soon as its header block ends, before any body byte is read; a 3xx at its end),
// then its body chunks as sent (never decoded), then the end; or a failure at any point.
struct StreamHead {
  unsigned status = 0;
  Headers headers;
  std::optional<std::uint64_t> content_length;  // none when the response declares no length
  // A 3xx that was not followed: where it points, made absolute against the request.
  std::optional<std::string> redirect_url;
};
struct StreamEnd {};
using StreamEvent = std::variant<StreamHead, std::string, StreamEnd, HttpError>;

namespace detail {
struct StreamShared;
}

// The reading end of a streamed response. Dropping it abandons the transfer (within a fifth
// of a second). The transfer pauses while more than a megabyte waits unread, so memory stays
// bounded by that whatever the body's size. One coroutine reads it at a time.
class HttpStream {
 public:
  explicit HttpStream(std::shared_ptr<detail::StreamShared> shared);
  ~HttpStream();
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;

  // The next event, or none when nothing arrived within `wait` (the caller may look at its
  // own flags and wait again). Nothing is lost to a wait that runs out.
  [[nodiscard]] boost::asio::awaitable<std::optional<StreamEvent>> next(std::chrono::steady_clock::duration wait);

  // The same from a plain thread, blocking it (never a runtime worker).
  [[nodiscard]] std::optional<StreamEvent> next_blocking(std::chrono::steady_clock::duration wait);
  // Blocking: the head, or the failure that came instead (`timed_out` when nothing came
  // within `wait`). Call once, before any body read.
  [[nodiscard]] std::expected<StreamHead, HttpError> read_head(std::chrono::steady_clock::duration wait);
  // Blocking: body bytes until the end or until `max_bytes` are in hand, whichever comes
  // first; the rest of the body is never read. `wait` bounds the whole read.
  [[nodiscard]] std::expected<std::string, HttpError> read_body(std::size_t max_bytes,
                                                                std::chrono::steady_clock::duration wait);

 private:
  std::shared_ptr<detail::StreamShared> shared_;
};

// An absolute http or https URL as this client's parser reads it (the same parse a request
// uses); any other scheme is `refused`, anything unparsable `invalid_request`.
struct UrlParts {
  std::string scheme;  // "http" or "https"
  std::string host;    // "[::1]" for IPv6
};
[[nodiscard]] std::expected<UrlParts, HttpError> parse_http_url(std::string_view url);

// Whether a request with credentials may go to `url` under `trust` (see the rules above).
// Pure; the client runs it for every such request before anything is sent.
[[nodiscard]] std::expected<void, HttpError> check_credential_transport(std::string_view url,
                                                                        const ServerTrust& trust);

class HttpClient {
 public:
  // Fails (never aborts) when libcurl or the TLS set-up cannot be made, or the thread not started.
  [[nodiscard]] static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options = {});
  // Ends transfers still running with `closed` and joins the client's thread.
  // Never destroy a client on a thread that one of its blocking sends waits on.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocks the calling thread until the response is complete or the request failed.
  // Not on a runtime worker: use async_send there.
  [[nodiscard]] HttpResult send(HttpRequest request);
  // Resumes the awaiting coroutine on its own executor; with `closed` when the client is
  // destroyed meanwhile. An awaiting coroutine that is cancelled or destroyed ends the
  // transfer soon after (within a fifth of a second).
  [[nodiscard]] boost::asio::awaitable<HttpResult> async_send(HttpRequest request);
  // Starts the request and hands back its stream at once. The same rules as above, but no
  // body cap, no total limit unless the request sets its own `timeout` (else a stall is the
  // reader's to judge) and no content decoding, so
  // a declared length is exactly the bytes that follow. The stream outlives nothing: read it
  // before the client is destroyed (it then ends with `closed`).
  [[nodiscard]] std::expected<HttpStream, HttpError> open_stream(HttpRequest request);

  [[nodiscard]] const ServerTrust& trust() const noexcept;
  [[nodiscard]] const Timings& timings() const noexcept;

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::http
