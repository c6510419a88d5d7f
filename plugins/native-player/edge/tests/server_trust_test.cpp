/*
 * Tests ServerTrustSlot, which stores one trusted origin with an optional certificate pin and an
 * optional bearer token. url_origin reduces a URL to its scheme and authority. authorize_request
 * adds the token only when a URL's origin matches. agent_for_url chooses an HTTP agent's trust
 * mode for each URL, and the trusted_* builders attach timeouts, an agent and the token. A
 * captured log sink checks that setting the trust logs one line per change and never the pin or
 * token. The PinnedServer fixture checks pin matching against a real TLS server with a self-signed
 * certificate.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "zelk/core/logging.hpp"
#include "zelk/native_player_edge/server_trust.hpp"
#include "zelk/testing/certificates.hpp"
#include "zelk/testing/http_server.hpp"

namespace zelk::native_player_edge {
namespace {

// This fixed token is searched for in log lines and in the Authorization header that the server
// receives.
constexpr std::string_view kToken = "tok-9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d";

class Captured {
 public:
  Captured() { core::add_sink(sink_, core::SinkFormat::Own); }
  ~Captured() { core::remove_sink(sink_); }
  std::vector<core::CapturedRecord> records() {
    core::flush_logs();
    return sink_->records();
  }
  // Each record adds at most 1, even if the text appears in it more than once.
  std::size_t count(std::string_view text) {
    std::size_t n = 0;
    for (const auto& record : records()) n += record.message.find(text) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<core::CaptureSink> sink_ = std::make_shared<core::CaptureSink>();
};

std::string upper(std::string text) {
  // Casting through unsigned char keeps toupper defined for bytes above 127. This helper gives the
  // pin in upper-case hex.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(UrlOrigin, SplitsSchemeAndAuthority) {
  struct Case {
    std::string_view url;
    std::optional<UrlOrigin> origin;
  };
  // The path, query and fragment are dropped, and the case of the scheme is kept. A bracketed IPv6
  // host keeps its port. A missing "://", an empty scheme or an empty authority gives no origin.
  const Case cases[] = {
      {"https://a:8443/x?y#z", UrlOrigin{"https", "a:8443"}},
      {"HTTP://Host?q", UrlOrigin{"HTTP", "Host"}},
      {"https://[::1]:9#f", UrlOrigin{"https", "[::1]:9"}},
      {"https://only", UrlOrigin{"https", "only"}},
      {"no-scheme/a", std::nullopt},
      {"", std::nullopt},
      {"://host/", std::nullopt},
      {"https:///path", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

TEST(ServerTrustSlot, SetLogsOnceOnlyOnChangeAndNeverTheSecrets) {
  Captured logs;
  ServerTrustSlot slot;
  const std::string pin(64, 'a');
  slot.set_server_trust("https://a:8443", pin, std::string(kToken));
  // Repeating identical values is not a change, so only one line is logged for the two calls.
  slot.set_server_trust("https://a:8443", pin, std::string(kToken));
  EXPECT_EQ(logs.count("[native-player] server trust set: origin=https://a:8443 pinned=true authenticated=true"), 1u);
  // Absent and present differ, so dropping the token is a change.
  slot.set_server_trust("https://a:8443", pin, std::nullopt);
  EXPECT_EQ(logs.count("[native-player] server trust set: origin=https://a:8443 pinned=true authenticated=false"), 1u);
  EXPECT_EQ(slot.read_server_trust(), (ServerTrustSetting{"https://a:8443", pin, std::nullopt}));
  slot.clear_server_trust();
  EXPECT_EQ(slot.read_server_trust(), std::nullopt);
  // No log line may contain the token or the pin, whatever the values were.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(kToken), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find(pin), std::string::npos) << record.message;
  }
}

TEST(ServerTrustSlot, TokenGoesOnlyToTheTrustedOriginWhereItCannotTravelInClear) {
  ServerTrustSlot slot;
  slot.set_server_trust("https://a:8443", std::nullopt, std::string(kToken));
  struct Case {
    std::string_view url;
    bool authorised;
  };
  const Case cases[] = {
      {"HTTPS://A:8443/x", true},
      {"https://a:8443", true},
      {"https://a/x", false},        // the default port left out is another authority
      {"http://a:8443/x", false},    // another scheme
      {"https://b:8443/x", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    http::HttpRequest request;
    const auto out = slot.authorize_request(request, c.url);
    // When the URL is not authorised, the request leaves with an empty bearer token.
    EXPECT_EQ(out.bearer_token, c.authorised ? std::string(kToken) : std::string()) << c.url;
  }

  // A trusted plain-http origin gets the token only on loopback.
  slot.set_server_trust("http://10.1.2.3:8096", std::nullopt, std::string(kToken));
  EXPECT_EQ(slot.authorize_request({}, "http://10.1.2.3:8096/x").bearer_token, "");
  slot.set_server_trust("http://127.0.0.1:8096", std::nullopt, std::string(kToken));
  EXPECT_EQ(slot.authorize_request({}, "http://127.0.0.1:8096/x").bearer_token, kToken);

  // No token stored, an empty origin, or nothing stored: never a header.
  slot.set_server_trust("https://a:8443", std::string(64, 'a'), std::nullopt);
  EXPECT_EQ(slot.authorize_request({}, "https://a:8443/x").bearer_token, "");
  slot.set_server_trust("", std::nullopt, std::string(kToken));
  EXPECT_EQ(slot.authorize_request({}, "https://a:8443/x").bearer_token, "");
  slot.clear_server_trust();
  EXPECT_EQ(slot.authorize_request({}, "https://a:8443/x").bearer_token, "");
}

TEST(ServerTrustSlot, AgentIsChosenPerUrl) {
  ServerTrustSlot slot;
  // Returns the chosen agent's trust description, or the error text when no agent could be made.
  auto kind = [&](std::string_view url) -> std::string {
    auto agent = slot.agent_for_url(url);
    if (!agent) return "error: " + agent.error().display();
    return http::describe((*agent)->trust());
  };
  // With nothing stored, https uses WebPki and http accepts any certificate.
  EXPECT_EQ(kind("https://media.example/x"), "WebPki");
  EXPECT_EQ(kind("http://media.example/x"), "AcceptAny");

  slot.set_server_trust("https://a:8443", std::string(64, 'b'), std::nullopt);
  const std::string pinned = kind("https://a:8443/x");
  EXPECT_TRUE(pinned.starts_with("PinSha256")) << pinned;
  // The stored pin applies to every https host, not only the trusted origin.
  EXPECT_EQ(kind("https://other.example/x"), pinned);  // every https host while a pin is stored
  EXPECT_EQ(kind("HTTP://a:8443/x"), "AcceptAny");
  EXPECT_EQ(kind("https://localhost:9/x"), "AcceptAny");
  EXPECT_EQ(kind("https://[::1]:9/x"), "AcceptAny");
  EXPECT_EQ(kind("https://127.0.0.1/x"), "AcceptAny");
  EXPECT_TRUE(kind("https://127.0.0.2/x").starts_with("PinSha256"));
  EXPECT_TRUE(kind("https://[::1/x").starts_with("PinSha256"));  // unclosed bracket: not loopback
  // The host the request would reach counts, not a user-info part that looks like loopback.
  EXPECT_TRUE(kind("https://localhost:1@other.example/x").starts_with("PinSha256"));

  // One agent is shared per kind and per pin; a new pin gets a new one.
  auto first = slot.agent_for_url("https://a:8443/x").value();
  // Agents are reused: the same pin yields the same agent object, whatever the host.
  EXPECT_EQ(slot.agent_for_url("https://z/x").value(), first);
  // Plain http and https loopback share the one accept-any agent.
  EXPECT_EQ(slot.agent_for_url("http://a/").value(), slot.agent_for_url("https://localhost/").value());
  slot.set_server_trust("https://a:8443", std::string(64, 'c'), std::nullopt);
  // Storing a different pin gives a new agent, not the earlier one.
  EXPECT_NE(slot.agent_for_url("https://a:8443/x").value(), first);

  slot.clear_server_trust();
  // Clearing the trust brings https back to WebPki.
  EXPECT_EQ(kind("https://a:8443/x"), "WebPki");
}

TEST(ServerTrustSlot, TrustedRequestsCarryTheirLimitsAndToken) {
  ServerTrustSlot slot;
  slot.set_server_trust("https://a:8443", std::string(64, 'a'), std::string(kToken));
  // trusted_get bundles the request with its agent. The request carries a 30 s timeout and the
  // token, and the agent connects within 5 s.
  auto get = slot.trusted_get("https://a:8443/api/x").value();
  EXPECT_EQ(get.request.method, "GET");
  EXPECT_EQ(get.request.url, "https://a:8443/api/x");
  EXPECT_EQ(get.request.timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(get.request.bearer_token, kToken);
  EXPECT_EQ(get.agent->timings().connect, std::chrono::milliseconds(5000));
  EXPECT_EQ(get.agent->timings().total, std::chrono::milliseconds(30000));
  auto post = slot.trusted_post("https://a:8443/api/y").value();
  EXPECT_EQ(post.request.method, "POST");
  EXPECT_EQ(post.request.timeout, std::chrono::milliseconds(30000));
  // A seek post gets a longer limit of 330000 ms, which is 5.5 minutes. Host b is not the trusted
  // origin, so it carries no token.
  auto seek = slot.trusted_seek_post("https://b/api/seek").value();
  EXPECT_EQ(seek.request.method, "POST");
  EXPECT_EQ(seek.request.timeout, std::chrono::milliseconds(330000));
  EXPECT_EQ(seek.request.bearer_token, "");
}

// The pinned agent against a real TLS server on 127.0.0.2 (not loopback to the trust rules).
struct PinnedServer : ::testing::Test {
  void SetUp() override {
    auto made = testing::TestCertificate::self_signed();
    ASSERT_TRUE(made) << made.error();
    cert = std::move(*made);
    testing::HttpServerOptions options;
    options.address = "127.0.0.2";
    options.tls = *cert;
    auto started = testing::LoopbackHttpServer::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    server->route("GET", "/api/x", [](const testing::HttpRequest&) { return testing::HttpResponse::text(200, "ok"); });
    url = server->url() + "/api/x";
  }
  http::HttpResult fetch(ServerTrustSlot& slot) {
    auto request = slot.trusted_get(url);
    // A failure to build the request is turned into a refused HttpError, so a test handles it like
    // a send failure.
    if (!request) return std::unexpected(http::HttpError{http::HttpErrorKind::refused, request.error().display()});
    return request->agent->send(request->request);
  }
  std::optional<testing::TestCertificate> cert;
  std::unique_ptr<testing::LoopbackHttpServer> server;
  std::string url;
};

TEST_F(PinnedServer, PinInEitherCaseOpensAndTheTokenArrives) {
  // The fingerprint is tried in lower and upper case, each with a fresh slot. Both must connect.
  for (const std::string& pin : {cert->fingerprint_sha256(), upper(cert->fingerprint_sha256())}) {
    ServerTrustSlot slot;
    slot.set_server_trust(server->url(), pin, std::string(kToken));
    auto answer = fetch(slot);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "ok");
  }
  auto seen = server->requests();
  // Two requests arrive, one per pin, and each carries the bearer header.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen)
    EXPECT_EQ(request.header("Authorization"), std::optional<std::string>("Bearer " + std::string(kToken)));
}

TEST_F(PinnedServer, WrongEmptyOrMalformedPinAndTheWebPkiAreRefused) {
  const std::string good = cert->fingerprint_sha256();
  // These are a wrong 64-character pin, an empty pin, the colon-separated form, the good pin with
  // a trailing space, and no pin at all, which uses WebPki against the self-signed certificate.
  const std::optional<std::string> pins[] = {std::string(64, '0'), std::string(), cert->fingerprint_sha256_colons(),
                                             good + " ", std::nullopt};
  for (const auto& pin : pins) {
    ServerTrustSlot slot;
    slot.set_server_trust(server->url(), pin, std::string(kToken));
    auto answer = fetch(slot);
    ASSERT_FALSE(answer) << pin.value_or("<web pki>");
    EXPECT_EQ(answer.error().kind, http::HttpErrorKind::tls) << answer.error().message;
    // Only pins of the full 64-character length report the pin-mismatch text. The others are
    // checked only for the tls error kind.
    if (pin && pin->size() == 64) {
      EXPECT_NE(answer.error().message.find(http::kPinMismatch), std::string::npos);
    }
  }
  // Every refusal happens during the TLS handshake, so no request reaches the server.
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace zelk::native_player_edge
