// The catalogue client against a loopback GraphQL server of the test's own.

#include "zelk/catalogue/graphql_client.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "zelk/core/logging.hpp"
#include "zelk/testing/http_server.hpp"
#include "zelk/testing/log_capture.hpp"

namespace zelk::catalogue {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::HttpResponse;
using testing::LoopbackHttpServer;

// Builds a gzip stream with zlib. A window-bits value of 15 + 16 makes deflate write the gzip
// wrapper rather than the zlib one. EXPECT is used rather than ASSERT because gtest's ASSERT
// macros can only return from void functions.
std::string gzip(std::string_view text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The output buffer is deflateBound plus some slack, so a single deflate call with Z_FINISH can
  // finish. If it could not, deflate would return Z_OK instead of Z_STREAM_END, and the
  // expectation below would fail.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to the bytes actually written, dropping the unused tail of the bound.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Every canned answer is labelled application/json, even bodies that are not JSON, such as "boom"
// or raw 0xff bytes. The client's handling of those therefore cannot rest on the content type.
HttpResponse body(unsigned status, std::string text) {
  return HttpResponse::text(status, std::move(text), "application/json");
}

// Drives one awaitable to its end on a runtime of its own.
template <class T>
T run(boost::asio::awaitable<T> work) {
  // A fresh io_context for each call. run() returns once the coroutine and the work it queued are
  // done, and future.get() rethrows any exception that escaped the coroutine.
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return future.get();
}

// Each test gets its own loopback server and a client aimed at that server's "/api" path, so no
// recorded requests or routes carry over between tests.
struct GraphQL : ::testing::Test {
  void SetUp() override {
    // value() throws when the server cannot start, which fails the test inside SetUp before any
    // client exists.
    server = LoopbackHttpServer::start().value();
    client = PluginGraphQLClient::create(server->url() + "/api");
  }
  // Answers the next posts to /api with `response`.
  void answer(HttpResponse response) {
    // The response is captured by value, so the handler can serve it to any number of posts after
    // answer() returns.
    server->route("POST", "/api", [response](const testing::HttpRequest&) { return response; });
  }
  // Defaults to the query "Dune" and the fixture's client. `with` lets a test use a client made
  // with another endpoint or other timings.
  GuessResult guess(std::string query = "Dune", const std::shared_ptr<PluginGraphQLClient>& with = nullptr) {
    return run((with ? with : client)->guess(std::move(query)));
  }
  std::unique_ptr<LoopbackHttpServer> server;
  std::shared_ptr<PluginGraphQLClient> client;
};

TEST_F(GraphQL, PostsTheCompactBodyWithBothHeaders) {
  answer(body(200, R"({"data":{"guessContent":null}})"));
  // One query needs JSON escaping of a quote, a backslash and a newline. The other is empty and
  // must still be sent as a string variable.
  for (const std::string& query : {std::string("Blade \"Runner\" \\ 2049\n"), std::string()}) {
    // Clearing first leaves `seen` holding only this iteration's post.
    server->clear_requests();
    auto result = guess(query);
    ASSERT_TRUE(result) << result.error();
    // A null guessContent is a success that carries no content: the outer result holds a value,
    // and that value is empty.
    EXPECT_FALSE(*result);
    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api");
    // ordered_json keeps insertion order, and dump() with no indent emits no whitespace. Comparing
    // the strings therefore checks member order and compactness byte for byte.
    const Json want = {{"query", kGuessContentQuery}, {"variables", {{"query", query}}}};
    EXPECT_EQ(seen[0].body, want.dump());
    // Exactly the two members, nothing between tokens.
    const auto sent = Json::parse(seen[0].body);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent["variables"].size(), 1u);
    EXPECT_EQ(sent["variables"]["query"], query);
    // 99 stands for "not seen". The two ASSERT_LT checks below fail when either header is missing,
    // and the third requires Content-Type to come before Accept.
    std::size_t content_type = 99, accept = 99;
    for (std::size_t i = 0; i < seen[0].headers.size(); ++i) {
      if (seen[0].headers[i].first == "Content-Type") content_type = i;
      if (seen[0].headers[i].first == "Accept") accept = i;
    }
    ASSERT_LT(content_type, seen[0].headers.size());
    ASSERT_LT(accept, seen[0].headers.size());
    EXPECT_LT(content_type, accept);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
  }
  // Bytes that are not UTF-8 cannot go into JSON as they are: they go as U+FFFD.
  server->clear_requests();
  // 0xff can never appear in UTF-8, so the body must carry the three UTF-8 bytes of U+FFFD in its
  // place.
  ASSERT_TRUE(guess("a\xff"));
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(Json::parse(server->requests()[0].body)["variables"]["query"], "a\xEF\xBF\xBD");

  // The query document is checked only by its opening line and the field call, not by its whole
  // text.
  const std::string document(kGuessContentQuery);
  EXPECT_TRUE(document.starts_with("query GuessContent($query: String!)"));
  EXPECT_NE(document.find("guessContent(query: $query)"), std::string::npos);
}

TEST_F(GraphQL, AnswersReadToContentNothingOrTheirFailureText) {
  struct Case {
    unsigned status;
    std::string body;
    std::string want;  // "" success; "<id>" the content's id; else the failure text (or its start with "...")
  };
  // The person's biography holds arbitrary nested JSON. The parse must accept it without modelling
  // it, while still yielding content id "c1".
  const std::string movie =
      R"({"id":"c1","contentType":"MOVIE","createdAt":"2024","movie":{"id":"m1","title":"Dune","tmdbId":438631,)"
      R"("releaseDate":"2021","cast":[{"character":"Paul","order":0,"person":{"id":"p1","name":"T","slug":"t",)"
      R"("biography":{"deep":[1,{"x":null}]}}}]}})";
  // The cases cover several rules. Data with an empty or null errors list succeeds. Null or
  // missing data is "No data". A non-empty errors list fails even beside data, shown field by
  // field with None for absent locations and path. Malformed shapes fail with the parser's text.
  // Invalid UTF-8 in a 200 body fails while reading. A non-2xx status quotes the raw body, never
  // parsing it, and quotes nothing when the body is not UTF-8.
  const std::vector<Case> cases = {
      {200, R"({"data":{"guessContent":null}})", ""},
      {200, R"({"data":{}})", ""},
      {200, R"({"data":{"guessContent":)" + movie + "}}", "<c1>"},
      {200, R"({"data":{"guessContent":)" + movie + R"(},"errors":[],"extensions":{"cost":[1,2]}})", "<c1>"},
      {200, R"({"data":{"guessContent":null},"errors":null})", ""},
      {200, R"({"data":null})", "No data returned from GraphQL query"},
      {200, R"({})", "No data returned from GraphQL query"},
      {200, R"({"errors":[]})", "No data returned from GraphQL query"},
      {200, R"({"data":{"guessContent":null},"errors":[{"message":"bad \"q\"\n","locations":[{"line":1,"column":2}],"path":["guessContent"]}]})",
       R"(GraphQL errors: [GraphQLError { message: "bad \"q\"\n", locations: Some([GraphQLLocation { line: 1, column: 2 }]), path: Some(["guessContent"]) }])"},
      {200, R"({"errors":[{"message":"a"},{"message":"b","extensions":{}}]})",
       R"(GraphQL errors: [GraphQLError { message: "a", locations: None, path: None }, GraphQLError { message: "b", locations: None, path: None }])"},
      {200, R"({"errors":[{"locations":[]}]})", "Failed to parse GraphQL response: missing field `message`..."},
      {200, R"({"errors":[{"message":"a","locations":[{"line":-1,"column":2}]}]})",
       "Failed to parse GraphQL response: invalid value: integer `-1`, expected u32..."},
      {200, R"({"errors":[{"message":"a","path":["x",0]}]})", "Failed to parse GraphQL response: invalid type: integer `0`, expected a string..."},
      {200, "", "Failed to parse GraphQL response: ..."},
      {200, "null", "Failed to parse GraphQL response: invalid type: null, expected struct GraphQLResponse..."},
      {200, R"({"data":{}} {})", "Failed to parse GraphQL response: trailing characters..."},
      {200, R"({"data":{},"data":{}})", "Failed to parse GraphQL response: duplicate field `data`..."},
      {200, R"({"data":{"guessContent":{"id":"c1"}}})", "Failed to parse GraphQL response: missing field `contentType`..."},
      {200, std::string(R"({"skipped":)") + std::string(200, '[') + std::string(200, ']') + R"(,"data":{}})",
       "Failed to parse GraphQL response: recursion limit exceeded..."},
      {200, "{\"data\":{\"x\":\"\xff\"}}", "Failed to read GraphQL response: ..."},
      {500, "boom", "GraphQL request failed with status 500: boom"},
      {404, "\xff\xfe", "GraphQL request failed with status 404: "},
      {400, R"({"errors":[{"message":"x"}]})", R"(GraphQL request failed with status 400: {"errors":[{"message":"x"}]})"},
  };
  // Each case sets its own answer before calling guess, so a case never sees the previous case's
  // body.
  for (const auto& c : cases) {
    answer(body(c.status, c.body));
    auto result = guess();
    // The body is cut to 120 characters so that the 200-bracket case still gives a readable label.
    const std::string label = std::to_string(c.status) + " " + c.body.substr(0, 120);
    if (c.want.empty()) {
      ASSERT_TRUE(result) << label << ": " << result.error();
      EXPECT_FALSE(*result) << label;
    } else if (c.want.starts_with("<")) {
      ASSERT_TRUE(result) << label << ": " << result.error();
      ASSERT_TRUE(*result) << label;
      EXPECT_EQ((*result)->id, c.want.substr(1, c.want.size() - 2));
    } else if (c.want.ends_with("...")) {
      ASSERT_FALSE(result) << label;
      EXPECT_TRUE(result.error().starts_with(c.want.substr(0, c.want.size() - 3))) << label << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << label;
      EXPECT_EQ(result.error(), c.want) << label;
    }
  }
}

