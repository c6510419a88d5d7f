/*
 * Tests LoopbackHttpServer, serve_bytes and the loopback HTTP client against each other over real
 * sockets. Each test starts a server on a loopback address and registers handlers with route or
 * route_prefix. It then sends requests through fetch or a persistent LoopbackHttpClient, and
 * checks both the replies and the server's own record of requests. The cases cover address
 * restrictions, route precedence, keep-alive, HEAD, byte ranges, chunked bodies, handler
 * exceptions, injected faults, delays and prompt shutdown, and TLS trust by pinned fingerprint or
 * by CA.
 */
#include "zelk/testing/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zelk/testing/http_client.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

// A failed start records a non-fatal failure with the error and returns null, so callers ASSERT on
// the pointer.
std::unique_ptr<LoopbackHttpServer> start_server(HttpServerOptions options = {}) {
  auto server = LoopbackHttpServer::start(std::move(options));
  EXPECT_TRUE(server) << server.error();
  return server ? std::move(*server) : nullptr;
}

TEST(LoopbackHttpServer, RefusesAddressesOffLoopback) {
  // Each of these must be refused: wildcard binds, private addresses, the IPv4-mapped form of
  // loopback, a hostname needing resolution, and the empty string.
  for (const char* address : {"0.0.0.0", "192.168.1.10", "10.0.0.1", "::", "::ffff:127.0.0.1", "localhost", ""}) {
    HttpServerOptions options;
    options.address = address;
    auto server = LoopbackHttpServer::start(options);
    EXPECT_FALSE(server) << address;
  }
}

TEST(LoopbackHttpServer, ServesOnEachLoopbackAddress) {
  for (const char* address : {"127.0.0.1", "127.0.0.2", "::1"}) {
    HttpServerOptions options;
    options.address = address;
    auto server = start_server(options);
    ASSERT_TRUE(server);
    // The host is reported exactly as configured, and a nonzero port shows that the port actually
    // bound is reported.
    EXPECT_EQ(server->host(), address);
    EXPECT_NE(server->port(), 0);
    server->route("GET", "/ping", [](const HttpRequest&) { return HttpResponse::text(200, "pong"); });
    auto response = fetch(server->url() + "/ping");
    ASSERT_TRUE(response) << address << ": " << response.error();
    EXPECT_EQ(response->body, "pong");
  }
}

TEST(LoopbackHttpServer, RoutesAndRecordsEveryRequest) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // Builds a handler that answers with its tag and the request path, so the body shows which route
  // matched.
  auto reply = [](std::string tag) {
    return [tag](const HttpRequest& r) { return HttpResponse::text(200, tag + " " + std::string(r.path())); };
  };
  // Exact and prefix routes share the /items path; the cases below show that the exact route wins
  // for /items itself, the longer prefix beats the shorter, and "*" matches any method.
  server->route("GET", "/items", reply("exact"));
  server->route_prefix("GET", "/items", reply("short"));
  server->route_prefix("GET", "/items/special", reply("long"));
  server->route("*", "/any", reply("any"));
  // The handler echoes the body and reads the header in lowercase although it was sent as
  // Content-Type, which relies on case-insensitive header lookup.
  server->route("POST", "/items", [](const HttpRequest& r) {
    return HttpResponse::json({{"got", r.body}, {"type", r.header("content-type").value_or("")}}, 201);
  });

  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  };
  // The query is ignored for matching, so /items?page=2 still takes the exact route. PUT /items
  // finds no route even though GET and POST exist for that path, and a 404 body names the method
  // and target.
  const std::vector<Case> cases = {
      {"GET", "/items", 200, "exact /items"},
      {"GET", "/items?page=2", 200, "exact /items"},
      {"GET", "/items/7", 200, "short /items/7"},
      {"GET", "/items/special/1", 200, "long /items/special/1"},
      {"DELETE", "/any", 200, "any /any"},
      {"PUT", "/items", 404, "no route for PUT /items"},
      {"GET", "/missing", 404, "no route for GET /missing"},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.target = c.target;
    auto response = fetch(server->url() + c.target, request);
    ASSERT_TRUE(response) << c.target << ": " << response.error();
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response->body, c.body) << c.method << " " << c.target;
  }

  HttpRequest post;
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}, {"X-Token", "abc"}};
  post.body = R"({"a":1})";
  auto created = fetch(server->url() + "/items?x=1", post);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(nlohmann::ordered_json::parse(created->body),
            nlohmann::ordered_json({{"got", R"({"a":1})"}, {"type", "application/json"}}));

  auto recorded = server->requests();
  // Every request is recorded in arrival order, including the ones answered with 404, so there are
  // seven cases plus the POST.
  ASSERT_EQ(recorded.size(), cases.size() + 1);
  EXPECT_EQ(recorded[0].method, "GET");
  EXPECT_EQ(recorded[5].method, "PUT");  // unrouted requests are recorded too
  const auto& last = recorded.back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.target, "/items?x=1");
  // The recorded target keeps the query, while path() and query() split it at the question mark.
  EXPECT_EQ(last.path(), "/items");
  EXPECT_EQ(last.query(), "x=1");
  EXPECT_EQ(last.header("x-token"), "abc");
  EXPECT_EQ(last.body, R"({"a":1})");

  server->clear_requests();
  EXPECT_TRUE(server->requests().empty());
}

