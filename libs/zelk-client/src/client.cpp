/*
 * Holds the client's shared state (the executor, optional mDNS discovery and the current server
 * connection) behind one reader/writer mutex, and turns a host and port into a verified
 * connection. connect_to_server only builds a ConnectionManager whose listener runs on the stored
 * executor. connect_and_verify then checks /health, reads /api/info and gates on protocol
 * versions, and only after all of that makes the manager current. init_client_runtime must run
 * first, or every connect fails with "Runtime not initialized". Replaced or dropped managers are
 * let go outside the lock.
 */
#include "zelk/client/client.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "zelk/client/discovery.hpp"
#include "zelk/client/websocket_listener.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::client {
namespace {

const core::Logger& log() {
  static const core::Logger l = core::logger("Zelk::client");
  return l;
}

// Maps a status code to its standard phrase; any code not listed, such as 299 or 600, yields
// "<unknown status code>".
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Builds a two-level error: the outer text with a single cause that has no cause and no mismatch
// of its own.
ClientError error_with_cause(std::string outer, std::string cause_text) {
  return ClientError{std::move(outer), std::make_shared<const ClientError>(ClientError{std::move(cause_text), {}, {}}),
                     std::nullopt};
}

}  // namespace

// The text comes from the mismatch, and the mismatch is kept so callers can tell a protocol
// refusal from other failures.
ClientError ClientError::from_mismatch(ProtocolMismatch mismatch) {
  ClientError error{mismatch.text(), nullptr, std::nullopt};
  error.mismatch = std::move(mismatch);
  return error;
}

// Wraps this error as the cause of a new one and carries the mismatch up, so it stays readable
// however many contexts are added.
ClientError ClientError::context(std::string outer) const {
  return ClientError{std::move(outer), std::make_shared<const ClientError>(*this), mismatch};
}

