/*
 * Tests BridgeProcess against the fake bridge executable named by ZELK_FAKE_BRIDGE, driving it
 * with named requests such as echo, hold, emit, env and exit. They check that replies are matched
 * to requests by id, even out of order, that events, non-JSON lines and stderr are kept apart, and
 * that arguments and environment reach the child. Exit codes, request timeouts, closed stdin and
 * the killing and reaping of a hung child are covered too.
 */
#include "zelk/testing/bridge_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "zelk/testing/temp_dirs.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

BridgeOptions with_args(std::vector<std::string> args) {
  BridgeOptions options;
  options.extra_args = std::move(args);
  return options;
}

BridgeOptions with_env(std::vector<std::string> env, bool inherit = true) {
  BridgeOptions options;
  options.env = std::move(env);
  options.inherit_environment = inherit;
  return options;
}

// EXPECT rather than ASSERT lets the helper return nullptr on failure; each test then asserts on
// the result.
std::unique_ptr<BridgeProcess> start_fake(BridgeOptions options = {}) {
  options.executable = ZELK_FAKE_BRIDGE;
  auto process = BridgeProcess::start(std::move(options));
  EXPECT_TRUE(process) << process.error();
  return process ? std::move(*process) : nullptr;
}

TEST(BridgeProcess, RepliesCarryTheirRequestsId) {
  auto bridge = start_fake(with_args({"--profile", "x"}));
  ASSERT_TRUE(bridge);

  auto echo = bridge->request("echo", {{"value", 42}});
  ASSERT_TRUE(echo) << echo.error();
  // The first request gets id 1 and the next id 2, and echo returns its params under "ok".
  EXPECT_EQ(*echo, Json({{"id", 1}, {"ok", {{"value", 42}}}}));

  auto failure = bridge->request("fail", {{"message", "no such plugin"}});
  ASSERT_TRUE(failure) << failure.error();
  EXPECT_EQ(*failure, Json({{"id", 2}, {"err", "no such plugin"}}));

  auto argv = bridge->request("argv");
  ASSERT_TRUE(argv) << argv.error();
  // The fixed flags come first, then extra_args in order.
  EXPECT_EQ(argv->at("ok"), Json::array({"--headless", "--stdio-bridge", "--profile", "x"}));
}

TEST(BridgeProcess, MatchesRepliesThatArriveOutOfOrder) {
  auto bridge = start_fake();
  ASSERT_TRUE(bridge);
  // "hold" is answered only after "release", which is answered first.
  auto held = std::async(std::launch::async, [&] { return bridge->request("hold"); });
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  // Polls until the fake reports the hold request as pending (ok is 1) or 5 s pass, so release is
  // not sent before hold arrives.
  while (bridge->request("held").value().at("ok") != 1 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  auto released = bridge->request("release");
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(released->at("ok"), "released");
  auto held_reply = held.get();
  ASSERT_TRUE(held_reply) << held_reply.error();
  EXPECT_EQ(held_reply->at("ok"), "held");
  // Different ids show the later reply was matched by id, not by arrival order.
  EXPECT_NE(held_reply->at("id"), released->at("id"));
}

TEST(BridgeProcess, KeepsEventsStrayLinesAndStderrAside) {
  auto bridge = start_fake();
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(bridge->request("emit", {{"name", "plugin-loaded"}, {"payload", {{"id", "queue"}}}}));
  ASSERT_TRUE(bridge->request("noise"));
  ASSERT_TRUE(bridge->request("stderr", {{"text", "warning: thing\n"}}));
  ASSERT_TRUE(bridge->request("emit", {{"name", "plugin-loaded"}, {"payload", {{"id", "player"}}}}));

  auto first = bridge->wait_event("plugin-loaded", 2s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Json({{"id", "queue"}}));
  auto events = bridge->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload, Json({{"id", "player"}}));
  // The line produced by the "noise" request.
  EXPECT_EQ(bridge->other_lines(), std::vector<std::string>{"not json at all"});
  EXPECT_FALSE(bridge->wait_event("never-sent", 50ms));

  bridge->close_stdin();
  auto code = bridge->wait_exit(5s);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(bridge->stderr_text(), "warning: thing\n");
  // Once stdin is closed, a request fails instead of waiting.
  EXPECT_FALSE(bridge->request("echo"));  // stdin is closed
}

TEST(BridgeProcess, PassesTheEnvironmentLaidOverTheInheritedOne) {
  auto xdg = TempXdgDirs::create();
  ASSERT_TRUE(xdg) << xdg.error();
  ::setenv("ZELK_BRIDGE_TEST_INHERITED", "yes", 1);
  // inherit defaults to true, so the XDG values are laid over the inherited environment.
  auto bridge = start_fake(with_env(xdg->env()));
  ASSERT_TRUE(bridge);
  auto data = bridge->request("env", {{"name", "XDG_DATA_HOME"}});
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(data->at("ok"), xdg->data_home().string());
  auto inherited = bridge->request("env", {{"name", "ZELK_BRIDGE_TEST_INHERITED"}});
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->at("ok"), "yes");

  auto isolated = start_fake(with_env({"ONLY=this"}, false));
  ASSERT_TRUE(isolated);
  auto missing = isolated->request("env", {{"name", "ZELK_BRIDGE_TEST_INHERITED"}});
  ASSERT_TRUE(missing);
  // With inherit false, an unset variable comes back as null.
  EXPECT_TRUE(missing->at("ok").is_null());
  ::unsetenv("ZELK_BRIDGE_TEST_INHERITED");
}

TEST(BridgeProcess, ReportsExitCodesAndEndsOfOutput) {
  auto bridge = start_fake();
  ASSERT_TRUE(bridge);
  auto gone = bridge->request("exit", {{"code", 3}});
  // The child exits before replying, so the request fails with an end-of-output message.
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().find("output ended"), std::string::npos) << gone.error();
  auto code = bridge->wait_exit(5s);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 3);
  EXPECT_FALSE(bridge->write_line("{}"));  // writing to a dead child fails instead of raising SIGPIPE

  // A missing executable is reported by start().
  BridgeOptions absent;
  absent.executable = "/nonexistent/zelk";
  auto missing = BridgeProcess::start(absent);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent/zelk"), std::string::npos);
}

TEST(BridgeProcess, RequestTimesOutAndAHungChildIsKilled) {
  auto bridge = start_fake();
  ASSERT_TRUE(bridge);
  // The third argument is the reply timeout; the message names it in milliseconds.
  auto unanswered = bridge->request("hold", Json::object(), 100ms);
  ASSERT_FALSE(unanswered);
  EXPECT_NE(unanswered.error().find("within 100 ms"), std::string::npos) << unanswered.error();

  ASSERT_TRUE(bridge->request("hang"));
  bridge->close_stdin();
  const auto before = std::chrono::steady_clock::now();
  // The hung child outlives the 200 ms limit, so wait_exit kills it and reports that instead of an
  // exit code.
  auto code = bridge->wait_exit(200ms);
  ASSERT_FALSE(code);
  EXPECT_NE(code.error().find("killed"), std::string::npos) << code.error();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_NE(::kill(bridge->pid(), 0), 0);  // reaped: the pid is gone
  // A later wait, even with zero time, reports the same stored outcome.
  auto again = bridge->wait_exit(0ms);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "killed by signal 9");
}

}  // namespace
}  // namespace zelk::testing
