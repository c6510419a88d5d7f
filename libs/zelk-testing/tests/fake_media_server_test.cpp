/*
 * Exercises FakeMediaServer over real HTTP through fetch. Each test starts a server with
 * start_server and then either checks the built-in answers for the protocol paths or replaces them
 * with answer or answer_json. What the server received is read back with requests_to and
 * wait_for_request. Further cases run TLS on a chosen loopback address with a pinned certificate
 * fingerprint, and script dropped and delayed replies against client timeouts.
 */
#include "zelk/testing/fake_media_server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zelk/testing/http_client.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A failed start records a non-fatal failure carrying the error text and returns null, so each
// caller ASSERTs on the pointer to stop the test.
std::unique_ptr<FakeMediaServer> start_server(FakeMediaServerOptions options = {}) {
  auto server = FakeMediaServer::start(std::move(options));
  EXPECT_TRUE(server) << server.error();
  return server ? std::move(*server) : nullptr;
}

TEST(FakeMediaServer, DefaultsAnswerTheProtocolPaths) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // One case gives the method and target to send, the expected status, and a substring the body
  // must contain. An empty substring always matches, because find("") returns 0.
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string contains;
  };
  // Only the media subpath under a library is answered, so /api/libraries/lib-1/other gets 404
  // just like an unknown path.
  const std::vector<Case> cases = {
      {"GET", "/health", 200, "ok"},
      {"GET", "/api/libraries", 200, "\"item_count\":1"},
      {"GET", "/api/libraries/lib-1/media", 200, "\"streamUrl\""},
      {"GET", "/api/libraries/lib-1/other", 404, ""},
      {"GET", "/api/media", 200, "\"libraryId\":\"lib-1\""},
      {"GET", "/api/search/media?q=a%20b", 200, "Sample Film"},
      {"POST", "/api/pair/complete", 200, std::string(FakeMediaServer::kPairingToken)},
      {"GET", "/api/dash/media-1/manifest.mpd", 200, "<MPD"},
      {"GET", "/nowhere", 404, ""},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.target = c.target;
    auto response = fetch(server->base_url() + c.target, request);
    ASSERT_TRUE(response) << c.target << ": " << response.error();
    EXPECT_EQ(response->status, c.status) << c.target;
    EXPECT_NE(response->body.find(c.contains), std::string::npos) << c.target << ": " << response->body;
  }

  // Without TLS, the info document reports tls false and a null certSha256, along with the server
  // id and its actual port.
  auto info = fetch(server->base_url() + "/api/info");
  ASSERT_TRUE(info) << info.error();
  const auto json = Json::parse(info->body);
  EXPECT_EQ(json["id"], FakeMediaServer::kServerId);
  EXPECT_EQ(json["port"], server->port());
  EXPECT_EQ(json["serverApiProtocol"], 5);
  EXPECT_EQ(json["tls"], false);
  EXPECT_TRUE(json["certSha256"].is_null());
}

TEST(FakeMediaServer, ScriptedAnswerReplacesDefaultAndRequestsAreRecorded) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // Scripted answers take the place of the built-in ones for the same method and path.
  server->answer_json("GET", "/api/info", R"({"id":"x","name":"n","version":"v","serverApiProtocol":4})");
  server->answer("GET", "/health", HttpResponse::text(503, "busy"));

  HttpRequest request;
  request.headers = {{"Authorization", "Bearer secret"}};
  auto health = fetch(server->base_url() + "/health", request);
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, 503u);
  // The query string does not stop the scripted /api/info answer from matching, since matching is
  // on the path alone.
  auto info = fetch(server->base_url() + "/api/info?x=1");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(Json::parse(info->body)["serverApiProtocol"], 4);

  const auto seen = server->requests_to("GET", "/health");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(server->requests_to("GET", "/api/info").size(), 1u);  // the query is not part of the path
  // The request is already recorded, so the wait succeeds without waiting out the second.
  EXPECT_TRUE(server->wait_for_request("GET", "/api/info", 1s));
}

TEST(FakeMediaServer, TlsOnThePinnedAddressReportsItsCertificate) {
  FakeMediaServerOptions options;
  // A non-default loopback address, so base_url, ws_url and the reported host must all reflect the
  // configured one.
  options.address = "127.0.0.2";
  options.tls = true;
  auto server = start_server(std::move(options));
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->certificate());
  EXPECT_EQ(server->cert_sha256(), server->certificate()->fingerprint_sha256());
  EXPECT_EQ(server->base_url(), "https://127.0.0.2:" + std::to_string(server->port()));
  EXPECT_EQ(server->ws_url(), "wss://127.0.0.2:" + std::to_string(server->port()) + "/api/ws/events");

  // The client accepts only a certificate whose SHA-256 equals the pin, so the server's self-made
  // certificate is trusted without any CA.
  HttpClientOptions pinned;
  pinned.pin_sha256 = server->cert_sha256();
  auto info = fetch(server->base_url() + "/api/info", {}, pinned);
  ASSERT_TRUE(info) << info.error();
  const auto json = Json::parse(info->body);
  EXPECT_EQ(json["tls"], true);
  EXPECT_EQ(json["certSha256"], server->cert_sha256());
  EXPECT_EQ(json["host"], "127.0.0.2");

  HttpRequest pair;
  pair.method = "POST";
  pair.body = R"({"code":"123456","deviceName":"Zelk"})";
  auto paired = fetch(server->base_url() + "/api/pair/complete", pair, pinned);
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(Json::parse(paired->body)["certSha256"], server->cert_sha256());
  // The pairing request body is recorded exactly as sent.
  EXPECT_EQ(server->requests_to("POST", "/api/pair/complete").at(0).body, pair.body);
}

TEST(FakeMediaServer, DelayedAndDroppedAnswers) {
  auto server = start_server();
  ASSERT_TRUE(server);
  HttpResponse dropped;
  // The server closes the connection without replying, so the fetch below fails.
  dropped.fault = HttpFault::close_without_reply;
  server->answer("GET", "/api/libraries", dropped);
  HttpResponse slow = HttpResponse::text(200, "late");
  // 300 ms exceeds the 50 ms client timeout below, but a fetch with default options is expected to
  // wait long enough to receive the reply.
  slow.delay = 300ms;
  server->answer("GET", "/api/media", slow);

  EXPECT_FALSE(fetch(server->base_url() + "/api/libraries"));
  HttpClientOptions impatient;
  impatient.timeout = 50ms;
  EXPECT_FALSE(fetch(server->base_url() + "/api/media", {}, impatient));
  auto patient = fetch(server->base_url() + "/api/media");
  ASSERT_TRUE(patient) << patient.error();
  EXPECT_EQ(patient->body, "late");
}

}  // namespace
}  // namespace zelk::testing