TEST_F(GraphQL, ParseFailuresNameWhereReadingStopped) {
  answer(body(200, "{\n  \"data\": {\"guessContent\": 5}\n}"));
  auto result = guess();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Failed to parse GraphQL response: invalid type: integer `5`, expected struct ContentResponse at line 2 "
            "column 28");
}

TEST_F(GraphQL, GzipAnswersAreDecoded) {
  // Trailing spaces are still valid JSON and make the text long. The object has only id and
  // contentType, which the parse accepts for content.
  const std::string text = R"({"data":{"guessContent":{"id":"z","contentType":"SERIES"}}})" + std::string(5000, ' ');
  auto zipped = body(200, gzip(text));
  // This header is what tells the client to gunzip the body before parsing it.
  zipped.with_header("Content-Encoding", "gzip");
  answer(zipped);
  auto result = guess();
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->content_type, "SERIES");
  // The client must also have advertised gzip in the request it sent.
  const auto announced = server->requests().back().header("Accept-Encoding");
  ASSERT_TRUE(announced);
  EXPECT_NE(announced->find("gzip"), std::string::npos);
}

TEST_F(GraphQL, TenRedirectsAreFollowedAndAnEleventhFails) {
  // /hop/N sends the post on to /hop/N-1 (307 keeps the method and body); /hop/0 answers.
  server->route_prefix("POST", "/hop/", [](const testing::HttpRequest& request) {
    // substr(5) skips "/hop/", so "/hop/10" yields 10.
    const int n = std::stoi(std::string(request.path().substr(5)));
    if (n == 0) return body(200, R"({"data":{"guessContent":null}})");
    HttpResponse hop = HttpResponse::text(307, "");
    hop.with_header("Location", "/hop/" + std::to_string(n - 1));
    return hop;
  });
  // Starting at /hop/10 means ten 307 hops, through /hop/9 … /hop/1, before /hop/0 answers.
  auto ten = PluginGraphQLClient::create(server->url() + "/hop/10");
  auto followed = guess("x", ten);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(server->requests().back().target, "/hop/0");
  // After ten hops the body must still equal the first post's body.
  EXPECT_EQ(server->requests().back().body, guess_content_body("x"));

  // From /hop/11, ten redirects lead to /hop/1. Its 307 would be the eleventh, so the last request
  // the server sees is /hop/1, never /hop/0.
  auto eleven = PluginGraphQLClient::create(server->url() + "/hop/11");
  auto refused = guess("x", eleven);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("GraphQL request failed: ")) << refused.error();
  EXPECT_NE(server->requests().back().target, "/hop/0");
}