// For example, 404 gives "404 Not Found" and 299 gives "299 <unknown status code>".
std::string status_text(unsigned status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// Returns nothing when the inputs ask for neither a token nor TLS, leaving that choice to the
// caller.
std::optional<ConnectionOptions> build_connection_options(std::optional<std::string> token,
                                                          std::optional<std::string> cert_sha256,
                                                          std::optional<bool> use_tls) {
  // Plain HTTP asked for outright: a pin is ignored, and without a token there is nothing to set.
  if (use_tls == false) {
    if (!token) return std::nullopt;
    return ConnectionOptions{std::move(token), std::nullopt};
  }
  // With use_tls unset, a pin alone (no token) still yields TLS with that pin, and use_tls true
  // alone yields TLS without a pin.
  if (!token && !cert_sha256 && use_tls != true) return std::nullopt;
  return ConnectionOptions{std::move(token), TlsOptions{std::move(cert_sha256)}};
}

ZelkClient::ZelkClient(Timings timings) : timings_(timings) {}

std::expected<void, std::string> ZelkClient::init_client_runtime(boost::asio::any_io_executor runtime,
                                                                 air::DiscoveryEventCallback callback,
                                                                 const DiscoveryFactory& discovery) {
  // The exclusive lock is held across the discovery factory and its start, so no reader sees a
  // half-set runtime.
  std::unique_lock lock(mutex_);
  // Stored before discovery, so connecting works even when discovery fails below.
  runtime_ = runtime;
  if (!discovery) return {};
  auto made = discovery();
  if (!made) return std::unexpected(made.error());
  // discovery_ is kept only once browsing has started; on any failure it stays as it was and the
  // error goes back.
  if (auto started = start_server_discovery_task(**made, runtime, std::move(callback)); !started) return started;
  discovery_ = std::move(*made);
  return {};
}

ClientResult<ServerHandle> ZelkClient::connect_to_server(std::string host, std::uint16_t port,
                                                         ConnectionOptions options) const {
  std::optional<boost::asio::any_io_executor> runtime;
  {
    // The executor is copied under a shared lock, and the lock is released before the manager is
    // built.
    std::shared_lock lock(mutex_);
    runtime = runtime_;
  }
  if (!runtime) return std::unexpected(ClientError{"Runtime not initialized", nullptr, std::nullopt});
  // host is copied here because it is moved into the handle below; the listener is started
  // detached on the runtime as part of this call.
  auto connection = create_connection_manager(host, port, std::move(options), websocket_listener_on(*runtime), timings_);
  if (!connection) return std::unexpected(ClientError{std::move(connection.error()), nullptr, std::nullopt});
  return ServerHandle{std::move(host), port, std::move(*connection)};
}

boost::asio::awaitable<ClientResult<ServerInfo>> ZelkClient::connect_and_verify(std::string host, std::uint16_t port,
                                                                                ConnectionOptions options) {
  auto handle = connect_to_server(host, port, std::move(options));
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  // From here on only this local share holds the manager; on any early return it is dropped and
  // never becomes current.
  auto connection = std::move(handle->connection);

  auto health = co_await connection->client()->async_send(connection->send_get(connection->base_url() + "/health"));
  if (!health) co_return std::unexpected(error_with_cause("Failed to connect to server", health.error().message));
  // Any status outside 200 to 299, redirects included, counts as a failure.
  if (health->status < 200 || health->status > 299)
    co_return std::unexpected(ClientError{fmt::format("Server returned status: {}", status_text(health->status)),
                                          nullptr, std::nullopt});

  auto answer = co_await connection->client()->async_send(connection->send_get(connection->base_url() + "/api/info"));
  if (!answer) co_return std::unexpected(error_with_cause("Failed to get server info", answer.error().message));
  auto info = parse_server_info(answer->body);
  if (!info) co_return std::unexpected(error_with_cause("Failed to parse server info", info.error()));

  // What this connection used, not what the server says of itself.
  info->host = connection->host();
  info->port = connection->port();
  // Derived from the scheme that create_connection_manager chose, so a TLS connection reads true.
  info->tls = connection->base_url().starts_with("https://");

  // A refused version pair leaves the current connection untouched.
  if (auto gate = check_protocol_versions(*info); !gate) {
    log()->error("Rejecting server connection due to protocol mismatch code={} mismatch={}", gate.error().code(),
                 gate.error().text());
    co_return std::unexpected(ClientError::from_mismatch(std::move(gate.error())));
  }
  connection->set_server_info(*info);
  log()->debug("Connected to {} v{}", info->name, info->version);
  // Replaces whichever connection was current; a failure anywhere above keeps the old one.
  store_current_connection(std::move(connection));
  co_return std::move(*info);
}

// Tries plain HTTP first, then TLS with no token and no pin, which trust_for_host turns into
// accepting any certificate; either success is returned as is.
boost::asio::awaitable<ClientResult<ServerInfo>> ZelkClient::connect_with_tls_fallback(std::string host,
                                                                                       std::uint16_t port) {
  log()->debug("Connecting to {}:{}", host, port);
  // Options named first: GCC 12 may destroy aggregate temporaries of a co_await twice.
  ConnectionOptions plain_options{};
  auto plain = co_await connect_and_verify(host, port, std::move(plain_options));
  // A protocol mismatch over HTTP still falls through to the TLS attempt.
  if (plain) co_return plain;
  log()->debug("HTTP connect failed ({}); trying TLS", plain.error().text());
  ConnectionOptions tls_options{std::nullopt, TlsOptions{}};
  auto tls = co_await connect_and_verify(host, port, std::move(tls_options));
  if (tls) co_return tls;
  // The joined error has no cause and no mismatch, so callers cannot read a mismatch from it even
  // when one attempt ended on one.
  co_return std::unexpected(ClientError{
      fmt::format("HTTP failed ({}); TLS failed ({})", plain.error().text(), tls.error().text()), nullptr,
      std::nullopt});
}

std::expected<std::shared_ptr<ConnectionManager>, std::string> ZelkClient::current_connection() const {
  // An empty pointer means no connection, reported with the kNotConnected text.
  if (auto connection = peek_current_connection()) return connection;
  return std::unexpected(std::string(kNotConnected));
}

std::shared_ptr<ConnectionManager> ZelkClient::peek_current_connection() const {
  std::shared_lock lock(mutex_);
  return connection_;
}

std::optional<ServerInfo> ZelkClient::current_server_info() const {
  std::shared_lock lock(mutex_);
  // Reads the manager's info while still holding the client lock; the manager takes its own info
  // lock inside.
  if (!connection_) return std::nullopt;
  return connection_->server_info();
}

void ZelkClient::disconnect_current_server() {
  std::shared_ptr<ConnectionManager> dropped;
  {
    std::unique_lock lock(mutex_);
    dropped = std::move(connection_);
  }
  // Released outside the lock: the last share may close the HTTP client's thread.
  if (dropped) dropped->signal_shutdown(true);
}

std::vector<air::DiscoveredServer> ZelkClient::list_known_servers() const {
  std::shared_lock lock(mutex_);
  // Without started discovery, the list is empty rather than an error.
  if (!discovery_) return {};
  return air::list_discovered_servers(*discovery_);
}

void ZelkClient::store_current_connection(std::shared_ptr<ConnectionManager> connection) {
  // The replaced manager is held here until the lock is released, so its destruction happens
  // outside it. It is not signalled; its listener ends once the manager's last share, and the
  // shutdown sender with it, is gone.
  std::shared_ptr<ConnectionManager> previous;
  {
    std::unique_lock lock(mutex_);
    previous = std::exchange(connection_, std::move(connection));
  }
}

std::optional<boost::asio::any_io_executor> ZelkClient::runtime() const {
  std::shared_lock lock(mutex_);
  return runtime_;
}

}  // namespace zelk::client
