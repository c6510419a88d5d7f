#pragma once
// A small HTTP/1.1 server on a loopback address for tests that need a real peer
// (media server, catalogue, marketplace, update server). It listens on a random
// port, runs its sockets on one thread of its own and its handlers on a small
// pool, and records every request it reads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk/testing/certificates.hpp"
#include "zelk/testing/http_message.hpp"

namespace zelk::testing {

namespace detail {
class ServerCore;
}

struct HttpServerOptions {
  // Any loopback literal: 127.0.0.0/8 or ::1. Anything else is refused.
  std::string address = "127.0.0.1";
  // When set the server speaks TLS, presenting chain_pem() with key_pem().
  std::optional<TestCertificate> tls;
  // A keep-alive connection idle this long is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  std::size_t handler_threads = 2;
};

class LoopbackHttpServer {
 public:
  // Handlers run on the handler pool (any of its threads), may block briefly, and may throw:
  // an exception becomes a 500 whose body is its message.
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Binds and starts listening before it returns; fails on a non-loopback address or a bind error.
  [[nodiscard]] static std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> start(
      HttpServerOptions options = {});
  // Closes the listener and every connection (pending delays included) and joins the threads.
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Any thread, at any time. `method` "*" matches every method; a GET route also answers HEAD
  // (without the body). An exact path wins over a prefix, the longest prefix over shorter ones;
  // the same method and path registered again replaces the handler. Unrouted requests get 404.
  void route(std::string method, std::string path, Handler handler);
  void route_prefix(std::string method, std::string prefix, Handler handler);

  // "http://127.0.0.1:PORT" ("https://..." with TLS, "[::1]" for IPv6), no trailing slash.
  std::string url() const;
  std::string host() const;  // the address as bound, e.g. "127.0.0.2" or "::1"
  std::uint16_t port() const;

  // Snapshot of every request read so far, in arrival order. Any thread.
  std::vector<HttpRequest> requests() const;
  // First recorded request (earlier ones included) matching `pred`; none when the time runs out.
  std::optional<HttpRequest> wait_for_request(const std::function<bool(const HttpRequest&)>& pred,
                                              std::chrono::milliseconds timeout);
  // Blocks until at least `count` requests were recorded; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout);
  void clear_requests();

  // Internal: the shared server core, for servers that share this port (WebSocket upgrades).
  const std::shared_ptr<detail::ServerCore>& core() const { return core_; }

 private:
  explicit LoopbackHttpServer(std::shared_ptr<detail::ServerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ServerCore> core_;
};

}  // namespace zelk::testing
