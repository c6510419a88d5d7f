#include "zelk/http/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <zlib.h>

#include "support/http_fixtures.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/os/runtime.hpp"

namespace zelk::http {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using zelk::testing::FakeMediaServer;
using zelk::testing::HttpFault;
namespace asio = boost::asio;
using TestResponse = zelk::testing::HttpResponse;

// Long and distinct enough that any appearance in a log line or a header shows up in a substring
// search.
constexpr std::string_view kToken = "tok-5f1c2a9e8b7d6c4a3f2e1d0c9b8a7f6e";

// `text` in the gzip format, as a server sends it with "Content-Encoding: gzip".
std::string gzip(std::string_view text) {
  z_stream z{};
  // windowBits 15 + 16 makes zlib write the gzip header and trailer instead of the zlib wrapper.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case output size, plus slack, so a single Z_FINISH call fits the
  // whole stream.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // With room for everything, one Z_FINISH call has to end the stream, and Z_STREAM_END confirms
  // that it did.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A plain server on 127.0.0.1 and an accept-any client, which most cases start from.
struct Loopback : ::testing::Test {
  void SetUp() override {
    // The second argument picks TLS; this server speaks plain HTTP.
    server = start_server("127.0.0.1", false);
    ASSERT_TRUE(server);
    client = make_client(AcceptAny{});
    ASSERT_TRUE(client);
  }
  // GET `path` answers `body` after `delay`.
  void answer_late(std::string path, std::string body, std::chrono::milliseconds delay) {
    TestResponse late = TestResponse::text(200, std::move(body));
    late.delay = delay;
    server->answer("GET", std::move(path), late);
  }
  // A runtime for coroutine readers. It goes after the client: the client's thread completes
  // their waits, and a completion can still be posting into the runtime as the reader ends.
  os::Runtime& runtime() {
    // Built on first use, so only the coroutine tests create a runtime; .value() throws if it
    // cannot be created.
    if (!runtime_) runtime_ = std::move(os::Runtime::create().value());
    return *runtime_;
  }
  // Declared before server and client, so members are destroyed in reverse order and the runtime
  // goes last, as the note on runtime() asks.
  std::unique_ptr<os::Runtime> runtime_;
  std::unique_ptr<FakeMediaServer> server;
  std::shared_ptr<HttpClient> client;
};

TEST_F(Loopback, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  TestResponse answer = TestResponse::text(201, "created");
  answer.with_header("X-One", "1").with_header("X-Two", "second value");
  // The same answer is registered under each method the cases use, so only the request the server
  // records can differ.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) server->answer(method, "/thing", answer);

  struct Case {
    std::string method;
    std::string body;
  };
  // POST with an empty body still takes the body path; GET with a body must reach the server as a
  // GET with that body intact.
  const std::vector<Case> cases = {{"GET", ""},      {"POST", R"({"code":"1"})"}, {"PUT", "put body"},
                                   {"PATCH", "p"},   {"DELETE", ""},              {"OPTIONS", ""},
                                   {"POST", ""},     {"GET", "a body on GET"}};
  for (const auto& c : cases) {
    server->clear_requests();
    HttpRequest request = get(server->base_url() + "/thing?q=a%20b");
    request.method = c.method;
    request.body = c.body;
    // X-Empty checks the "Name;" form: the server has to see the header present with an empty
    // value.
    request.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
    auto response = client->send(request);
    ASSERT_TRUE(response) << c.method << ": " << response.error().message;
    EXPECT_EQ(response->status, 201u) << c.method;
    EXPECT_EQ(response->body, "created") << c.method;
    EXPECT_EQ(response->header("x-one"), "1");
    EXPECT_EQ(response->header("X-TWO"), "second value");
    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u) << c.method;
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, "/thing?q=a%20b");
    EXPECT_EQ(seen[0].body, c.body) << c.method;
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("X-Empty"), "");
    // No token was given, so no Authorization header; and the suppressed Expect header must not
    // appear for any body.
    EXPECT_FALSE(seen[0].header("Authorization")) << c.method;
    EXPECT_FALSE(seen[0].header("Expect")) << c.method;
  }

  // Without a type of the caller's, a body goes without one (not as a form).
  server->clear_requests();
  HttpRequest untyped = get(server->base_url() + "/thing");
  untyped.method = "POST";
  untyped.body = "raw";
  ASSERT_TRUE(client->send(untyped));
  ASSERT_EQ(server->requests().size(), 1u);
  // With no type from the caller, the empty Content-Type line stops libcurl from adding a form
  // type of its own.
  EXPECT_FALSE(server->requests()[0].header("Content-Type"));

  // /health gets no answer registered here, yet the test expects a 200 for it.
  HttpRequest head = get(server->base_url() + "/health");
  head.method = "HEAD";
  auto response = client->send(head);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200u);
  EXPECT_TRUE(response->body.empty());
}

