#pragma once
// A WebSocket peer on loopback: accepts upgrades on one path, records what the
// clients send, and lets the test push text or close a connection with a code.
// It runs either on a listener of its own or on the port of a LoopbackHttpServer
// (as a media server's socket sits beside its HTTP interface).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk/testing/http_server.hpp"

namespace zelk::testing {

struct WebSocketServerOptions {
  std::string address = "127.0.0.1";  // loopback only, as for the HTTP server
  std::optional<TestCertificate> tls;
  std::string path = "/";  // upgrades on other paths get 404
};

struct WsMessage {
  std::uint64_t connection = 0;
  std::string text;
  bool binary = false;
};

struct WsConnection {
  std::uint64_t id = 0;
  HttpRequest handshake;  // the upgrade request as received
  bool open = true;
  // The code in the close frame the client sent (or echoed); none until one arrived.
  std::optional<std::uint16_t> close_code;
};

class LoopbackWebSocketServer {
 public:
  // Replies to one incoming message on the same connection; none sends nothing.
  // Runs on the server's io thread: must not block.
  using Responder = std::function<std::optional<std::string>(const WsMessage&)>;

  // A server with its own listener; fails on a non-loopback address or a bind error.
  [[nodiscard]] static std::expected<std::unique_ptr<LoopbackWebSocketServer>, std::string> start(
      WebSocketServerOptions options = {});
  // Accepts upgrades on `path` of `server`'s port. `server` may be destroyed first: its
  // destruction closes these connections too.
  [[nodiscard]] static std::unique_ptr<LoopbackWebSocketServer> attach(LoopbackHttpServer& server, std::string path);
  // Closes every connection of this endpoint (without a close handshake) and stops its own listener.
  ~LoopbackWebSocketServer();
  LoopbackWebSocketServer(const LoopbackWebSocketServer&) = delete;
  LoopbackWebSocketServer& operator=(const LoopbackWebSocketServer&) = delete;

  // Everything below: any thread.
  std::string url() const;  // "ws://127.0.0.1:PORT/path" ("wss://" with TLS)
  std::uint16_t port() const;
  void set_responder(Responder responder);

  // Queued on the io thread; messages to one connection go out in call order.
  void send_all(std::string text);
  bool send(std::uint64_t connection, std::string text);  // false when not open
  bool send_binary(std::uint64_t connection, std::string bytes);
  // A ping with up to 125 bytes of payload (false for more); the client's pong is not recorded.
  bool ping(std::uint64_t connection, std::string payload = {});
  // Starts the close handshake with `code`; queued behind pending sends.
  bool close(std::uint64_t connection, std::uint16_t code, std::string reason = {});
  void close_all(std::uint16_t code, std::string reason = {});
  // Closes the TCP connection without a close frame; queued behind pending sends.
  bool drop(std::uint64_t connection);
  void drop_all();

  std::vector<WsConnection> connections() const;
  std::size_t open_connections() const;
  std::vector<WsMessage> messages() const;
  void clear_messages();

  // Blocks until `count` handshakes have completed since start; false on time-out.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout);
  // Blocks until exactly `count` connections are open; false on time-out.
  bool wait_for_open(std::size_t count, std::chrono::milliseconds timeout);
  // First recorded message (earlier ones included) matching `pred`; none on time-out.
  std::optional<WsMessage> wait_for_message(const std::function<bool(const WsMessage&)>& pred,
                                            std::chrono::milliseconds timeout);

  struct State;

 private:
  LoopbackWebSocketServer() = default;
  std::unique_ptr<LoopbackHttpServer> own_server_;
  std::shared_ptr<detail::ServerCore> core_;
  std::shared_ptr<State> state_;
  std::string path_;
};

}  // namespace zelk::testing
