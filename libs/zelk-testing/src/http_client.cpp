/*
 * Minimal blocking HTTP/1.1 client for loopback test servers. parse_target checks the URL and
 * resolves it to a loopback address. open_connection connects and, for https, checks the server
 * either by CA and host name or by a SHA-256 pin of its leaf certificate. send writes one request
 * and reads one response. Each client owns an io_context that it drives on the caller's thread,
 * one operation at a time, with the configured timeout bounding each step, and the connection
 * carries further requests only while the server keeps it alive.
 */
#include "zelk/testing/http_client.hpp"

#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "guarded.hpp"
#include "server_core.hpp"

namespace zelk::testing {
namespace {

namespace asio = detail::asio;
namespace beast = detail::beast;
namespace http = detail::http;
namespace ssl = detail::ssl;
using tcp = detail::tcp;

// host keeps the URL's spelling, brackets included for IPv6, while address is the resolved IP the
// socket connects to.
struct Target {
  bool tls = false;
  asio::ip::address address;
  std::string host;  // as written, for Host, SNI and name checks
  std::uint16_t port = 0;
  std::string path_and_query;
};

std::expected<Target, std::string> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(fmt::format("'{}' is not a URL", url));
  Target out;
  if (parsed->scheme() == "https")
    out.tls = true;
  else if (parsed->scheme() != "http")
    return std::unexpected(fmt::format("'{}': only http and https", url));
  std::string host = parsed->host_address();
  out.host = parsed->host_type() == boost::urls::host_type::ipv6 ? "[" + host + "]" : std::string(parsed->host());
  // localhost is the only host name accepted; every other host must be an IP literal.
  if (host == "localhost") host = "127.0.0.1";
  auto address = detail::loopback_address(host);
  if (!address) return std::unexpected(address.error());
  out.address = *address;
  out.port = parsed->has_port() ? parsed->port_number() : (out.tls ? 443 : 80);
  // The path and query stay percent-encoded as written.
  out.path_and_query = std::string(parsed->encoded_path());
  if (out.path_and_query.empty()) out.path_and_query = "/";
  if (parsed->has_query()) out.path_and_query += "?" + std::string(parsed->encoded_query());
  return out;
}

}  // namespace

// Per-connection state; exactly one of plain and tls is set once open_connection succeeds. open
// becomes true when setup finishes and false after a failed exchange or a response without
// keep-alive.
struct LoopbackHttpClient::Impl {
  asio::io_context io;
  std::unique_ptr<ssl::context> context;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  std::string host_header;
  std::chrono::milliseconds timeout{};
  bool open = false;

  // The TCP layer, where the timeout and closing apply for either stream type.
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // Runs one asynchronous operation to its end; the stream's expiry bounds it.
  template <class Start>
  boost::system::error_code run(Start&& start) {
    // Sets the expiry, starts the operation, then runs the private io_context until that single
    // operation completes. restart is needed because run returns once it runs out of work and
    // would return at once on the next call. The handler keeps only the error code and discards
    // any byte count; an expired timer ends the operation with a timeout error.
    boost::system::error_code result;
    lowest().expires_after(timeout);
    start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
    io.restart();
    io.run();
    return result;
  }

  template <class Message>
  boost::system::error_code write(Message& message) {
    if (tls) return run([&](auto handler) { http::async_write(*tls, message, std::move(handler)); });
    return run([&](auto handler) { http::async_write(*plain, message, std::move(handler)); });
  }

  template <class Parser>
  boost::system::error_code read(Parser& parser) {
    if (tls) return run([&](auto handler) { http::async_read(*tls, buffer, parser, std::move(handler)); });
    return run([&](auto handler) { http::async_read(*plain, buffer, parser, std::move(handler)); });
  }
};

LoopbackHttpClient::LoopbackHttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closes the socket without a TLS shutdown exchange; errors are ignored.
LoopbackHttpClient::~LoopbackHttpClient() {
  boost::system::error_code ignored;
  if (impl_->plain || impl_->tls) impl_->lowest().socket().close(ignored);
}

std::expected<std::unique_ptr<LoopbackHttpClient>, std::string> LoopbackHttpClient::connect(
    std::string_view base_url, HttpClientOptions options) {
  // guarded turns an exception thrown during setup into the returned error string.
  return detail::guarded([&] { return open_connection(base_url, options); });
}