TEST(HttpClient, BearerTokenGoesToPinnedTlsAndToPlainLoopback) {
  auto pinned_server = start_server("127.0.0.2", true);
  auto loopback_server = start_server("127.0.0.1", false);
  ASSERT_TRUE(pinned_server && loopback_server);
  auto pinned = make_client(PinSha256{pinned_server->cert_sha256()});
  auto plain = make_client(AcceptAny{});
  ASSERT_TRUE(pinned && plain);

  for (auto& [client, server] : {std::pair{pinned, pinned_server.get()}, std::pair{plain, loopback_server.get()}}) {
    auto response = client->send(get(server->base_url() + "/api/libraries", std::string(kToken)));
    ASSERT_TRUE(response) << server->base_url() << ": " << response.error().message;
    EXPECT_EQ(response->status, 200u);
    auto seen = server->requests_to("GET", "/api/libraries");
    ASSERT_EQ(seen.size(), 1u);
    // The token arrives exactly as "Bearer " followed by the token.
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(kToken));
  }
}

// 127.0.0.2 is not a loopback host for the credential rule, so it stands in for a
// machine of the network without any traffic leaving this one.
TEST(HttpClient, CredentialsAreRefusedBeforeAnythingIsSent) {
  auto plain_server = start_server("127.0.0.2", false);
  auto tls_server = start_server("127.0.0.2", true);
  ASSERT_TRUE(plain_server && tls_server);
  struct Case {
    std::string name;
    FakeMediaServer* server;
    ServerTrust trust;
    bool own_header;
  };
  // A pin does not help plain HTTP, accept-any TLS does not qualify either, and the caller's own
  // lowercase authorization header counts as credentials just as a bearer token does.
  const std::vector<Case> cases = {
      {"plain HTTP with a bearer token", plain_server.get(), AcceptAny{}, false},
      {"plain HTTP with a pinned client", plain_server.get(), PinSha256{tls_server->cert_sha256()}, false},
      {"plain HTTP with an Authorization header", plain_server.get(), AcceptAny{}, true},
      {"accept-any TLS with a bearer token", tls_server.get(), AcceptAny{}, false},
      {"accept-any TLS with an Authorization header", tls_server.get(), AcceptAny{}, true},
  };
  for (const auto& c : cases) {
    auto client = make_client(c.trust);
    ASSERT_TRUE(client);
    HttpRequest request = get(c.server->base_url() + "/api/info");
    if (c.own_header)
      request.headers = {{"authorization", "MediaBrowser Token=\"x\""}};
    else
      request.bearer_token = kToken;
    auto refused = client->send(request);
    ASSERT_FALSE(refused) << c.name;
    // Refused, not a connect or transport error: the request fails the rule before any connection
    // is attempted.
    EXPECT_EQ(refused.error().kind, HttpErrorKind::refused) << c.name;
  }
  // Had any refused request connected, these would not be the servers' first connections.
  for (FakeMediaServer* server : {plain_server.get(), tls_server.get()}) {
    auto client = make_client(AcceptAny{});
    auto response = client->send(get(server->base_url() + "/health"));
    ASSERT_TRUE(response) << response.error().message;
    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u) << server->base_url();
    // Connection number 1 shows that none of the refused requests had connected earlier.
    EXPECT_EQ(seen[0].connection, 1u) << server->base_url();
  }
}

