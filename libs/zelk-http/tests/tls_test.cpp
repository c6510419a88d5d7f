/*
 * These tests run TLS connections against a local fake media server to check that each trust rule
 * is enforced in the handshake itself. They cover the HTTP client and a raw Asio/Beast WebSocket
 * stream built from the same TlsConfig. Pins are accepted whatever the certificate's expiry or
 * names, and a mismatch is reported with the kPinMismatch text. WebPki uses built-in roots, or
 * roots passed to build_with_roots, and ignores SSL_CERT_FILE and SSL_CERT_DIR. The WebPkiChain
 * fixture issues leaf certificates from a per-test authority, so chain and address checks can be
 * exercised without public roots.
 */
#include "zelk/http/tls_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/http_fixtures.hpp"
#include "zelk/http/asio_tls.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::http {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using zelk::testing::CertificateOptions;
using zelk::testing::FakeMediaServer;
using zelk::testing::FakeMediaServerOptions;
using zelk::testing::TestCertificate;

// Upper-cases a hex pin, so the tests can show that pin comparison ignores case.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Builds a fresh client for each trust rule and sends one GET to the server's info endpoint with
// no bearer token. If no client could be built, a closed error is returned so the calling case
// fails instead of crashing.
HttpResult fetch_info(const FakeMediaServer& server, ServerTrust trust) {
  auto client = make_client(std::move(trust));
  if (!client) return std::unexpected(HttpError{HttpErrorKind::closed, "no client"});
  return client->send(get(server.base_url() + "/api/info"));
}

TEST(ServerTrustTls, PinnedServerOnTheNonLoopbackAddress) {
  auto server = start_server("127.0.0.2", true);
  ASSERT_TRUE(server);
  auto other = TestCertificate::self_signed();
  ASSERT_TRUE(other) << other.error();
  struct Case {
    std::string name;
    ServerTrust trust;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"lower-case pin", PinSha256{server->cert_sha256()}, true},
      {"upper-case pin", PinSha256{upper(server->cert_sha256())}, true},
      {"another certificate's pin", PinSha256{other->fingerprint_sha256()}, false},
      {"pin with colons", PinSha256{server->certificate()->fingerprint_sha256_colons()}, false},
      {"pin one digit short", PinSha256{server->cert_sha256().substr(1)}, false},
      {"accept any", AcceptAny{}, true},
      {"web PKI and a self-signed certificate", WebPki{}, false},
  };
  for (const auto& c : cases) {
    // Clearing the server's request log first lets the failure branch prove that a rejected
    // handshake never delivered an HTTP request.
    server->clear_requests();
    auto response = fetch_info(*server, c.trust);
    EXPECT_EQ(response.has_value(), c.connects) << c.name << ": " << (response ? "" : response.error().message);
    if (response) {
      EXPECT_EQ(response->status, 200u) << c.name;
      continue;
    }
    EXPECT_EQ(response.error().kind, HttpErrorKind::tls) << c.name;
    EXPECT_TRUE(server->requests().empty()) << c.name;
    // The pin-mismatch text must appear exactly when the rule is a pin. A WebPki rejection reports
    // some other TLS failure.
    const bool pinned = std::holds_alternative<PinSha256>(c.trust);
    EXPECT_EQ(response.error().message.find(kPinMismatch) != std::string::npos, pinned)
        << c.name << ": " << response.error().message;
  }
}

TEST(ServerTrustTls, PinIsEnforcedOnLoopbackToo) {
  auto server = start_server("127.0.0.1", true);
  ASSERT_TRUE(server);
  auto response = fetch_info(*server, PinSha256{std::string(64, '0')});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "TLS handshake failed: server trust cert pin mismatch");
}