std::expected<std::unique_ptr<LoopbackHttpClient>, std::string> LoopbackHttpClient::open_connection(
    std::string_view base_url, const HttpClientOptions& options) {
  auto target = parse_target(base_url);
  if (!target) return std::unexpected(target.error());
  auto impl = std::make_unique<Impl>();
  impl->timeout = options.timeout;
  impl->host_header = fmt::format("{}:{}", target->host, target->port);

  if (target->tls) {
    // An https connection is refused unless there is a way to check the server.
    if (options.pin_sha256.empty() && options.ca_pem.empty())
      return std::unexpected(std::string("https needs pin_sha256 or ca_pem"));
    impl->context = std::make_unique<ssl::context>(ssl::context::tls_client);
    if (!options.ca_pem.empty()) {
      boost::system::error_code ec;
      impl->context->add_certificate_authority(asio::buffer(options.ca_pem), ec);
      if (ec) return std::unexpected("authority rejected: " + ec.message());
      // CA mode: the chain must verify, and the certificate must name the IP address, or localhost
      // when the URL said localhost. For IPv6 the name is the address without brackets.
      impl->context->set_verify_mode(ssl::verify_peer);
      std::string name = target->address.to_string();
      if (target->host == "localhost") name = "localhost";
      impl->context->set_verify_callback(ssl::host_name_verification(name));
    } else {
      // The pin is checked against the leaf once the handshake is done.
      impl->context->set_verify_mode(ssl::verify_none);
    }
    impl->tls.emplace(impl->io, *impl->context);
    // SNI is sent only for localhost, because IP literals are not valid SNI names.
    if (target->host == "localhost") SSL_set_tlsext_host_name(impl->tls->native_handle(), "localhost");
  } else {
    impl->plain.emplace(impl->io);
  }

  const tcp::endpoint endpoint(target->address, target->port);
  // The connect and the handshake each get the full timeout.
  auto ec = impl->run([&](auto handler) { impl->lowest().async_connect(endpoint, std::move(handler)); });
  if (ec) return std::unexpected(fmt::format("connect to {} failed: {}", impl->host_header, ec.message()));
  if (impl->tls) {
    ec = impl->run([&](auto handler) { impl->tls->async_handshake(ssl::stream_base::client, std::move(handler)); });
    if (ec) return std::unexpected("TLS handshake failed: " + ec.message());
    // Pin mode: the leaf is DER-encoded and hashed, and the hex result must equal pin_sha256
    // exactly as a string. SSL_get1_peer_certificate takes a reference that X509_free releases,
    // and the DER buffer from i2d_X509 is freed with OPENSSL_free.
    if (!options.pin_sha256.empty()) {
      X509* leaf = SSL_get1_peer_certificate(impl->tls->native_handle());
      if (!leaf) return std::unexpected(std::string("server sent no certificate"));
      unsigned char* der = nullptr;
      int size = i2d_X509(leaf, &der);
      std::string got = size > 0 ? sha256_hex(der, static_cast<std::size_t>(size)) : std::string();
      OPENSSL_free(der);
      X509_free(leaf);
      // A failed encoding gives an empty hash, which cannot equal the non-empty pin.
      if (got != options.pin_sha256) return std::unexpected("certificate pin mismatch: server has " + got);
    }
  }
  impl->open = true;
  return std::unique_ptr<LoopbackHttpClient>(new LoopbackHttpClient(std::move(impl)));
}

std::expected<HttpResponse, std::string> LoopbackHttpClient::send(const HttpRequest& request) {
  return detail::guarded([&] { return exchange(request); });
}

std::expected<HttpResponse, std::string> LoopbackHttpClient::exchange(const HttpRequest& request) {
  // Marking the client closed before writing means any failure below leaves it closed. Only a
  // complete response reopens it, and only if that response allows keep-alive.
  if (!impl_->open) return std::unexpected(std::string("connection closed"));
  impl_->open = false;
  http::request<http::string_body> message;
  message.version(11);
  // Methods Beast does not know are sent verbatim through method_string.
  if (auto verb = http::string_to_verb(request.method); verb != http::verb::unknown)
    message.method(verb);
  else
    message.method_string(request.method);
  message.target(request.target);
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  // Host defaults to the URL's host and port, for example localhost:8443.
  if (!request.header("Host")) message.set(http::field::host, impl_->host_header);
  message.body() = request.body;
  // Sets Content-Length from the body.
  message.prepare_payload();
  if (auto ec = impl_->write(message)) return std::unexpected("write failed: " + ec.message());

  http::response_parser<http::string_body> parser;
  // 256 << 20 caps response bodies at 268435456 bytes (256 MiB); a larger body fails the read.
  parser.body_limit(std::uint64_t{256} << 20);
  // A HEAD reply can carry Content-Length with no body; skip keeps the parser from waiting for
  // one.
  if (message.method() == http::verb::head) parser.skip(true);
  if (auto ec = impl_->read(parser)) return std::unexpected("read failed: " + ec.message());
  auto& response = parser.get();
  HttpResponse out;
  out.status = response.result_int();
  // Headers are copied in wire order, duplicates included.
  for (const auto& field : response) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(response.body());
  impl_->open = response.keep_alive();
  return out;
}

bool LoopbackHttpClient::is_open() const { return impl_->open; }

// Opens a fresh connection for one request. The URL's path and query replace the request's own
// target. The client is destroyed on return, which closes the socket.
std::expected<HttpResponse, std::string> fetch(std::string_view url, HttpRequest request, HttpClientOptions options) {
  auto target = parse_target(url);
  if (!target) return std::unexpected(target.error());
  auto client = LoopbackHttpClient::connect(url, std::move(options));
  if (!client) return std::unexpected(client.error());
  request.target = target->path_and_query;
  return (*client)->send(request);
}

}  // namespace zelk::testing