TEST_F(Loopback, RedirectsAreNotFollowedWithCredentials) {
  server->answer("GET", "/from", TestResponse::text(302, "").with_header("Location", "/to"));
  server->answer("GET", "/to", TestResponse::text(200, "landed"));
  // The Location is ftp, outside the redirect protocols the transfer allows.
  server->answer("GET", "/elsewhere", TestResponse::text(301, "").with_header("Location", "ftp://127.0.0.1/x"));

  auto followed = client->send(get(server->base_url() + "/from"));
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200u);
  EXPECT_EQ(followed->body, "landed");
  EXPECT_FALSE(followed->header("Location"));  // headers are the final response's
  EXPECT_EQ(server->requests_to("GET", "/to").size(), 1u);

  server->clear_requests();
  auto kept = client->send(get(server->base_url() + "/from", std::string(kToken)));
  ASSERT_TRUE(kept) << kept.error().message;
  // With a token nothing is followed: the 302 itself is the answer, Location header included.
  EXPECT_EQ(kept->status, 302u);
  EXPECT_EQ(kept->header("Location"), "/to");
  EXPECT_TRUE(server->requests_to("GET", "/to").empty());

  auto ftp = client->send(get(server->base_url() + "/elsewhere"));
  ASSERT_FALSE(ftp);
  // libcurl stops at the ftp Location, and error_for turns that into refused.
  EXPECT_EQ(ftp.error().kind, HttpErrorKind::refused) << ftp.error().message;

  HttpClientOptions no_redirects;
  // With max_redirects 0, set_up turns following off even for a request without credentials.
  no_redirects.max_redirects = 0;
  auto still = make_client(AcceptAny{}, no_redirects);
  auto unfollowed = still->send(get(server->base_url() + "/from"));
  ASSERT_TRUE(unfollowed) << unfollowed.error().message;
  EXPECT_EQ(unfollowed->status, 302u);
}

TEST_F(Loopback, OnlyHttpAndHttpsAreSpoken) {
  const std::string port = std::to_string(server->port());
  // Other schemes are refused; no scheme, a space in the path or an empty URL count as
  // invalid_request.
  const std::vector<std::pair<std::string, HttpErrorKind>> refused = {
      {"ftp://127.0.0.1:" + port + "/", HttpErrorKind::refused},
      {"file:///etc/hostname", HttpErrorKind::refused},
      {"gopher://127.0.0.1:" + port + "/", HttpErrorKind::refused},
      {"ws://127.0.0.1:" + port + "/api/ws/events", HttpErrorKind::refused},
      {"telnet://127.0.0.1:" + port, HttpErrorKind::refused},
      {"127.0.0.1:" + port + "/health", HttpErrorKind::invalid_request},  // no scheme
      {"http://127.0.0.1:" + port + "/a b", HttpErrorKind::invalid_request},
      {"", HttpErrorKind::invalid_request},
  };
  for (const auto& [url, kind] : refused) {
    auto response = client->send(get(url));
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind, kind) << url << ": " << response.error().message;
  }
  // None of the refused or invalid URLs reached the server.
  EXPECT_TRUE(server->requests().empty());
  // The scheme is matched without regard to case.
  auto upper_scheme = client->send(get("HTTP://127.0.0.1:" + port + "/health"));
  ASSERT_TRUE(upper_scheme) << upper_scheme.error().message;
  EXPECT_EQ(upper_scheme->status, 200u);
}

