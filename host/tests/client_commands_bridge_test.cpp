// The server connection commands through the real program over the stdio
// bridge, against the fake media server on loopback (HTTPS on 127.0.0.2 with
// a certificate the test makes).

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/plugin_fixtures.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/fake_media_server.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using zelk::testing::FakeMediaServer;
using zelk::testing::FakeMediaServerOptions;

// Starts the fake media server with TLS on 127.0.0.2. A start failure is recorded and gives
// nullptr, so callers ASSERT on the result.
std::unique_ptr<FakeMediaServer> tls_server() {
  FakeMediaServerOptions options;
  options.address = "127.0.0.2";
  options.tls = true;
  auto started = FakeMediaServer::start(std::move(options));
  EXPECT_TRUE(started) << started.error();
  return started ? std::move(*started) : nullptr;
}

class ClientCommandsBridge : public ::testing::Test {
 protected:
  // dirs_ is optional so it can be built inside SetUp with value(); each test gets a fresh program
  // with empty state.
  void SetUp() override {
    dirs_.emplace(testing::TempXdgDirs::create().value());
    test::start_until_ready(test::bridge_options(*dirs_), zelk_);
    ASSERT_TRUE(zelk_);
  }
  // The reply's "ok" value, or its "err" text as a string value marked by `failed`.
  ordered_json call(std::string_view cmd, ordered_json args, bool* failed = nullptr) {
    // A transport failure gives null. Otherwise failed, when given, is set from the presence of
    // err, so callers can tell an error string from a string result.
    auto reply = zelk_->request(cmd, std::move(args), 20s);
    EXPECT_TRUE(reply) << reply.error() << "\n" << zelk_->stderr_text();
    if (!reply) return nullptr;
    if (failed) *failed = reply->contains("err");
    return reply->contains("ok") ? (*reply)["ok"] : (*reply)["err"];
  }

  std::optional<testing::TempXdgDirs> dirs_;
  std::unique_ptr<testing::BridgeProcess> zelk_;
};

TEST_F(ClientCommandsBridge, SessionFollowsSelectAndDisconnect) {
  // The disconnected state is status plus an explicit null selected.
  const ordered_json disconnected = {{"status", "disconnected"}, {"selected", nullptr}};
  EXPECT_EQ(call("get_session", ordered_json::object()), disconnected);
  // Disconnecting with no session is not an error; it replies null.
  EXPECT_EQ(call("disconnect_server", ordered_json::object()), nullptr);
  EXPECT_EQ(call("list_servers", ordered_json::object()), ordered_json::array());

  auto server = FakeMediaServer::start().value();
  bool failed = false;
  auto selected = call("select_server", {{"host", "127.0.0.1"}, {"port", server->port()}, {"token", "ignored"}}, &failed);
  ASSERT_FALSE(failed) << selected;
  EXPECT_EQ(selected["id"], FakeMediaServer::kServerId);
  EXPECT_EQ(selected["tls"], false);
  // Loopback takes the fallback: no token sent.
  EXPECT_EQ(server->requests_to("GET", "/api/info").back().header("Authorization"), std::nullopt);

  auto session = call("get_session", ordered_json::object());
  EXPECT_EQ(session["status"], "connected");
  EXPECT_EQ(session["selected"], selected);

  EXPECT_EQ(call("disconnect_server", ordered_json::object()), nullptr);
  EXPECT_EQ(call("get_session", ordered_json::object()), disconnected);
}

// A server reporting serverApiProtocol 4 is refused; the message cites the client's 5 against the
// server's 4.
TEST_F(ClientCommandsBridge, ATooOldServerIsRefusedByCode) {
  auto server = tls_server();
  ASSERT_TRUE(server);
  server->answer_json("GET", "/api/info",
                      R"({"id":"old","name":"Old","version":"0.1","serverApiProtocol":4,"playbackProtocol":5})");
  bool failed = false;
  auto refused = call("select_server", {{"host", "127.0.0.2"}, {"port", server->port()}, {"useTls", true}}, &failed);
  ASSERT_TRUE(failed);
  // With useTls the error is a string holding a JSON object with code and message, compared as
  // text.
  EXPECT_EQ(refused, R"({"code":"server-too-old","message":"Server is too old for this client (client 5, server 4). )"
                     R"(Update Zelk on the host machine."})");

  // Without options the fallback's combined text hides the code.
  auto combined = call("select_server", {{"host", "127.0.0.2"}, {"port", server->port()}}, &failed);
  ASSERT_TRUE(failed);
  // Without useTls the select takes the fallback path, whose 'Connection failed' text does not
  // carry the code.
  EXPECT_TRUE(combined.get<std::string>().starts_with("Connection failed: HTTP failed (")) << combined;
  // A refused select leaves no session behind.
  EXPECT_EQ(call("get_session", ordered_json::object())["status"], "disconnected");
}