TEST(LoopbackHttpServer, LaterRouteReplacesEarlierOne) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->route("GET", "/v", [](const HttpRequest&) { return HttpResponse::text(200, "one"); });
  // A second registration for the same method and path replaces the first.
  server->route("GET", "/v", [](const HttpRequest&) { return HttpResponse::text(200, "two"); });
  auto response = fetch(server->url() + "/v");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "two");
}

TEST(LoopbackHttpServer, KeepsConnectionsAliveUntilAskedToClose) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->route("GET", "/", [](const HttpRequest&) { return HttpResponse::text(200, "hi"); });
  // One persistent connection, reused by the three sends below.
  auto client = LoopbackHttpClient::connect(server->url());
  ASSERT_TRUE(client) << client.error();
  for (int i = 0; i < 3; ++i) {
    auto response = (*client)->send({});
    ASSERT_TRUE(response) << response.error();
    EXPECT_TRUE((*client)->is_open());
  }
  HttpRequest closing;
  closing.headers = {{"Connection", "close"}};
  // A Connection: close request is still answered, after which the connection ends and the client
  // reports it closed.
  ASSERT_TRUE((*client)->send(closing));
  EXPECT_FALSE((*client)->is_open());

  auto again = fetch(server->url() + "/");
  ASSERT_TRUE(again);
  auto recorded = server->requests();
  // Five requests in all: the three keep-alive sends and the closing one share a connection id,
  // and the later fetch arrives on a new connection.
  ASSERT_EQ(recorded.size(), 5u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(recorded[i].connection, recorded[0].connection);
  EXPECT_NE(recorded[4].connection, recorded[0].connection);
}

TEST(LoopbackHttpServer, HeadAnswersFromTheGetRouteWithoutBody) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // HEAD is served by the GET route: Content-Length still gives the full 10 bytes but no body is
  // sent, and the request is recorded as HEAD.
  server->route("GET", "/file", [](const HttpRequest& r) { return serve_bytes(r, "0123456789"); });
  HttpRequest head;
  head.method = "HEAD";
  auto response = fetch(server->url() + "/file", head);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("Content-Length"), "10");
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(server->requests().at(0).method, "HEAD");
}

TEST(ServeBytes, HonoursSingleByteRanges) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const std::string data = "0123456789";
  server->route("GET", "/media", [&](const HttpRequest& r) { return serve_bytes(r, data, "video/mp4"); });

  struct Case {
    std::string range;  // empty: no Range header
    unsigned status;
    std::string body;
    std::string content_range;  // empty: none expected
  };
  const std::vector<Case> cases = {
      {"", 200, data, ""},
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=4-", 206, "456789", "bytes 4-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, data, "bytes 0-9/10"},
      {"bytes=9-9", 206, "9", "bytes 9-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=5-2", 200, data, ""},
      {"bytes=0-1,4-5", 200, data, ""},
      {"items=0-1", 200, data, ""},
      {"bytes=x-", 200, data, ""},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    if (!c.range.empty()) request.headers = {{"Range", c.range}};
    auto response = fetch(server->url() + "/media", request);
    ASSERT_TRUE(response) << c.range << ": " << response.error();
    EXPECT_EQ(response->status, c.status) << c.range;
    EXPECT_EQ(response->body, c.body) << c.range;
    EXPECT_EQ(response->header("Content-Range").value_or(""), c.content_range) << c.range;
    // Accept-Ranges is expected on every reply including 416, while Content-Type is checked only
    // on replies that carry data.
    EXPECT_EQ(response->header("Accept-Ranges"), "bytes") << c.range;
    if (c.status != 416) {
      EXPECT_EQ(response->header("Content-Type"), "video/mp4") << c.range;
    }
  }
}

TEST(LoopbackHttpServer, StreamsChunkedBodies) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->route("GET", "/stream", [](const HttpRequest&) {
    HttpResponse r;
    // The empty chunk in the middle must not end the stream, because a zero-length chunk is the
    // chunked-encoding terminator and the expected body includes the parts after it.
    r.chunks = {"first ", "", "second ", "third"};
    r.chunk_interval = 10ms;
    return r;
  });
  auto response = fetch(server->url() + "/stream");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(response->body, "first second third");
}

TEST(LoopbackHttpServer, HandlerExceptionBecomes500) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // The exception message becomes the body of a 500 reply.
  server->route("GET", "/boom", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("kaput"); });
  auto response = fetch(server->url() + "/boom");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->body, "kaput");
}

TEST(LoopbackHttpServer, FaultsBreakTheExchange) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->route("GET", "/drop", [](const HttpRequest&) {
    HttpResponse r;
    r.fault = HttpFault::close_without_reply;
    return r;
  });
  server->route("GET", "/half", [](const HttpRequest&) {
    // Sends part of a 1000-byte body before closing, so the client sees a truncated reply and
    // fails.
    HttpResponse r = HttpResponse::text(200, std::string(1000, 'x'));
    r.fault = HttpFault::close_mid_body;
    return r;
  });
  for (const char* path : {"/drop", "/half"}) {
    auto response = fetch(server->url() + path);
    EXPECT_FALSE(response) << path;
  }
  // Both requests are still recorded even though neither got a complete reply.
  EXPECT_TRUE(server->wait_for_requests(2, 1s));
}