TEST_F(Loopback, MalformedRequestsAreRefusedUnsent) {
  // Five copies of a valid request, each broken in exactly one way.
  std::vector<HttpRequest> cases(5, get(server->base_url() + "/health"));
  cases[0].method = "GE T";
  cases[1].method = "";
  cases[2].headers = {{"X-Bad", "one\r\nInjected: yes"}};
  cases[3].headers = {{"Bad Name", "v"}};
  cases[4].bearer_token = "abc\r\nX-Injected: 1";
  for (const auto& request : cases) {
    auto response = client->send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::invalid_request) << response.error().message;
    // The error message must not repeat the injected text.
    EXPECT_EQ(response.error().message.find("Injected"), std::string::npos) << response.error().message;
  }
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(Loopback, TimeLimitsEndSlowExchanges) {
  answer_late("/slow", "late", 5s);
  HttpClientOptions options;
  // Connect 200 ms and total 300 ms, as the two expected messages below show.
  options.timings = Timings{200ms, 300ms};
  client = make_client(AcceptAny{}, options);
  ASSERT_TRUE(client);

  const auto started = std::chrono::steady_clock::now();
  auto response = client->send(get(server->base_url() + "/slow"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::timed_out);
  // The connection was made, so pretransfer time is not 0 and the message names the 300 ms total.
  EXPECT_EQ(response.error().message, "request timed out after 300 ms");
  // Well under the 5 s delay of the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // A listener that never accepts: TCP connects (the kernel answers), the TLS handshake never ends.
  asio::io_context io;
  // Port 0 takes any free port; io is never run, so no accept completes, though the kernel still
  // completes TCP connects into the backlog.
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto handshake = client->send(get("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/"));
  ASSERT_FALSE(handshake);
  EXPECT_EQ(handshake.error().kind, HttpErrorKind::timed_out);
  // TLS never finishes, so pretransfer time stays 0 and the message names the 200 ms connect
  // limit.
  EXPECT_EQ(handshake.error().message, "connect timed out after 200 ms");
}

TEST_F(Loopback, ResponseBodyIsCapped) {
  // 64 KiB is over the 4096-byte cap; 1000 bytes fits under it.
  server->answer("GET", "/big", TestResponse::text(200, std::string(64 * 1024, 'x')));
  server->answer("GET", "/small", TestResponse::text(200, std::string(1000, 'y')));
  HttpClientOptions options;
  options.max_response_bytes = 4096;
  client = make_client(AcceptAny{}, options);
  ASSERT_TRUE(client);
  auto big = client->send(get(server->base_url() + "/big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, HttpErrorKind::body_too_large);
  EXPECT_EQ(big.error().message, "response larger than 4096 bytes");
  // Not a redirect failure, so finish keeps the status that was already received.
  EXPECT_EQ(big.error().status, 200u);  // the answer had begun
  // An error answer over the cap still says which status it had.
  server->answer("GET", "/big-error", TestResponse::text(503, std::string(64 * 1024, 'z')));
  auto big_error = client->send(get(server->base_url() + "/big-error"));
  ASSERT_FALSE(big_error);
  EXPECT_EQ(big_error.error().kind, HttpErrorKind::body_too_large);
  EXPECT_EQ(big_error.error().status, 503u);
  auto small = client->send(get(server->base_url() + "/small"));
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(small->body.size(), 1000u);
}

TEST_F(Loopback, CompressedAnswersAreDecodedOnlyWhenAsked) {
  // 20000 identical bytes compress to well under 1000, which the assertion below checks.
  const std::string text(20000, 'g');
  const std::string packed = gzip(text);
  ASSERT_LT(packed.size(), 1000u);
  TestResponse zipped = TestResponse::text(200, packed);
  zipped.with_header("Content-Encoding", "gzip");
  server->answer("GET", "/zipped", zipped);

  auto raw = client->send(get(server->base_url() + "/zipped"));
  ASSERT_TRUE(raw) << raw.error().message;
  // Without decode_content, no Accept-Encoding is sent and the packed bytes come through
  // unchanged.
  EXPECT_EQ(raw->body, packed);
  EXPECT_FALSE(server->requests().back().header("Accept-Encoding"));

  HttpClientOptions options;
  options.decode_content = true;
  // The cap counts decoded bytes: the small packed body decodes past it.
  options.max_response_bytes = 8192;
  auto capped = make_client(AcceptAny{}, options);
  ASSERT_TRUE(capped);
  auto over = capped->send(get(server->base_url() + "/zipped"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, HttpErrorKind::body_too_large);

  // 64 KiB leaves room for all 20000 decoded bytes.
  options.max_response_bytes = 64 * 1024;
  auto decoding = make_client(AcceptAny{}, options);
  ASSERT_TRUE(decoding);
  auto decoded = decoding->send(get(server->base_url() + "/zipped"));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->body, text);
  const auto announced = server->requests().back().header("Accept-Encoding");
  ASSERT_TRUE(announced);
  // The empty ACCEPT_ENCODING value makes libcurl list the codings it can decode, gzip among them.
  EXPECT_NE(announced->find("gzip"), std::string::npos) << *announced;
}

TEST_F(Loopback, TransportFailuresAreValues) {
  std::uint16_t closed_port = 0;
  {
    auto gone = start_server("127.0.0.1", false);
    ASSERT_TRUE(gone);
    // The server ends with the scope, leaving its port closed for the refused connection below.
    closed_port = gone->port();
  }
  TestResponse dropped;
  dropped.fault = HttpFault::close_without_reply;
  server->answer("GET", "/drop", dropped);

  auto refused = client->send(get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::connect) << refused.error().message;
  // No response ever started, so the status stays 0.
  EXPECT_EQ(refused.error().status, 0u);
  EXPECT_TRUE(refused.error().message.starts_with("connection failed: ")) << refused.error().message;

  auto drop = client->send(get(server->base_url() + "/drop"));
  ASSERT_FALSE(drop);
  // A server that closes without replying is a transport failure, not a connect failure.
  EXPECT_EQ(drop.error().kind, HttpErrorKind::transport) << drop.error().message;

  HttpClientOptions zero;
  zero.timings.total = 0ms;
  // A total limit of 0 ms is refused when the client is created.
  EXPECT_FALSE(HttpClient::create(zero));
}

TEST(HttpClient, TokenNeverReachesTheLog) {
  auto sink = std::make_shared<core::CaptureSink>();
  // Every level down to trace is captured, so any line that carried the token would be seen.
  core::add_sink(sink, core::SinkFormat::Line);
  ASSERT_TRUE(core::set_levels("trace"));
  auto loopback = start_server("127.0.0.1", false);
  auto remote = start_server("127.0.0.2", false);
  ASSERT_TRUE(loopback && remote);
  loopback->answer("GET", "/from", TestResponse::text(302, "").with_header("Location", "/to"));
  auto client = make_client(AcceptAny{});
  ASSERT_TRUE(client);
  const std::string token(kToken);

  HttpRequest own_header = get(loopback->base_url() + "/health");
  own_header.headers = {{"Authorization", "Bearer " + token}};
  // One request for each logging path: answered, 302 kept, a token in the query, refused before
  // sending, connection refused, and a caller's own Authorization header.
  const std::vector<HttpRequest> requests = {
      get(loopback->base_url() + "/health", token),                       // answered
      get(loopback->base_url() + "/from", token),                         // 302 kept
      get(loopback->base_url() + "/api/search/media?token=" + token),     // a token in the query
      get(remote->base_url() + "/api/info", token),                       // refused
      get("http://127.0.0.1:1/", token),                                  // connection refused
      own_header,
  };
  // Results are ignored; only the log lines are checked.
  for (const auto& request : requests) (void)client->send(request);
  core::flush_logs();
  core::remove_sink(sink);

  const auto records = sink->records();
  std::size_t http_lines = 0;
  for (const auto& record : records) {
    EXPECT_EQ(record.line.find(token), std::string::npos) << record.line;
    if (record.target == "Zelk::http") ++http_lines;
  }
  // Counting the http lines guards against a check that passes only because nothing was logged.
  EXPECT_GE(http_lines, requests.size()) << "the client logs each request; the check above saw nothing";
  // The request with the token in its query did reach the server; only the log must hide the
  // token.
  EXPECT_EQ(loopback->requests_to("GET", "/api/search/media").size(), 1u);
}

TEST_F(Loopback, AsyncSendsRunTogetherOnTheRuntime) {
  answer_late("/slow", "slow", 200ms);
  // The coroutine lambda takes the client and base URL as parameters, so copies of both live in
  // its frame after this full expression ends.
  auto both = runtime().block_on([](std::shared_ptr<HttpClient> c, std::string base) -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto slow_request = c->async_send(get(base + "/slow"));
    auto quick_request = c->async_send(get(base + "/health"));
    // The awaitable && operator runs both sends at once and waits for both.
    auto [a, b] = co_await (std::move(slow_request) && std::move(quick_request));
    if (!a || !b) co_return std::string("failed");
    co_return a->body + "+" + std::to_string(b->status);
  }(client, server->base_url()));
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(*both, "slow+200");
  // The quick one did not wait behind the slow one: two connections were open at once.
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 2u);
  // Different connection numbers show the two exchanges were open at the same time.
  EXPECT_NE(seen[0].connection, seen[1].connection);
}

TEST_F(Loopback, DestroyedClientEndsTransfersInFlight) {
  answer_late("/never", "never", 10s);
  // use_future lets the test thread wait on the coroutine's result.
  auto pending = asio::co_spawn(runtime().executor(), client->async_send(get(server->base_url() + "/never")),
                                asio::use_future);
  // Waiting until the request reaches the server makes sure the client is destroyed while the
  // transfer is in flight.
  ASSERT_TRUE(server->wait_for_request("GET", "/never", 5s));
  // Dropping this reference must end the pending send with a closed error instead of leaving it
  // hanging for the 10 s delay.
  client.reset();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::closed);
  EXPECT_EQ(result.error().message, "HTTP client closed");
}

}  // namespace
}  // namespace zelk::http