TEST_F(ClientCommandsBridge, PairingAnswersTheInfoWithThePinAndTokenLast) {
  auto server = tls_server();
  ASSERT_TRUE(server);
  bool failed = false;
  // Pairing sends only the code; the reply carries the server's certificate hash and the token.
  auto paired = call("pair_server", {{"host", "127.0.0.2"}, {"port", server->port()}, {"code", "123456"}}, &failed);
  ASSERT_FALSE(failed) << paired;
  EXPECT_EQ(paired["certSha256"], server->cert_sha256());
  // back() and the key of the last element show that token is the final key, an order only
  // ordered_json preserves.
  EXPECT_EQ(paired.back(), FakeMediaServer::kPairingToken);
  EXPECT_EQ(std::prev(paired.end()).key(), "token");
  const auto pair_request = server->requests_to("POST", "/api/pair/complete").at(0);
  EXPECT_EQ(pair_request.body, R"({"code":"123456","deviceName":"Zelk"})");
  // The pairing request itself goes out without Authorization.
  EXPECT_EQ(pair_request.header("Authorization"), std::nullopt);
  // The real connection carries the token over the pinned TLS.
  EXPECT_EQ(server->requests_to("GET", "/api/info").back().header("Authorization"),
            "Bearer " + std::string(FakeMediaServer::kPairingToken));
  // A successful pairing also leaves the session connected.
  EXPECT_EQ(call("get_session", ordered_json::object())["status"], "connected");

  struct Case {
    const char* name;
    unsigned status;
    const char* body;
    const char* error;
  };
  // A 401 with an error body and a 200 lacking the pin both surface as 'Pairing failed:' with a
  // short reason, not the server's body.
  const Case cases[] = {
      {"rejected code", 401, R"({"error":"bad code"})", "Pairing failed: pairing rejected"},
      {"reply without pin", 200, R"({"token":"t"})", "Pairing failed: pairing response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh TLS server so its pair/complete answer can be scripted without
    // touching the first server.
    auto other = tls_server();
    ASSERT_TRUE(other);
    other->answer_json("POST", "/api/pair/complete", c.body, c.status);
    auto refused = call("pair_server", {{"host", "127.0.0.2"}, {"port", other->port()}, {"code", "0"},
                                        {"deviceName", "Den TV"}}, &failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(refused, c.error);
    // A deviceName in the args replaces the default Zelk seen in the first pairing.
    EXPECT_EQ(other->requests_to("POST", "/api/pair/complete").at(0).body, R"({"code":"0","deviceName":"Den TV"})");
    // The earlier session stays.
    EXPECT_EQ(call("get_session", ordered_json::object())["selected"]["id"], FakeMediaServer::kServerId);
  }
}

TEST_F(ClientCommandsBridge, EveryServerCommandNeedsAConnection) {
  // Each server command, list_media with and without a library included, must fail with the same
  // text, since SetUp's fresh program has no session.
  const std::pair<const char*, ordered_json> commands[] = {
      {"list_libraries", ordered_json::object()},
      {"list_media", ordered_json::object()},
      {"list_media", {{"libraryId", "lib-1"}}},
      {"search_media", {{"query", "x"}}},
      {"get_stream_url", {{"mediaId", "abc"}}},
  };
  for (const auto& [cmd, args] : commands) {
    SCOPED_TRACE(cmd);
    bool failed = false;
    EXPECT_EQ(call(cmd, args, &failed), "Not connected to a server");
    EXPECT_TRUE(failed);
  }
}

// With a token and certSha256 both given to a TLS server, every browsing request must carry the
// Bearer token.
TEST_F(ClientCommandsBridge, BrowsingSendsItsPathsWithTheTokenOverPinnedTls) {
  auto server = tls_server();
  ASSERT_TRUE(server);
  bool failed = false;
  auto selected = call("select_server", {{"host", "127.0.0.2"}, {"port", server->port()}, {"token", "tok-9"},
                                         {"certSha256", server->cert_sha256()}}, &failed);
  ASSERT_FALSE(failed) << selected;
  // Clearing after select leaves only the browsing requests to check.
  server->clear_requests();

  auto libraries = call("list_libraries", ordered_json::object(), &failed);
  ASSERT_FALSE(failed) << libraries;
  EXPECT_EQ(libraries.dump(),
            R"([{"id":"lib-1","name":"Films","path":"/media/films","item_count":1,"last_scanned":1700000000}])");
  // A null libraryId lists all media through /api/media rather than a library path.
  EXPECT_TRUE(call("list_media", {{"libraryId", nullptr}}, &failed).is_array());
  ASSERT_FALSE(failed);
  auto in_library = call("list_media", {{"libraryId", "lib 1/x"}}, &failed);
  ASSERT_FALSE(failed) << in_library;
  ASSERT_TRUE(in_library.is_array());
  // The query holds a space, a slash and é as UTF-8 bytes C3 A9; the expected targets show each
  // percent-encoded, so 'lib 1/x' becomes lib%201%2Fx.
  auto found = call("search_media", {{"query", "a b/c\xC3\xA9"}}, &failed);
  ASSERT_FALSE(failed) << found;

  std::vector<std::string> targets;
  for (const auto& request : server->requests()) {
    targets.push_back(request.target);
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-9") << request.target;
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/libraries", "/api/media", "/api/libraries/lib%201%2Fx/media",
                                               "/api/search/media?q=a%20b%2Fc%C3%A9"}));

  auto stream = call("get_stream_url", {{"mediaId", "abc"}}, &failed);
  // The stream URL is the server base plus /api/dash/<id>/manifest.mpd.
  EXPECT_EQ(stream, (ordered_json{{"url", server->base_url() + "/api/dash/abc/manifest.mpd"}}));
  // Still four requests: get_stream_url built its URL without contacting the server.
  EXPECT_EQ(server->requests().size(), 4u);  // built without a request
}