TEST_F(GraphQL, BodiesAreCappedAtTenMebibytesErrorBodiesToo) {
  // Exactly at the cap reads; one byte more does not, however the rest would read.
  std::string at_cap = R"({"data":{}})";
  // Padding with spaces keeps the JSON valid at exactly kMaxAnswerBytes. The message below shows
  // the cap as 10485760 bytes, which is 10 × 1024 × 1024.
  at_cap.resize(kMaxAnswerBytes, ' ');
  answer(body(200, at_cap));
  auto fits = guess();
  EXPECT_TRUE(fits) << fits.error();

  answer(body(200, at_cap + " "));
  auto over = guess();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Failed to read GraphQL response: response larger than 10485760 bytes");

  // Three times the cap fails with the same text as one byte over.
  answer(body(200, std::string(3 * kMaxAnswerBytes, ' ')));
  auto far_over = guess();
  ASSERT_FALSE(far_over);
  EXPECT_EQ(far_over.error(), "Failed to read GraphQL response: response larger than 10485760 bytes");

  // An error body past the cap is unreadable: the status stays, the text is empty.
  answer(body(502, std::string(kMaxAnswerBytes + 1, 'e')));
  auto error_over = guess();
  ASSERT_FALSE(error_over);
  EXPECT_EQ(error_over.error(), "GraphQL request failed with status 502: ");
  answer(body(503, std::string(3 * kMaxAnswerBytes, 'e')));
  auto error_far_over = guess();
  ASSERT_FALSE(error_far_over);
  EXPECT_EQ(error_far_over.error(), "GraphQL request failed with status 503: ");
}

