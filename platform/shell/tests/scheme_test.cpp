/*
 * Tests SchemeResponder's one-shot answer and App's dispatch of custom URI scheme requests through
 * a headless runner. Copies of a responder share one answer slot: the first respond wins, every
 * later one gets "responder already used", and if the last copy is dropped unanswered a 500 is
 * delivered. Handlers are registered per scheme name, run on the main thread and may answer later
 * from the runtime; a name registered twice is refused and an unknown scheme is answered 404.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "test_runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"

namespace zelk::shell {
namespace {

using namespace std::chrono_literals;

std::string text(const std::vector<std::uint8_t>& body) { return {body.begin(), body.end()}; }
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SchemeResponder, SecondAnswerIsRefusedAndTheFirstStands) {
  std::vector<int> delivered;
  SchemeResponder responder([&](SchemeResponse r) { delivered.push_back(r.status); });
  // The copy shares the original's slot, so an answer through either one counts for both.
  auto copy = responder;
  EXPECT_TRUE(responder.respond({200, {}, bytes("first")}));
  EXPECT_EQ(copy.respond({404, {}, {}}).error(), "responder already used");
  EXPECT_EQ(responder.respond({201, {}, {}}).error(), "responder already used");
  EXPECT_TRUE(copy.answered());
  { auto dropped = std::move(copy); }
  EXPECT_EQ(delivered, std::vector<int>{200});
}

TEST(SchemeResponder, DroppingEveryCopyUnansweredSends500) {
  std::vector<int> delivered;
  {
    SchemeResponder responder([&](SchemeResponse r) { delivered.push_back(r.status); });
    auto copy = responder;
    { auto gone = std::move(responder); }
    EXPECT_TRUE(delivered.empty()) << "a copy is still alive";
  }
  EXPECT_EQ(delivered, std::vector<int>{500});
}

TEST(SchemeDispatch, HandlerRunsOnMainThreadAndAnswersFromTheRuntime) {
  testing::TestRuntime rt;
  App app(rt.executor());
  ASSERT_TRUE(app.register_uri_scheme_async(
      "zelk-pin", [](const AppHandle& h, SchemeRequest request, SchemeResponder responder) {
        // Read before posting, since inside the posted job the code runs on the runtime, not the
        // main thread.
        bool on_main = h.is_main_thread();
        // The responder is captured by copy, so the slot stays alive after the handler returns and
        // the answer is given later from the runtime.
        boost::asio::post(h.runtime(), [request = std::move(request), responder, on_main] {
          SchemeResponse response{200, {{"X-Method", request.method}, {"X-Main", on_main ? "yes" : "no"}},
                                  bytes(request.uri + "|" + text(request.body))};
          (void)responder.respond(std::move(response));
        });
      }));
  ASSERT_TRUE(app.register_uri_scheme_async("silent", [](const AppHandle&, SchemeRequest, SchemeResponder) {}));
  // A second registration under the same scheme name returns false.
  EXPECT_FALSE(app.register_uri_scheme_async("silent", [](const AppHandle&, SchemeRequest, SchemeResponder) {}));
  HeadlessRunner runner(app);

  auto answered = runner.handle().dispatch_scheme_request(
      "zelk-pin", SchemeRequest{"POST", "zelk-pin://host/a", {{"A", "1"}, {"A", "2"}}, bytes("body")});
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  auto r = answered.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, (HeaderList{{"X-Method", "POST"}, {"X-Main", "yes"}}));
  EXPECT_EQ(text(r.body), "zelk-pin://host/a|body");

  // The "silent" handler drops its responder without answering, which produces the 500.
  auto dropped = runner.handle().dispatch_scheme_request("silent", SchemeRequest{});
  ASSERT_EQ(dropped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(dropped.get().status, 500);

  auto unknown = runner.handle().dispatch_scheme_request("nope", SchemeRequest{});
  EXPECT_EQ(unknown.get().status, 404);
}

}  // namespace
}  // namespace zelk::shell