TEST_F(ClientCommandsBridge, AnErrorStatusWithARecordBodyPassesAndAnUnreadableBodyFails) {
  auto server = FakeMediaServer::start().value();
  bool failed = false;
  ASSERT_FALSE(call("select_server", {{"host", "127.0.0.1"}, {"port", server->port()}}, &failed).is_null());
  ASSERT_FALSE(failed);
  // A 500 whose body parses as a library list still succeeds, and the missing last_scanned comes
  // back as null.
  server->answer_json("GET", "/api/libraries", R"([{"id":"l","name":"N","path":"/p","item_count":0}])", 500);
  EXPECT_EQ(call("list_libraries", ordered_json::object(), &failed).dump(),
            R"([{"id":"l","name":"N","path":"/p","item_count":0,"last_scanned":null}])");
  EXPECT_FALSE(failed);
  // A 200 with an unparsable body fails, so the body, not the status, decides the outcome.
  server->answer_json("GET", "/api/libraries", "<html>", 200);
  EXPECT_EQ(call("list_libraries", ordered_json::object(), &failed), "Failed to get libraries: Failed to parse libraries");
  EXPECT_TRUE(failed);
  // An object where a list of results is expected also fails to parse.
  server->answer_json("GET", "/api/search/media", "{}", 200);
  EXPECT_EQ(call("search_media", {{"query", "x"}}, &failed), "Search failed: Failed to parse search results");

  // The defaults of a fresh state; set_prefs with null replies null and leaves them unchanged.
  const ordered_json prefs = {{"saved_servers", ordered_json::array()}, {"default_quality", "auto"},
                              {"enable_downloads", true}, {"max_download_storage_mb", 10240}};
  EXPECT_EQ(call("get_prefs", ordered_json::object()), prefs);
  EXPECT_EQ(call("set_prefs", {{"prefs", nullptr}}, &failed), nullptr);
  EXPECT_FALSE(failed);
  EXPECT_EQ(call("get_prefs", ordered_json::object()), prefs);
}

