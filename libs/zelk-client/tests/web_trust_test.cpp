// Web trust: the trusted-server record, the pinned-client cache, the target of
// a `zelk-pin` request and the scheme's fixed answers.

#include "zelk/client/web_trust.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/log_lines.hpp"
#include "zelk/testing/fake_media_server.hpp"

namespace zelk::client {
namespace {

using zelk::testing::FakeMediaServer;
using zelk::testing::FakeMediaServerOptions;

// A 64-character pin used throughout; other pins are built from 64 copies of one letter so that
// they differ from it.
constexpr const char* kPin = "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12";
// The token kept with a TLS record; the log checks below search for it to show it never reaches a
// log line.
constexpr const char* kToken = "web-s3cret-token";

TEST(WebTrustRecord, StoreClearAndReplace) {
  testing::LogLines logs;
  WebTrust trust;
  // A fresh WebTrust holds no record until the first store.
  EXPECT_EQ(trust.web_server_trust(), std::nullopt);

  trust.store_web_server_trust("https://den.local:8443///", kPin, kToken);
  EXPECT_EQ(trust.web_server_trust(), (WebServerTrust{"https://den.local:8443", kPin, kToken}));

  trust.store_web_server_trust("https://attic.local:8443", kPin, "");
  EXPECT_EQ(trust.web_server_trust(), (WebServerTrust{"https://attic.local:8443", kPin, std::nullopt}));

  // A token never rides on a trust without TLS.
  trust.store_web_server_trust("http://127.0.0.1:8080/", kPin, kToken);
  // The token is passed but stored as nullopt because the origin is http; the log line below
  // reports authenticated=false for it.
  EXPECT_EQ(trust.web_server_trust(), (WebServerTrust{"http://127.0.0.1:8080", kPin, std::nullopt}));

  const auto lines = logs.starting_with("[web-trust]", "Zelk::client::web_trust");
  // Three stores give exactly three lines, one per store, in the order made.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "[web-trust] pin set origin=https://den.local:8443 authenticated=true");
  EXPECT_EQ(lines[1].message, "[web-trust] pin set origin=https://attic.local:8443 authenticated=false");
  EXPECT_EQ(lines[2].message, "[web-trust] pin set origin=http://127.0.0.1:8080 authenticated=false");

  // Cleared so that the count below sees only the next three stores.
  logs.clear();
  trust.store_web_server_trust("https://den.local", "", kToken);  // an empty pin clears
  EXPECT_EQ(trust.web_server_trust(), std::nullopt);
  trust.store_web_server_trust("https://den.local", kPin, kToken);
  trust.store_web_server_trust(std::nullopt, kPin, kToken);  // so does a missing origin
  EXPECT_EQ(trust.web_server_trust(), std::nullopt);
  // Of the three stores since the clear, only the one at 48 sets a pin; the two that clear the
  // record write no "[web-trust]" line.
  EXPECT_EQ(logs.starting_with("[web-trust]", "Zelk::client::web_trust").size(), 1u);
  // Every captured line, whatever its prefix, must contain neither the token text nor the pin
  // text.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find(kToken), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(kPin), std::string::npos) << line.message;
  }
}

// The cache is keyed by pin and holds one client: the same pin returns the same pointer, and
// another pin replaces it. Storing a record discards the cached client even when the pin is
// unchanged.
TEST(WebTrustRecord, PinnedClientIsReusedForItsPinAndRebuiltAfterAStore) {
  WebTrust trust;
  auto first = trust.pinned_client_for_origin(kPin).value();
  EXPECT_EQ(trust.pinned_client_for_origin(kPin).value(), first);
  // The client trusts exactly this SHA-256 pin, with a 5000 ms connect limit and a 30000 ms total
  // limit.
  EXPECT_EQ(first->trust(), http::ServerTrust(http::PinSha256{kPin}));
  EXPECT_EQ(first->timings().connect, std::chrono::milliseconds(5000));
  EXPECT_EQ(first->timings().total, std::chrono::milliseconds(30000));

  auto other = trust.pinned_client_for_origin(std::string(64, 'c')).value();
  EXPECT_NE(other, first);
  // Asking for the 'c' pin evicted kPin's client, so asking for kPin again builds a new one.
  EXPECT_NE(trust.pinned_client_for_origin(kPin).value(), first);  // the cache holds one pin

  auto cached = trust.pinned_client_for_origin(kPin).value();
  // Same pin and no token, yet the next lookup still builds a fresh client.
  trust.store_web_server_trust("https://den.local", kPin, std::nullopt);
  EXPECT_NE(trust.pinned_client_for_origin(kPin).value(), cached);
}

// The pin is enforced against a TLS fake server on two loopback addresses. A pin of 64 'e'
// characters fails the handshake with the mismatch message; the server's own certificate hash lets
// /health answer 200.
TEST(WebTrustRecord, ThePinHoldsOnLoopbackToo) {
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(address);
    FakeMediaServerOptions options;
    options.address = address;
    options.tls = true;
    auto server = FakeMediaServer::start(std::move(options)).value();
    WebTrust trust;
    http::HttpRequest request;
    request.url = server->base_url() + "/health";

    auto wrong = trust.pinned_client_for_origin(std::string(64, 'e')).value()->send(request);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "TLS handshake failed: server trust cert pin mismatch");