namespace zelk::http {
namespace {

// Reads a stream to its end: the head's length and the body, or the failure.
asio::awaitable<std::pair<std::optional<std::uint64_t>, std::string>> read_stream(HttpStream stream, bool lag) {
  std::optional<std::uint64_t> length;
  std::string body;
  for (;;) {
    auto event = co_await stream.next(std::chrono::seconds(5));
    // Nothing within 5 s yields the "<silent>" marker, so a failing comparison shows why.
    if (!event) co_return std::pair{length, std::string("<silent>")};
    if (auto* head = std::get_if<StreamHead>(&*event)) {
      length = head->content_length;
      if (lag) {
        // Let the transfer run ahead until it pauses on the unread megabyte.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
        co_await timer.async_wait(asio::use_awaitable);
      }
    } else if (auto* chunk = std::get_if<std::string>(&*event)) {
      body += *chunk;
    } else if (auto* failed = std::get_if<HttpError>(&*event)) {
      co_return std::pair{length, "<failed: " + failed->message + ">"};
    } else {
      co_return std::pair{length, std::move(body)};
    }
  }
}

TEST_F(Loopback, StreamHandsOverEveryByteInOrderWithTheExactLengthWhileTheReaderLags) {
  // 3 MiB of a pattern that repeats every 251 bytes, so bytes handed over out of order change the
  // result.
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  server->answer("GET", "/big", TestResponse::text(200, big, "application/octet-stream"));
  // Once with a prompt reader and once with a reader that holds back after the head, so the
  // transfer has to pause and resume.
  for (bool lag : {false, true}) {
    auto stream = client->open_stream(get(server->base_url() + "/big"));
    ASSERT_TRUE(stream) << stream.error().message;
    auto read = runtime().block_on(read_stream(std::move(*stream), lag));
    ASSERT_TRUE(read) << read.error();
    // The exact Content-Length of 3 MiB is reported in the head.
    EXPECT_EQ(read->first, std::optional<std::uint64_t>(big.size())) << lag;
    // EXPECT_TRUE rather than EXPECT_EQ, so a failure prints sizes instead of 3 MiB of bytes.
    EXPECT_TRUE(read->second == big) << "lag " << lag << ": " << read->second.size() << " bytes";
  }
  // open_stream refuses a file URL the same way send does.
  auto refused = client->open_stream(get("file:///etc/hostname"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::refused);
}

TEST_F(Loopback, BlockingStreamGivesTheHeadThenStopsTheBodyAfterTheBytesAsked) {
  std::string big(2 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  // A 206 with a custom header, so the head carries more than defaults.
  server->answer("GET", "/big", TestResponse::text(206, big, "application/octet-stream").with_header("X-Mark", "m"));
  auto stream = client->open_stream(get(server->base_url() + "/big"));
  ASSERT_TRUE(stream) << stream.error().message;
  auto head = stream->read_head(10s);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 206u);
  // The header is found with a lowercase name though the server sent "X-Mark".
  EXPECT_EQ(find_header(head->headers, "x-mark"), std::optional<std::string>("m"));
  auto first = stream->read_body(1000, 10s);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(*first == big.substr(0, 1000));
  // Bytes of a chunk beyond the count are not handed back later.
  auto rest = stream->read_body(big.size(), 10s);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_LT(rest->size(), big.size() - 1000);

  server->answer("GET", "/small", TestResponse::text(200, "abc"));
  auto small = client->open_stream(get(server->base_url() + "/small"));
  ASSERT_TRUE(small);
  ASSERT_TRUE(small->read_head(10s));
  // A body shorter than the count asked for comes back whole.
  EXPECT_EQ(small->read_body(100, 10s).value(), "abc");

  TestResponse dropped = TestResponse::text(200, std::string(4096, 'x'));
  // The server closes partway through the body: the head arrives, then the body read fails with
  // transport.
  dropped.fault = HttpFault::close_mid_body;
  server->answer("GET", "/dropped", dropped);
  auto broken = client->open_stream(get(server->base_url() + "/dropped"));
  ASSERT_TRUE(broken);
  auto broken_head = broken->read_head(10s);
  ASSERT_TRUE(broken_head) << broken_head.error().message;
  auto broken_body = broken->read_body(4096, 10s);
  ASSERT_FALSE(broken_body);
  EXPECT_EQ(broken_body.error().kind, HttpErrorKind::transport);

  // Nothing arrives within the wait: a time-out of the reader's, not a lost event.
  answer_late("/late", "late", 2s);
  auto late = client->open_stream(get(server->base_url() + "/late"));
  ASSERT_TRUE(late);
  // 50 ms against a 2 s delay times out the read only; the later read_head still gets the head.
  auto none = late->read_head(50ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, HttpErrorKind::timed_out);
  auto after = late->read_head(10s);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->status, 200u);
}

TEST_F(Loopback, RequestsOwnTimeLimitReplacesTheClientsAndBoundsAStream) {
  answer_late("/slow", "late", 5s);
  auto request = get(server->base_url() + "/slow");
  // The request's own 200 ms replaces the client's total and ends well before the 5 s answer.
  request.timeout = 200ms;
  auto response = client->send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::timed_out);
  EXPECT_EQ(response.error().message, "request timed out after 200 ms");