TEST(ServerTrustTls, PinIgnoresExpiryAndNames) {
  CertificateOptions stale;
  stale.dns_names = {"elsewhere.example"};
  stale.ip_addresses = {};
  // The validity window starts 48h ago and lasts 1h, so the certificate expired 47h ago. It names
  // only elsewhere.example and no IP, yet the pin alone admits it.
  stale.not_before_offset = -48h;
  stale.lifetime = 1h;
  auto cert = TestCertificate::self_signed(stale);
  ASSERT_TRUE(cert) << cert.error();
  FakeMediaServerOptions options;
  options.address = "127.0.0.2";
  options.certificate = *cert;
  auto server = FakeMediaServer::start(std::move(options));
  ASSERT_TRUE(server) << server.error();
  auto response = fetch_info(**server, PinSha256{cert->fingerprint_sha256()});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200u);
}

TEST(ServerTrustTls, BuiltInRootsLoadWithoutTheSystemStore) {
  ::setenv("SSL_CERT_FILE", "/nonexistent/zelk/ca.pem", 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent/zelk/certs", 1);
  // The root count must be above zero even with both variables pointing at missing paths, which
  // shows that the roots are compiled in.
  EXPECT_GT(web_pki_root_count(), 0u);
  auto config = TlsConfig::build(WebPki{});
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ((*config)->root_count(), web_pki_root_count());
  auto pinned = TlsConfig::build(PinSha256{std::string(64, 'a')});
  ASSERT_TRUE(pinned) << pinned.error();
  // A pinned config loads no roots, because the pin replaces chain validation.
  EXPECT_EQ((*pinned)->root_count(), 0u);
}

// An authority of the test's own stands in for a public root.
struct WebPkiChain : ::testing::Test {
  // A new authority is made for each test. A failed ASSERT here stops the test before its body
  // runs.
  void SetUp() override {
    auto made = TestCertificate::authority();
    ASSERT_TRUE(made) << made.error();
    authority = std::move(*made);
  }
  // Every server listens on 127.0.0.2. Only the IP addresses written into the leaf decide whether
  // the certificate matches the address dialed.
  std::unique_ptr<FakeMediaServer> serve(std::vector<std::string> ip_addresses) {
    CertificateOptions leaf;
    leaf.dns_names = {};
    leaf.ip_addresses = std::move(ip_addresses);
    auto cert = authority->issue(leaf);
    EXPECT_TRUE(cert) << cert.error();
    FakeMediaServerOptions options;
    options.address = "127.0.0.2";
    options.certificate = *cert;
    auto server = FakeMediaServer::start(std::move(options));
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
  }
  // Adds the test authority's PEM as a WebPki root. A failed build leaves options.tls null, and a
  // failed create returns nullptr.
  std::shared_ptr<HttpClient> client_trusting_authority() {
    auto config = TlsConfig::build_with_roots(WebPki{}, authority->cert_pem());
    EXPECT_TRUE(config) << config.error();
    HttpClientOptions options;
    options.tls = config ? *config : nullptr;
    auto client = HttpClient::create(std::move(options));
    EXPECT_TRUE(client) << client.error();
    return client ? *client : nullptr;
  }
  // Empty until SetUp fills it in.
  std::optional<TestCertificate> authority;
};

TEST_F(WebPkiChain, ValidatesTheChainAndTheAddress) {
  auto good = serve({"127.0.0.2"});
  auto wrong_address = serve({"127.0.0.1"});
  ASSERT_TRUE(good && wrong_address);
  auto client = client_trusting_authority();
  ASSERT_TRUE(client);
  auto ok = client->send(get(good->base_url() + "/health"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200u);
  auto mismatch = client->send(get(wrong_address->base_url() + "/health"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, HttpErrorKind::tls) << mismatch.error().message;
}

TEST_F(WebPkiChain, SslCertFileIsNotReadAtRunTime) {
  auto server = serve({"127.0.0.2"});
  ASSERT_TRUE(server);
  auto dir = zelk::testing::TempDir::create();
  ASSERT_TRUE(dir) << dir.error();
  // The temporary stream is flushed and closed at the end of this statement, before the
  // environment points at the file.
  std::ofstream(*dir / "ca.pem") << authority->cert_pem();
  ::setenv("SSL_CERT_FILE", (*dir / "ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir->path().c_str(), 1);
  // This client uses the built-in roots. The authority in the file must stay untrusted, so the
  // handshake has to fail.
  auto client = make_client(WebPki{});
  ASSERT_TRUE(client);
  auto response = client->send(get(server->base_url() + "/health"));
  ASSERT_FALSE(response) << "the authority in SSL_CERT_FILE was trusted";
  EXPECT_EQ(response.error().kind, HttpErrorKind::tls);
}

TEST(ServerTrustTls, UnreadableRootsAreAnErrorValue) {
  // Text with no PEM certificate yields an error value from build_with_roots rather than an empty
  // root set.
  auto config = TlsConfig::build_with_roots(WebPki{}, "not a certificate");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "no readable PEM certificate in the roots");
}

// The same config drives an Asio/Beast stream, as the WebSocket client uses it.
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WssStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The TLS handshake and the upgrade on the server's event socket; the error text on failure.
std::expected<void, std::string> open_events(const FakeMediaServer& server, const TlsConfig& config) {
  // The SSL context is made from the same TlsConfig the HTTP client uses, so both paths apply one
  // rule.
  auto context = make_ssl_context(config);
  if (!context) return std::unexpected(context.error());
  asio::io_context io;
  WssStream ws(io, *context);
  // This connect overload takes no error_code, so a failure to connect throws instead of returning
  // an error text.
  beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address(server.host()), server.port()));
  // Preparing the stream with the host must happen before the handshake, because it sets what the
  // peer certificate is checked against.
  if (auto prepared = prepare_stream(config, ws.next_layer(), server.host()); !prepared)
    return std::unexpected(prepared.error());
  boost::system::error_code ec;
  ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
  // handshake_error_text turns the failure into readable text. For a pin rejection that text is
  // exactly kPinMismatch.
  if (ec) return std::unexpected(handshake_error_text(ws.next_layer(), ec));
  // The WebSocket upgrade happens only after TLS succeeds, so the server counts a connection only
  // for an accepted handshake.
  ws.handshake(server.host(), std::string(FakeMediaServer::kEventsPath), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

TEST(ServerTrustTls, AsioStreamsTakeTheSameRules) {
  auto server = start_server("127.0.0.2", true);
  ASSERT_TRUE(server);
  auto pinned = TlsConfig::build(PinSha256{upper(server->cert_sha256())});
  auto wrong = TlsConfig::build(PinSha256{std::string(64, 'f')});
  auto web = TlsConfig::build(WebPki{});
  ASSERT_TRUE(pinned && wrong && web);

  auto opened = open_events(*server, **pinned);
  EXPECT_TRUE(opened) << opened.error();
  // Waits up to 2s for the server to register the upgraded connection.
  EXPECT_TRUE(server->events().wait_for_connections(1, 2s));

  auto refused = open_events(*server, **wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kPinMismatch);

  auto untrusted = open_events(*server, **web);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate verify failed"), std::string::npos) << untrusted.error();
  // The count stays at 1, which shows that neither rejected handshake reached the upgrade.
  EXPECT_EQ(server->events().connections().size(), 1u);
}

TEST_F(WebPkiChain, AsioStreamsCheckTheAddressTheyWerePreparedFor) {
  auto good = serve({"127.0.0.2"});
  auto wrong_address = serve({"127.0.0.1"});
  ASSERT_TRUE(good && wrong_address);
  auto config = TlsConfig::build_with_roots(WebPki{}, authority->cert_pem());
  ASSERT_TRUE(config) << config.error();
  auto valid = open_events(*good, **config);
  EXPECT_TRUE(valid) << valid.error();
  auto opened = open_events(*wrong_address, **config);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("certificate verify failed"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace zelk::http
