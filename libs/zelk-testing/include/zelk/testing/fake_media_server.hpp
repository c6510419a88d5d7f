#pragma once
// A media server on loopback, speaking the REST paths and the event socket
// the client uses: plain HTTP, or HTTPS/WSS with a certificate made at start.
//
// By default it answers the protocol's paths with fixed JSON texts (health,
// server info with protocol version 5, libraries, media, search, pairing, DASH
// manifests); `answer()` scripts any method and path instead (status,
// headers, body, a delay, or a connection dropped before the answer). Every
// request is recorded, so a test can check what the client sent (the
// Authorization header, a body). The event socket sits on "/api/ws/events"
// of the same port; `events()` sends frames, pings, closes and drops, and
// reports connects.
//
// Threads: all members may be called from any thread; scripted answers are
// served on the server's own threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/testing/certificates.hpp"
#include "zelk/testing/http_message.hpp"
#include "zelk/testing/http_server.hpp"
#include "zelk/testing/ws_server.hpp"

namespace zelk::testing {

struct FakeMediaServerOptions {
  std::string address = "127.0.0.1";  // 127.0.0.1, 127.0.0.2 (pinned tests) or ::1
  bool tls = false;                   // HTTPS and WSS with a fresh self-signed certificate...
  std::optional<TestCertificate> certificate;  // ...or with this one (TLS implied)
  bool defaults = true;                        // answer the protocol's paths as described above
};

class FakeMediaServer {
 public:
  // What the default answers say.
  static constexpr std::string_view kServerId = "fake-media-server";
  static constexpr std::string_view kServerName = "Fake Media Server";
  static constexpr std::string_view kPairingToken = "fake-pairing-token-0123456789abcdef";
  static constexpr std::string_view kEventsPath = "/api/ws/events";

  [[nodiscard]] static std::expected<std::unique_ptr<FakeMediaServer>, std::string> start(
      FakeMediaServerOptions options = {});
  ~FakeMediaServer();
  FakeMediaServer(const FakeMediaServer&) = delete;
  FakeMediaServer& operator=(const FakeMediaServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT", "https://[::1]:PORT"
  std::string ws_url() const;    // "ws(s)://HOST:PORT/api/ws/events"
  std::string host() const;      // as bound: "127.0.0.2", "::1"
  std::uint16_t port() const;
  // The certificate presented under TLS, and its pin (64 lowercase hex digits); empty without TLS.
  const std::optional<TestCertificate>& certificate() const { return certificate_; }
  std::string cert_sha256() const;

  // Answers `method` on exactly `path` (the query is not compared) with `response`,
  // in place of a default or an earlier script. `response.delay` waits before it;
  // `fault = HttpFault::close_without_reply` drops the connection instead.
  void answer(std::string method, std::string path, HttpResponse response);
  void answer_json(std::string method, std::string path, std::string json_text, unsigned status = 200);

  std::vector<HttpRequest> requests() const;
  // Those whose method and path (without the query) are these.
  std::vector<HttpRequest> requests_to(std::string_view method, std::string_view path) const;
  std::optional<HttpRequest> wait_for_request(std::string_view method, std::string_view path,
                                              std::chrono::milliseconds timeout);
  void clear_requests();

  // The event socket; `send_event` is one text frame to every open connection.
  LoopbackWebSocketServer& events() { return *events_; }
  void send_event(std::string json_text);
  LoopbackHttpServer& http() { return *http_; }

 private:
  FakeMediaServer() = default;
  void install_defaults();

  // Set once at start.
  std::optional<TestCertificate> certificate_;
  std::unique_ptr<LoopbackHttpServer> http_;
  std::unique_ptr<LoopbackWebSocketServer> events_;
};

}  // namespace zelk::testing
