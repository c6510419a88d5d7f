/*
 * Unit tests for the server-trust helpers, which are checked without opening any connection. They
 * cover which host strings count as loopback, how a configured pin is compared with a certificate
 * digest, and that the hex SHA-256 of a leaf's DER bytes equals the test certificate's own
 * fingerprint. They also check that a rule's description hides the pin. The last test covers
 * whether a URL may carry credentials under a given trust rule.
 */
#include "zelk/http/server_trust.hpp"

#include <gtest/gtest.h>

#include "zelk/http/http_client.hpp"
#include "zelk/testing/certificates.hpp"

namespace zelk::http {
namespace {

TEST(ServerTrust, LoopbackHostsAreTheThreeLiteralsOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},  {"127.0.0.1", true},         {"::1", true},
      {"[::1]", true},      {"[[::1]]", true},           {"[localhost]", true},
      {"LOCALHOST", false}, {"127.0.0.2", false},        {"0:0:0:0:0:0:0:1", false},
      {"localhost.", false}, {"", false},                {"[]", false},
      {"127.0.0.1:80", false}, {"::1%lo", false},        {"a[::1]", false},
      {"[::1", true},       {"192.168.1.2", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << "'" << host << "'";
}

TEST(ServerTrust, PinComparesWholeDigestIgnoringCaseOnly) {
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = digest;
  // The cast to unsigned char keeps std::toupper defined for every byte value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string colons;
  // The first pairs give "01:23:45", since only the pair at i == 0 gets no leading colon.
  for (std::size_t i = 0; i < digest.size(); i += 2) colons += (i ? ":" : "") + digest.substr(i, 2);
  // Only the hex case may differ. Separators, padding, a missing or extra digit, an empty pin and
  // a non-hex digit all fail.
  const std::vector<std::pair<std::string, bool>> cases = {
      {digest, true},
      {upper, true},
      {colons, false},
      {" " + digest, false},
      {digest + " ", false},
      {digest.substr(0, 63), false},
      {digest + "0", false},
      {"", false},
      {std::string(digest).replace(10, 1, "g"), false},
  };
  for (const auto& [pin, matches] : cases) EXPECT_EQ(pin_matches(pin, digest), matches) << "'" << pin << "'";
}

TEST(ServerTrust, CertificateDigestIsTheLeafFingerprint) {
  auto cert = testing::TestCertificate::self_signed();
  ASSERT_TRUE(cert) << cert.error();
  EXPECT_EQ(cert_sha256_hex(cert->cert_der()), cert->fingerprint_sha256());
  EXPECT_EQ(cert_sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ServerTrust, DescriptionNeverShowsThePin) {
  const std::string pin(64, 'a');
  EXPECT_EQ(describe(AcceptAny{}), "AcceptAny");
  EXPECT_EQ(describe(WebPki{}), "WebPki");
  const std::string pinned = describe(PinSha256{pin});
  EXPECT_TRUE(pinned.starts_with("PinSha256(")) << pinned;
  EXPECT_EQ(pinned.find(pin), std::string::npos) << pinned;
}

// Decided from the URL and the rule alone; none of these hosts is contacted.
TEST(ServerTrust, CredentialsGoOnlyToAuthenticatedTlsOrLoopback) {
  const ServerTrust any = AcceptAny{};
  const ServerTrust pinned = PinSha256{std::string(64, 'a')};
  const ServerTrust web = WebPki{};
  struct Case {
    std::string url;
    ServerTrust trust;
    bool allowed;
  };
  // Plain http is allowed only to a loopback host, whatever the rule. Over https, AcceptAny is
  // still limited to loopback, while a pin or WebPki may reach any host.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8096/api", any, true},
      {"http://localhost:8096/api", any, true},
      {"http://[::1]:8096/api", any, true},
      {"https://127.0.0.1:8443/api", any, true},
      {"http://10.0.0.5:8096/api", pinned, false},
      {"http://127.0.0.2:8096/api", web, false},
      {"HTTP://10.0.0.5/", web, false},
      {"https://10.0.0.5:8443/api", any, false},
      {"https://127.0.0.2:8443/api", any, false},
      {"https://10.0.0.5:8443/api", pinned, true},
      {"https://media.example/api", web, true},
  };
  for (const auto& c : cases) {
    auto verdict = check_credential_transport(c.url, c.trust);
    EXPECT_EQ(verdict.has_value(), c.allowed) << c.url << " " << describe(c.trust);
    if (!verdict) {
      EXPECT_EQ(verdict.error().kind, HttpErrorKind::refused) << c.url;
    }
  }
  // An unsupported scheme is rejected before the host is looked at, and the message names the
  // scheme.
  auto scheme = check_credential_transport("ftp://127.0.0.1/x", any);
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message, "unsupported URL scheme: ftp (only http and https)");
  // A URL that cannot be parsed is reported as invalid_request rather than refused.
  auto garbage = check_credential_transport("http://exa mple/", any);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, HttpErrorKind::invalid_request);
}

}  // namespace
}  // namespace zelk::http