    auto right = trust.pinned_client_for_origin(server->cert_sha256()).value()->send(request);
    ASSERT_TRUE(right) << right.error().message;
    EXPECT_EQ(right->status, 200u);
  }
}

// An escape that is cut short or not hex ("%4", "%zz", a trailing "%") stays as written, while a
// valid escape right after it still decodes ("%%41" gives "%A"). "+" becomes a space and hex may
// be lower case. Bytes that are not valid UTF-8 become U+FFFD (EF BF BD): one for a lone FF, one
// for the truncated E2 82, three for an encoded surrogate.
TEST(PinTarget, PercentDecoding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https%3A%2F%2Fden%3a8443%2Fa", "https://den:8443/a"},
      {"a+b%20c", "a b c"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"%%41", "%A"},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"bad%FFbyte", "bad\xEF\xBF\xBD" "byte"},
      {"cut%E2%82", "cut\xEF\xBF\xBD"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is no UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(PinTarget, Normalisation) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"https://den/a", "https://den/a"},
      {"http://den/a", "http://den/a"},
      {"https:/den/a", "https://den/a"},
      {"http:/den", "http://den"},
      {"http:/", "http://"},
      {"http:", std::nullopt},
      {"HTTPS://den", std::nullopt},
      {"ftp://den", std::nullopt},
      {"den.local/a", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_pin_target(in), out) << in;
}

// The first "u" query value that normalises wins: in the second case the ftp one is skipped, and
// the decoded "?b=1" stays part of the target. An empty "u" or no query falls back to the path,
// with its leading slashes dropped and the rest percent-decoded. Nothing usable in either gives
// nullopt.
TEST(PinTarget, QueryPiecesThenThePath) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"/", "u=https%3A%2F%2Fden%3A8443%2Fapi%2Finfo", "https://den:8443/api/info"},
      {"/", "x=1&u=ftp%3A%2F%2Fno&u=http%3A%2F%2Fden%2Fa%3Fb%3D1", "http://den/a?b=1"},
      {"/https:/den/from-path", "u=&v=2", "https://den/from-path"},
      {"//https%3A%2F%2Fden%2Fa+b", std::nullopt, "https://den/a b"},
      {"///", "u=nothing", std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"/den/a", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace shows the path and query joined by "?", with an empty query when there is none.
    SCOPED_TRACE(std::string(c.path) + "?" + std::string(c.query.value_or("")));
    EXPECT_EQ(parse_pin_uri_target(c.path, c.query), c.target);
  }
}

