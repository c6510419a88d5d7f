#pragma once
// Plain HTTP message records shared by the loopback server and the test client.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::testing {

// Header fields in arrival order; names compare case-insensitively.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// First value of a header, case-insensitive on the name.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";  // origin form, with the query
  HttpHeaders headers;
  std::string body;
  // Set by the server: which accepted connection carried it (1, 2, ...), to check keep-alive.
  std::uint64_t connection = 0;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  std::string_view path() const;   // target before '?'
  std::string_view query() const;  // after '?', empty when none
};

// What a server sends back, or what a client received.
enum class HttpFault {
  none,
  close_without_reply,  // the connection is closed before anything is written
  close_mid_body,       // headers announce the whole body, half of it is written, then the close
};

struct HttpResponse {
  unsigned status = 200;
  HttpHeaders headers;
  std::string body;

  // Server side only.
  std::vector<std::string> chunks;             // when not empty: sent chunked, one chunk each; body unused
  std::chrono::milliseconds chunk_interval{0};  // pause before each chunk after the first
  std::chrono::milliseconds delay{0};           // pause before anything is written
  HttpFault fault = HttpFault::none;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  HttpResponse& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  static HttpResponse text(unsigned status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static HttpResponse json(const nlohmann::ordered_json& value, unsigned status = 200);
};

// Serves `data` for `request` honouring a single `Range: bytes=a-b`, `bytes=a-` or `bytes=-n`:
// 206 with Content-Range, 416 with "bytes */size" when it starts past the end, 200 otherwise.
// A malformed or multi-part range is ignored (200), as a server may do.
HttpResponse serve_bytes(const HttpRequest& request, std::string_view data,
                         std::string content_type = "application/octet-stream");

}  // namespace zelk::testing
