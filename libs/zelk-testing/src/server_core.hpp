#pragma once
// Shared machinery of the loopback servers: one io thread, one listener, a
// handler pool, the route table, the request record, and the WebSocket
// endpoints that take over upgraded connections.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "zelk/testing/certificates.hpp"
#include "zelk/testing/http_server.hpp"

namespace zelk::testing::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using UpgradeRequest = http::request<http::string_body>;

[[nodiscard]] std::expected<asio::ip::address, std::string> loopback_address(const std::string& text);
// "127.0.0.1" or "[::1]": the host part of a URL.
std::string url_host(const asio::ip::address& address);
HttpRequest to_record(const UpgradeRequest& request, std::uint64_t connection);

class ServerCore;

// Takes over connections whose upgrade request matched its path. Called on the io thread.
class WsEndpoint {
 public:
  virtual ~WsEndpoint() = default;
  virtual void adopt(ServerCore& core, PlainStream stream, UpgradeRequest request, std::uint64_t connection) = 0;
  virtual void adopt(ServerCore& core, TlsStream stream, UpgradeRequest request, std::uint64_t connection) = 0;
};

class ServerCore {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<ServerCore>, std::string> start(const HttpServerOptions& options);
  ~ServerCore();

  // Any thread but the io thread; idempotent.
  void stop();

  asio::io_context& io() { return io_; }
  bool tls() const { return tls_ != nullptr; }
  const asio::ip::address& address() const { return address_; }
  std::uint16_t port() const { return port_; }

  // ---- io thread only ----
  // Registers how to abort a connection or timer on stop; runs it at once when already stopping.
  std::uint64_t track(std::function<void()> cancel);
  void untrack(std::uint64_t token);
  bool stopping() const { return stopping_; }

  // ---- any thread ----
  void add_route(std::string method, std::string path, bool prefix, LoopbackHttpServer::Handler handler);
  void add_ws_endpoint(std::string path, std::shared_ptr<WsEndpoint> endpoint);
  void remove_ws_endpoint(const std::string& path);
  std::vector<HttpRequest> requests() const;
  std::optional<HttpRequest> wait_for_request(const std::function<bool(const HttpRequest&)>& pred,
                                              std::chrono::milliseconds timeout);
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout);
  void clear_requests();

 private:
  ServerCore() = default;

  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    std::shared_ptr<const LoopbackHttpServer::Handler> handler;
  };

  asio::awaitable<void> accept_loop();
  template <class Stream>
  asio::awaitable<void> serve(Stream stream, std::uint64_t connection);
  asio::awaitable<HttpResponse> run_handler(HttpRequest request);
  HttpResponse dispatch(const HttpRequest& request);
  std::shared_ptr<WsEndpoint> ws_endpoint(std::string_view path);
  void record(HttpRequest request);

  // Set once at start-up.
  asio::io_context io_;
  std::unique_ptr<ssl::context> tls_;
  asio::ip::address address_;
  std::uint16_t port_ = 0;
  std::chrono::milliseconds idle_timeout_{};
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::thread thread_;
  std::once_flag stop_once_;

  // Owned by the io thread.
  bool stopping_ = false;
  std::uint64_t next_connection_ = 0;
  std::uint64_t next_token_ = 0;
  std::map<std::uint64_t, std::function<void()>> tracked_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable recorded_;
  std::vector<Route> routes_;
  std::map<std::string, std::shared_ptr<WsEndpoint>, std::less<>> ws_endpoints_;
  std::vector<HttpRequest> requests_;
};

}  // namespace zelk::testing::detail