// Scheme and host are lower-cased, and path and query dropped. The port is omitted only when it is
// the scheme's default (443 for https, 80 for http), so http on 443 keeps it. IPv6 keeps its
// brackets; a relative, schemeless or hostless input gives nullopt.
TEST(PinnedRequest, OriginOfATarget) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"https://Den.Local:8443/api/info?x=1", "https://den.local:8443"},
      {"https://den.local:443/a", "https://den.local"},
      {"http://den.local:80", "http://den.local"},
      {"http://den.local:443", "http://den.local:443"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"HTTPS://127.0.0.2:9/", "https://127.0.0.2:9"},
      {"/api/info", std::nullopt},
      {"den.local:8443", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(url_origin(url), origin) << url;
}

// Host, Content-Length, Connection, Transfer-Encoding, a name with a space and a value holding CR
// LF are dropped; the rest keep their order and duplicates. The method is kept as written; an
// empty one or one with a space becomes GET. The stored token is the bearer unless the page sends
// its own Authorization (any case) or the record has none.
TEST(PinnedRequest, HeadersMethodAndToken) {
  const WebServerTrust trust{"https://den", kPin, kToken};
  const http::Headers page = {{"Host", "evil"},          {"Content-Length", "3"}, {"Connection", "close"},
                              {"Transfer-Encoding", "chunked"}, {"Accept", "a/b"},     {"Bad Name", "x"},
                              {"X-Split", "a\r\nInjected: 1"},  {"set-cookie", "1"},   {"set-cookie", "2"}};
  auto request = build_pinned_request(trust, "PATCH", "https://den/a", page, "abc");
  EXPECT_EQ(request.method, "PATCH");
  EXPECT_EQ(request.headers, (http::Headers{{"Accept", "a/b"}, {"set-cookie", "1"}, {"set-cookie", "2"}}));
  EXPECT_EQ(request.bearer_token, kToken);
  EXPECT_EQ(request.body, "abc");

  auto own = build_pinned_request(trust, "delete", "https://den/a", {{"AUTHORIZATION", "Basic x"}}, "");
  EXPECT_EQ(own.method, "delete");  // sent as written
  EXPECT_EQ(own.headers, (http::Headers{{"AUTHORIZATION", "Basic x"}}));
  EXPECT_EQ(own.bearer_token, "");  // the page's own authorization wins

  EXPECT_EQ(build_pinned_request(trust, "", "https://den", {}, "").method, "GET");
  EXPECT_EQ(build_pinned_request(trust, "GE T", "https://den", {}, "").method, "GET");
  EXPECT_EQ(build_pinned_request({"https://den", kPin, std::nullopt}, "GET", "https://den", {}, "").bearer_token, "");
}

// The preflight is a 204 with no body, allowing any origin and header and the listed methods. An
// error answer is plain text with the allow-origin header. The fetch record lists headers as
// [name,value] pairs in order with duplicates, and Base64-encodes the body ("\0\xff" gives
// "AP8=").
TEST(PinAnswers, PreflightErrorAndFetchRecord) {
  EXPECT_EQ(cors_preflight_response(),
            (PinResponse{204,
                         {{"access-control-allow-origin", "*"},
                          {"access-control-allow-methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"},
                          {"access-control-allow-headers", "*"}},
                         ""}));
  EXPECT_EQ(pin_error_response(502, "upstream failed"),
            (PinResponse{502, {{"content-type", "text/plain"}, {"access-control-allow-origin", "*"}},
                         "upstream failed"}));
  EXPECT_EQ(fetch_response_json({200, {}, ""}), R"({"status":200,"headers":[],"bodyBase64":""})");
  EXPECT_EQ(fetch_response_json({404, {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}}, std::string("\0\xff", 2)}),
            R"({"status":404,"headers":[["set-cookie","a=1"],["set-cookie","b=2"]],"bodyBase64":"AP8="})");
}

}  // namespace
}  // namespace zelk::client