TEST_F(ClientCommandsBridge, WebTrustFetchGoesOnlyToThePinnedOrigin) {
  auto server = tls_server();
  ASSERT_TRUE(server);
  // Two Set-Cookie headers on one reply check that repeated headers come back as separate pairs.
  zelk::testing::HttpResponse cookies = zelk::testing::HttpResponse::text(201, "abc", "text/plain");
  cookies.with_header("Set-Cookie", "a=1").with_header("Set-Cookie", "b=2");
  server->answer("PATCH", "/api/thing", cookies);
  const auto fetch = [&](std::string url, std::string method, ordered_json headers, bool* failed) {
    return call("web_trust_fetch", {{"url", std::move(url)}, {"method", std::move(method)}, {"headers", headers}}, failed);
  };
  bool failed = false;
  const auto target = server->base_url() + "/api/thing";
  // Before any trust is set, a fetch to the TLS server is refused with 403.
  EXPECT_EQ(fetch(target, "PATCH", ordered_json::object(), &failed), "403 Forbidden: refusing TLS with no pinned certificate");

  // The origin is set with a trailing slash and still matches targets under base_url.
  ASSERT_EQ(call("set_web_server_trust", {{"origin", server->base_url() + "/"}, {"certSha256", server->cert_sha256()},
                                          {"token", "web-tok"}}),
            nullptr);
  // Caller headers are forwarded, as X-Page shows below, alongside the stored token.
  auto answer = fetch(target, "PATCH", {{"Content-Length", "9"}, {"X-Page", "1"}}, &failed);
  ASSERT_FALSE(failed) << answer;
  EXPECT_EQ(answer["status"], 201);
  // bodyBase64 is the base64 of the body abc.
  EXPECT_EQ(answer["bodyBase64"], "YWJj");
  std::vector<std::string> cookie_values;
  // Headers come back as [name, value] pairs with lowercase names; transfer-encoding must not
  // appear, and both cookies survive.
  for (const auto& pair : answer["headers"]) {
    EXPECT_NE(pair[0], "transfer-encoding");
    if (pair[0] == "set-cookie") cookie_values.push_back(pair[1]);
  }
  EXPECT_EQ(cookie_values, (std::vector<std::string>{"a=1", "b=2"}));
  const auto sent = server->requests_to("PATCH", "/api/thing").at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer web-tok");
  EXPECT_EQ(sent.header("X-Page"), "1");

  (void)fetch(target, "PATCH", {{"authorization", "Basic cGFnZQ=="}}, &failed);
  // A caller's own authorization header, sent in lowercase, replaces the stored token.
  EXPECT_EQ(server->requests_to("PATCH", "/api/thing").at(1).header("Authorization"), "Basic cGFnZQ==");

  // A relative path is refused with 400, and an absolute URL to another port with 403.
  EXPECT_EQ(fetch("/api/info", "GET", ordered_json::object(), &failed), "400 Bad Request: zelk-pin target is not a url");
  EXPECT_EQ(fetch("https://127.0.0.2:1/api/info", "GET", ordered_json::object(), &failed),
            "403 Forbidden: zelk-pin target is not the connected server");

  // A trusted origin with a wrong pin is refused at the handshake.
  ASSERT_EQ(call("set_web_server_trust", {{"origin", server->base_url()}, {"certSha256", std::string(64, 'e')}}), nullptr);
  auto refused = fetch(target, "PATCH", ordered_json::object(), &failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(refused, "502 Bad Gateway: TLS handshake failed: server trust cert pin mismatch");
}

TEST_F(ClientCommandsBridge, ProbeAnswersFalseForARefusedAndASilentPeer) {
  namespace asio = boost::asio;
  asio::io_context io;
  // A listener whose accept queue is full: the kernel leaves further handshakes unanswered.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  // A backlog of 0 plus four connects that are never accepted fill the accept queue, so the
  // probe's connection attempt gets no reply.
  silent.listen(0);
  const auto port = silent.local_endpoint().port();
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
  for (int i = 0; i < 4; ++i) {
    auto socket = std::make_unique<asio::ip::tcp::socket>(io);
    // Started, never awaited: the handshake is left to the kernel.
    socket->async_connect({asio::ip::make_address("127.0.0.1"), port}, [](boost::system::error_code) {});
    fillers.push_back(std::move(socket));
  }
  const auto started = std::chrono::steady_clock::now();
  // The silent peer must give false only after a wait of at least 1400 ms, showing the probe
  // waited rather than failing at once.
  auto silent_answer = call("probe_server", {{"host", "127.0.0.1"}, {"port", port}});
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(silent_answer, false);
  EXPECT_GE(waited, 1400ms);

  // The acceptor opens, binds and listens; closing it frees the port with nothing listening, so
  // the probe is refused and answers false.
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto closed_port = closed.local_endpoint().port();
  closed.close();
  EXPECT_EQ(call("probe_server", {{"host", "127.0.0.1"}, {"port", closed_port}}), false);
}

}  // namespace
}  // namespace zelk::host