  // With the same limit, a stream that would otherwise have no limit also ends timed_out before
  // any head.
  auto stream = client->open_stream(request);
  ASSERT_TRUE(stream);
  auto head = stream->read_head(10s);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, HttpErrorKind::timed_out);

  // A longer limit than the client's lets a slow answer through.
  HttpClientOptions options;
  // A 100 ms total would fail the 300 ms answer; the request's 5 s replaces it.
  options.timings = Timings{1000ms, 100ms};
  auto strict = make_client(AcceptAny{}, options);
  ASSERT_TRUE(strict);
  answer_late("/bit-slow", "ok", 300ms);
  auto patient = get(server->base_url() + "/bit-slow");
  patient.timeout = 5s;
  auto answered = strict->send(patient);
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answered->body, "ok");

  // A 0 ms request limit is refused as invalid_request.
  patient.timeout = 0ms;
  auto invalid = strict->send(patient);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, HttpErrorKind::invalid_request);
}

TEST(HttpClient, ReasonPhrases) {
  // Both 599 and 0 fall outside the known codes and get the placeholder phrase.
  const std::pair<unsigned, std::string_view> cases[] = {
      {200, "OK"}, {206, "Partial Content"}, {404, "Not Found"}, {416, "Range Not Satisfiable"},
      {503, "Service Unavailable"}, {599, "<unknown status code>"}, {0, "<unknown status code>"}};
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace zelk::http
