#pragma once
// The media-server client of the process, `ZelkClient`: its state (the
// runtime its connections' listeners run on, the DNS-SD discovery, the
// current connection) and the connect sequence that turns a host and a port
// into a verified, current connection.
//
// A connection becomes current only after the server answered GET "/health"
// with a 2xx status and its GET "/api/info" passed the protocol gate; a failed
// attempt never replaces the current connection. The token rules of
// connection.hpp hold: the token travels only over TLS that verifies the
// server or to a loopback host. Pairing is trust on first use: the TLS
// fallback accepts any certificate, and the pin it learns is what later
// connections check.
//
// Errors are `ClientError` values: a message, the error it was made from, and,
// for a refusal by the protocol gate, the `ProtocolMismatch` itself, kept
// through every added context so the caller can answer its code.
//
// Threads: every member may be called from any thread. The state lock is held
// only to copy or swap a member, never across a network wait; it is taken
// before a connection's `server_info` lock, never inside it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zelk/air/discovery.hpp"
#include "zelk/client/connection.hpp"
#include "zelk/client/protocol_gate.hpp"
#include "zelk/client/server_records.hpp"

namespace zelk::client {

struct ClientError {
  std::string message;                        // the outermost message: what is shown
  std::shared_ptr<const ClientError> cause;   // the error it was made from, if any
  std::optional<ProtocolMismatch> mismatch;   // set when made from a refusal of the protocol gate

  [[nodiscard]] static ClientError from_mismatch(ProtocolMismatch mismatch);
  // A new error with `message`, this one as its cause; a mismatch stays recognisable.
  [[nodiscard]] ClientError context(std::string outer) const;
  [[nodiscard]] const std::string& text() const { return message; }
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

// The result of `connect_to_server`: a connection not yet verified nor current.
struct ServerHandle {
  std::string host;
  std::uint16_t port = 0;
  std::shared_ptr<ConnectionManager> connection;
};

// Makes the DNS-SD discovery client (the multicast browser in the program, a
// scripted one in tests); its error is the browser's creation error.
using DiscoveryFactory = std::function<std::expected<std::shared_ptr<air::DiscoveryClient>, std::string>()>;

// "{code} {reason}", the reason phrase of the standard, or "<unknown status code>".
[[nodiscard]] std::string status_text(unsigned status);

// The options the server-selection command connects with, from what the
// interface gave; nullopt: take the plain-then-TLS fallback. Pure.
[[nodiscard]] std::optional<ConnectionOptions> build_connection_options(std::optional<std::string> token,
                                                                        std::optional<std::string> cert_sha256,
                                                                        std::optional<bool> use_tls);

class ZelkClient {
 public:
  explicit ZelkClient(Timings timings = {});
  ZelkClient(const ZelkClient&) = delete;
  ZelkClient& operator=(const ZelkClient&) = delete;

  // Stores the runtime (kept whatever follows), then, with `discovery` given,
  // makes the discovery client and starts its browse on the runtime with
  // `callback`; the discovery client is stored only when both succeed. Without
  // `discovery` the client runs with none (`list_known_servers` is empty).
  [[nodiscard]] std::expected<void, std::string> init_client_runtime(boost::asio::any_io_executor runtime,
                                                                     air::DiscoveryEventCallback callback,
                                                                     const DiscoveryFactory& discovery);

  // A new connection with its listener started on the runtime; needs no
  // network. Fails with "Runtime not initialized" before the runtime is stored.
  [[nodiscard]] ClientResult<ServerHandle> connect_to_server(std::string host, std::uint16_t port,
                                                             ConnectionOptions options) const;

  // Health, info, the protocol gate; then the connection is current and its
  // `ServerInfo` (host, port and tls as this connection used them) answered.
  // Resumes on the awaiting coroutine's executor.
  [[nodiscard]] boost::asio::awaitable<ClientResult<ServerInfo>> connect_and_verify(std::string host,
                                                                                    std::uint16_t port,
                                                                                    ConnectionOptions options);

  // Plain HTTP, then TLS accepting any certificate; both without a token.
  [[nodiscard]] boost::asio::awaitable<ClientResult<ServerInfo>> connect_with_tls_fallback(std::string host,
                                                                                           std::uint16_t port);

  // The current connection, or "Not connected to a server".
  [[nodiscard]] std::expected<std::shared_ptr<ConnectionManager>, std::string> current_connection() const;
  [[nodiscard]] std::shared_ptr<ConnectionManager> peek_current_connection() const;
  // Nothing without a current connection; else its `server_info`, which may be empty.
  [[nodiscard]] std::optional<ServerInfo> current_server_info() const;
  // Drops the current connection and tells its listener to stop; without one, nothing.
  void disconnect_current_server();
  [[nodiscard]] std::vector<air::DiscoveredServer> list_known_servers() const;
  void store_current_connection(std::shared_ptr<ConnectionManager> connection);

  [[nodiscard]] const Timings& timings() const noexcept { return timings_; }

  // The runtime stored by `init_client_runtime`, if any.
  [[nodiscard]] std::optional<boost::asio::any_io_executor> runtime() const;

 private:
  // Set once at construction.
  const Timings timings_;

  // Guarded by `mutex_`; held only to copy or swap, never across a wait.
  mutable std::shared_mutex mutex_;
  std::optional<boost::asio::any_io_executor> runtime_;
  std::shared_ptr<air::DiscoveryClient> discovery_;
  std::shared_ptr<ConnectionManager> connection_;
};

inline constexpr std::string_view kNotConnected = "Not connected to a server";

}  // namespace zelk::client
