#pragma once
// A blocking HTTP/1.1 client for tests that talk to loopback servers directly
// (the kit's own servers, the browser bridge). It connects only to loopback
// addresses. TLS trusts either a pinned leaf fingerprint or a given authority.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zelk/testing/http_message.hpp"

namespace zelk::testing {

struct HttpClientOptions {
  // TLS: accept the server whose leaf certificate has this SHA-256 (lowercase hex)...
  std::string pin_sha256;
  // ...or verify the chain against this authority (PEM) and the host against the SANs.
  std::string ca_pem;
  // Each connect, handshake, write and read must finish within this.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// One connection, reused for every send while the server keeps it alive.
// Not thread-safe: one thread at a time.
class LoopbackHttpClient {
 public:
  // `base_url` is "http(s)://LOOPBACK-IP:PORT[/...]" ("localhost" means 127.0.0.1); the path part is ignored.
  [[nodiscard]] static std::expected<std::unique_ptr<LoopbackHttpClient>, std::string> connect(
      std::string_view base_url, HttpClientOptions options = {});
  ~LoopbackHttpClient();

  // Sends `request` (Host and Content-Length are filled in) and reads the whole response,
  // chunked bodies included. After an error the connection is unusable.
  [[nodiscard]] std::expected<HttpResponse, std::string> send(const HttpRequest& request);
  // False once the server has closed the connection or asked to.
  bool is_open() const;

  struct Impl;

 private:
  explicit LoopbackHttpClient(std::unique_ptr<Impl> impl);
  static std::expected<std::unique_ptr<LoopbackHttpClient>, std::string> open_connection(
      std::string_view base_url, const HttpClientOptions& options);
  std::expected<HttpResponse, std::string> exchange(const HttpRequest& request);
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection to an absolute loopback URL.
[[nodiscard]] std::expected<HttpResponse, std::string> fetch(std::string_view url, HttpRequest request = {},
                                                           HttpClientOptions options = {});

}  // namespace zelk::testing