TEST(LoopbackHttpServer, DelayOutlastsAClientTimeoutAndStopIsPrompt) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->route("GET", "/slow", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::text(200, "late");
    r.delay = 150ms;
    return r;
  });
  server->route("GET", "/never", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::text(200, "never");
    // Ten minutes far exceeds the test, so only shutdown can end this reply.
    r.delay = 10min;
    return r;
  });
  HttpClientOptions impatient;
  impatient.timeout = 50ms;
  // The 150 ms delay outlasts the 50 ms timeout, while the default options wait long enough.
  EXPECT_FALSE(fetch(server->url() + "/slow", {}, impatient));
  auto patient = fetch(server->url() + "/slow");
  ASSERT_TRUE(patient) << patient.error();
  EXPECT_EQ(patient->body, "late");

  // A reply parked on a long delay must not hold up the destructor.
  std::atomic<bool> finished = false;
  // The blocking fetch runs on its own thread, whatever its result, so the main thread can destroy
  // the server meanwhile.
  std::thread waiter([&] {
    (void)fetch(server->url() + "/never");
    finished = true;
  });
  // Waits until the server has seen the request, so the reset lands while the reply is parked in
  // its delay.
  ASSERT_TRUE(server->wait_for_request([](const HttpRequest& r) { return r.path() == "/never"; }, 5s));
  const auto before = std::chrono::steady_clock::now();
  // Destruction must finish within five seconds and release the blocked client, otherwise join
  // would hang.
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  waiter.join();
  EXPECT_TRUE(finished);
}

TEST(LoopbackHttpServer, WaitForRequestTimesOut) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->wait_for_request([](const HttpRequest&) { return true; }, 100ms));
  // A wait that finds nothing returns false only after the full timeout has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
}

class TlsServer : public ::testing::Test {
 protected:
  std::unique_ptr<LoopbackHttpServer> start_tls(const TestCertificate& cert) {
    HttpServerOptions options;
    options.address = "127.0.0.2";
    options.tls = cert;
    auto server = start_server(options);
    if (server)
      server->route("GET", "/secure", [](const HttpRequest&) { return HttpResponse::text(200, "secret"); });
    return server;
  }
};

TEST_F(TlsServer, ReachableWithThePinnedFingerprintOnly) {
  auto cert = TestCertificate::self_signed();
  ASSERT_TRUE(cert) << cert.error();
  auto server = start_tls(*cert);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->url(), "https://127.0.0.2:" + std::to_string(server->port()));

  HttpClientOptions pinned;
  pinned.pin_sha256 = cert->fingerprint_sha256();
  auto response = fetch(server->url() + "/secure", {}, pinned);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "secret");

  auto other = TestCertificate::self_signed();
  ASSERT_TRUE(other);
  HttpClientOptions wrong;
  wrong.pin_sha256 = other->fingerprint_sha256();
  auto refused = fetch(server->url() + "/secure", {}, wrong);
  ASSERT_FALSE(refused);
  // A pin for a different certificate is refused with an error that mentions the pin mismatch.
  EXPECT_NE(refused.error().find("pin mismatch"), std::string::npos) << refused.error();

  // Plain HTTP against the TLS port gets no answer.
  EXPECT_FALSE(fetch("http://127.0.0.2:" + std::to_string(server->port()) + "/secure"));
}

TEST_F(TlsServer, ChainVerifiesAgainstItsAuthorityOnly) {
  auto ca = TestCertificate::authority();
  ASSERT_TRUE(ca) << ca.error();
  auto leaf = ca->issue();
  ASSERT_TRUE(leaf) << leaf.error();
  auto server = start_tls(*leaf);
  ASSERT_TRUE(server);

  HttpClientOptions trusting;
  // Trust comes from the issuing CA rather than a pin, so the leaf's chain must verify against it.
  trusting.ca_pem = ca->cert_pem();
  auto response = fetch(server->url() + "/secure", {}, trusting);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "secret");

  auto stranger = TestCertificate::authority("stranger");
  ASSERT_TRUE(stranger);
  HttpClientOptions distrusting;
  distrusting.ca_pem = stranger->cert_pem();
  // An unrelated authority cannot verify the leaf, so the fetch fails.
  EXPECT_FALSE(fetch(server->url() + "/secure", {}, distrusting));
}

TEST(LoopbackHttpClient, RefusesTargetsOffLoopback) {
  // The client rejects non-loopback hosts, hostnames, non-HTTP schemes and unparsable text before
  // connecting.
  for (const char* url : {"http://10.1.2.3:80/", "http://example.com/", "ftp://127.0.0.1/", "not a url"}) {
    auto response = fetch(url);
    EXPECT_FALSE(response) << url;
  }
}

}  // namespace
}  // namespace zelk::testing