TEST_F(GraphQL, TheTimeLimitCoversTheWholeExchange) {
  // A client whose total time limit is 400 ms, against the 12 s default checked at the end.
  auto quick = PluginGraphQLClient::create(server->url() + "/api", Timings{400ms});
  auto silent = body(200, R"({"data":{}})");
  // The server waits 10 s before answering. Finishing under 5 s shows that the limit, not the
  // server, ended the call.
  silent.delay = 10s;
  answer(silent);
  const auto started = std::chrono::steady_clock::now();
  auto late = guess("x", quick);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("GraphQL request failed: ")) << late.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // Headers in time, the body too slowly: the failure comes while reading.
  HttpResponse trickle = body(200, "");
  // The headers come at once, but the chunks are 3 s apart. The 400 ms limit therefore expires
  // while the body is being read, giving the read-failure prefix rather than the request-failure
  // one.
  trickle.chunks = {R"({"data":)", "{", "}", "}"};
  trickle.chunk_interval = 3s;
  answer(trickle);
  auto slow = guess("x", quick);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("Failed to read GraphQL response: ")) << slow.error();

  EXPECT_EQ(Timings{}.graphql_total, 12s);
}

TEST_F(GraphQL, AnUnusableEndpointFailsEachCallAndTheClientStaysUsable) {
  // The three endpoints are empty, not a URL, and an unsupported scheme.
  for (const std::string& endpoint : {std::string(), std::string("not a url"), std::string("ftp://127.0.0.1/api")}) {
    auto broken = PluginGraphQLClient::create(endpoint);
    // Creation accepts any string and keeps it as given. The failure only appears on each call.
    EXPECT_EQ(broken->endpoint(), endpoint);
    auto result = guess("x", broken);
    ASSERT_FALSE(result) << endpoint;
    EXPECT_TRUE(result.error().starts_with("GraphQL request failed: ")) << result.error();
  }
  std::uint16_t closed_port = 0;
  {
    // The server is destroyed when this block ends, so its port has most likely nothing listening
    // afterwards, and the connection is refused.
    auto gone = LoopbackHttpServer::start().value();
    closed_port = gone->port();
  }
  auto refused = guess("x", PluginGraphQLClient::create("http://127.0.0.1:" + std::to_string(closed_port) + "/api"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("GraphQL request failed: ")) << refused.error();

  // After all these failures, the fixture's own client still fails and succeeds according to what
  // the server answers.
  answer(body(500, "down"));
  EXPECT_FALSE(guess());
  answer(body(200, R"({"data":{}})"));
  EXPECT_TRUE(guess());
}

TEST_F(GraphQL, ThePluginEntryGivesJsonAndLogsEachFailureTwice) {
  auto log = core::logger(core::target("graphql"));
  testing::LogCapture logs(testing::LogCapture::Scope::default_logger);
  logs.attach(log);

  // guess_content hands back JSON. Fields absent from the answer appear with defaults (isAvailable
  // false, movie null), and media is kept verbatim, including its order.
  answer(body(200, R"({"data":{"guessContent":{"id":"c","contentType":"EPISODE","media":[1,"two",{"three":[3]}]}}})"));
  auto found = run(client->guess_content("Dune"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["id"], "c");
  EXPECT_EQ((*found)["contentType"], "EPISODE");
  EXPECT_EQ((*found)["isAvailable"], false);
  EXPECT_TRUE((*found)["movie"].is_null());
  EXPECT_EQ((*found)["media"].dump(), R"([1,"two",{"three":[3]}])");

  answer(body(200, R"({"data":{"guessContent":null}})"));
  auto none = run(client->guess_content("Dune"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  // Successes, including the empty result, log nothing.
  EXPECT_TRUE(logs.lines().empty());

  answer(body(200, R"({"data":null})"));
  auto failed = run(client->guess_content("Dune"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No data returned from GraphQL query");
  const auto lines = logs.lines();
  // One failure is logged twice at warn level: once by the GraphQL path and once by the plugin
  // entry. Both lines quote the query and the error.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].logger, "Zelk::graphql");
  EXPECT_EQ(lines[0].message, "GraphQL guess_content failed for 'Dune': No data returned from GraphQL query");
  EXPECT_EQ(lines[1].level, spdlog::level::warn);
  EXPECT_EQ(lines[1].message, "Plugin GraphQL client failed for 'Dune': No data returned from GraphQL query");

  // as_any holds a raw pointer to this same client object, not a copy of it.
  auto any = client->as_any();
  ASSERT_TRUE(std::any_cast<PluginGraphQLClient*>(&any));
  EXPECT_EQ(std::any_cast<PluginGraphQLClient*>(any), client.get());
}

}  // namespace
}  // namespace zelk::catalogue
