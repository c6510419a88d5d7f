#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "test_runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"

namespace zelk::shell {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

struct Counter {
  int value = 0;
};

// Reads every argument of a call into one JSON reply so a table can check each rule.
CommandResult read_args(const Invoke& call) {
  ordered_json out = ordered_json::object();
  auto name = call.arg<std::string>("name", read::string);
  if (!name) return std::unexpected(name.error());
  out["name"] = *name;
  auto flag = call.optional_arg<bool>("flag", read::boolean);
  if (!flag) return std::unexpected(flag.error());
  out["flag"] = flag->has_value() ? ordered_json(**flag) : ordered_json(nullptr);
  auto extra = call.arg<ordered_json>("extra", read::value);
  if (!extra) return std::unexpected(extra.error());
  out["extra"] = *extra;
  return out;
}

TEST(InvokeArgs, ReadingRulesAndTheirTexts) {
  testing::TestRuntime rt;
  App app(rt.executor());
  struct Case {
    const char* args;
    CommandResult expected;
  };
  const Case cases[] = {
      {R"({"name":"a","extra":1})", ordered_json::parse(R"({"name":"a","flag":null,"extra":1})")},
      {R"({"name":"a","flag":null,"extra":null})", ordered_json::parse(R"({"name":"a","flag":null,"extra":null})")},
      {R"({"name":"a","flag":true,"extra":[]})", ordered_json::parse(R"({"name":"a","flag":true,"extra":[]})")},
      {R"({"extra":1})",
       std::unexpected("invalid args `name` for command `read_args`: command read_args missing required key name")},
      {R"({"name":null,"extra":1})",
       std::unexpected("invalid args `name` for command `read_args`: invalid type: null, expected a string")},
      {R"({"name":7,"extra":1})",
       std::unexpected("invalid args `name` for command `read_args`: invalid type: integer `7`, expected a string")},
      {R"({"name":"a","flag":"yes","extra":1})",
       std::unexpected(
           "invalid args `flag` for command `read_args`: invalid type: string \"yes\", expected a boolean")},
      {R"({"name":"a"})",
       std::unexpected("invalid args `extra` for command `read_args`: command read_args missing required key extra")},
      {R"([1,2])",
       std::unexpected("invalid args `name` for command `read_args`: command read_args missing required key name")},
  };
  for (const auto& c : cases) {
    Invoke call("", "read_args", ordered_json::parse(c.args), "main", app.handle());
    EXPECT_EQ(read_args(call), c.expected) << c.args;
  }
}

TEST(InvokeArgs, StateArgNamesFieldAndCommand) {
  testing::TestRuntime rt;
  App app(rt.executor());
  Invoke call("", "is_plugin_system_ready", ordered_json::object(), "main", app.handle());
  EXPECT_EQ(call.state_arg<Counter>("ready").error(),
            "state not managed for field `ready` on command `is_plugin_system_ready`");
  auto counter = std::make_shared<Counter>();
  ASSERT_TRUE(app.handle().manage(counter));
  EXPECT_EQ(call.state_arg<Counter>("ready").value(), counter);
}

class InvokeTest : public ::testing::Test {
 protected:
  testing::TestRuntime rt;
  App app{rt.executor()};
};

TEST_F(InvokeTest, UnknownNamesAreNotFound) {
  CommandSet plugin_commands;
  plugin_commands.add_sync("known", [](const Invoke&) -> CommandResult { return ordered_json("hit"); });
  ASSERT_TRUE(app.add_plugin(PluginBuilder("queue").commands(std::move(plugin_commands)).build()));
  CommandSet commands;
  commands.add_sync("invoke_plugin_command", [](const Invoke&) -> CommandResult { return nullptr; });
  ASSERT_TRUE(app.add_commands(std::move(commands)));
  HeadlessRunner runner(app);

  for (const char* cmd : {"nope", "Invoke_plugin_command", "plugin:missing|known", "plugin:queue|unknown",
                          "plugin:queue", "known"})
    EXPECT_EQ(runner.invoke({cmd}).error(), std::string("Command ") + cmd + " not found");
  EXPECT_EQ(runner.invoke({"plugin:queue|known"}).value(), "hit");
}

TEST_F(InvokeTest, GateRulesPluginCommandsOnly) {
  std::vector<std::string> asked;
  app.set_command_gate([&](std::string_view window, std::string_view plugin, std::string_view command)
                           -> std::expected<void, std::string> {
    asked.push_back(std::string(window) + "/" + std::string(plugin) + "/" + std::string(command));
    if (command == "secret") return std::unexpected("Command plugin:p|secret not allowed by ACL");
    return {};
  });
  CommandSet pc;
  pc.add_sync("open", [](const Invoke& c) -> CommandResult { return ordered_json(c.plugin() + ":" + c.command()); });
  pc.add_sync("secret", [](const Invoke&) -> CommandResult { return ordered_json("leaked"); });
  ASSERT_TRUE(app.add_plugin(PluginBuilder("p").commands(std::move(pc)).build()));
  CommandSet ac;
  ac.add_sync("secret", [](const Invoke&) -> CommandResult { return ordered_json("app"); });
  ASSERT_TRUE(app.add_commands(std::move(ac)));
  HeadlessRunner runner(app);

  EXPECT_EQ(runner.invoke({"plugin:p|open", {}, "main"}).value(), "p:open");
  EXPECT_EQ(runner.invoke({"plugin:p|secret"}).error(), "Command plugin:p|secret not allowed by ACL");
  EXPECT_EQ(runner.invoke({"secret"}).value(), "app");
  EXPECT_EQ(asked, (std::vector<std::string>{"main/p/open", "main/p/secret"}));
}

TEST_F(InvokeTest, SyncRunsOnMainThreadAsyncOnRuntime) {
  CommandSet commands;
  commands.add_sync("where_sync", [](const Invoke& c) -> CommandResult { return ordered_json(c.app().is_main_thread()); });
  commands.add_async("where_async", [this](Invoke c) -> boost::asio::awaitable<CommandResult> {
    co_return ordered_json::array({c.app().is_main_thread(), rt.running_here()});
  });
  ASSERT_TRUE(app.add_commands(std::move(commands)));
  HeadlessRunner runner(app);
  EXPECT_EQ(runner.invoke({"where_sync"}).value(), true);
  EXPECT_EQ(runner.invoke({"where_async"}).value(), ordered_json::parse("[false,true]"));
}

// A caller that is quicker than set-up (the stdio bridge reads as soon as the program starts)
// must not find the state set-up registers missing.
TEST_F(InvokeTest, AsyncCommandsWaitForSetUp) {
  struct Marker {};
  std::promise<void> release_setup;
  auto released = release_setup.get_future().share();
  ASSERT_TRUE(app.set_setup([released](const AppHandle& handle) -> std::expected<void, std::string> {
    released.wait();
    handle.manage(std::make_shared<Marker>());
    return {};
  }));
  CommandSet commands;
  commands.add_async("has_marker", [](Invoke c) -> boost::asio::awaitable<CommandResult> {
    co_return ordered_json(c.app().try_state<Marker>() != nullptr);
  });
  ASSERT_TRUE(app.add_commands(std::move(commands)));
  HeadlessRunner runner(app);
  std::promise<CommandResult> answer;
  runner.handle().invoke({"has_marker"}, [&](CommandResult r) { answer.set_value(std::move(r)); });
  auto answered = answer.get_future();
  EXPECT_EQ(answered.wait_for(100ms), std::future_status::timeout);
  release_setup.set_value();
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answered.get().value(), true);
}

TEST_F(InvokeTest, SlowAsyncCallsAnswerOutOfOrder) {
  CommandSet commands;
  commands.add_async("sleep", [](Invoke c) -> boost::asio::awaitable<CommandResult> {
    auto ms = c.arg<ordered_json>("ms", read::value);
    if (!ms) co_return std::unexpected(ms.error());
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms->get<int>()));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return *ms;
  });
  ASSERT_TRUE(app.add_commands(std::move(commands)));
  HeadlessRunner runner(app);
  std::mutex m;
  std::vector<int> order;
  std::promise<void> both;
  auto record = [&](CommandResult r) {
    std::lock_guard lock(m);
    order.push_back(r.value().get<int>());
    if (order.size() == 2) both.set_value();
  };
  runner.handle().invoke({"sleep", {{"ms", 300}}}, record);
  runner.handle().invoke({"sleep", {{"ms", 1}}}, record);
  ASSERT_EQ(both.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 300}));
}

TEST_F(InvokeTest, ThrowingHandlersBecomeErrorsAndTheLoopGoesOn) {
  CommandSet commands;
  commands.add_sync("boom", [](const Invoke&) -> CommandResult { throw std::runtime_error("sync bang"); });
  commands.add_async("aboom", [](Invoke) -> boost::asio::awaitable<CommandResult> {
    throw std::runtime_error("async bang");
    co_return nullptr;
  });
  commands.add_sync("ok", [](const Invoke&) -> CommandResult { return ordered_json(1); });
  ASSERT_TRUE(app.add_commands(std::move(commands)));
  HeadlessRunner runner(app);
  EXPECT_EQ(runner.invoke({"boom"}).error(), "command boom panicked: sync bang");
  EXPECT_EQ(runner.invoke({"aboom"}).error(), "command aboom panicked: async bang");
  EXPECT_EQ(runner.invoke({"ok"}).value(), 1);
}

TEST_F(InvokeTest, CallsQueuedWhenTheLoopEndsAreAnsweredOnce) {
  CommandSet commands;
  commands.add_sync("late", [](const Invoke&) -> CommandResult { return ordered_json("ran"); });
  ASSERT_TRUE(app.add_commands(std::move(commands)));
  std::atomic<int> late_answers{0};
  std::promise<CommandResult> late;
  {
    HeadlessRunner runner(app);
    ASSERT_TRUE(runner.wait_ready());
    // The call is queued behind the exit request, so the loop ends before it runs.
    runner.handle().run_on_main_thread([&] {
      runner.handle().exit(3);
      runner.handle().invoke({"late"}, [&](CommandResult r) {
        if (++late_answers == 1) late.set_value(std::move(r));
      });
    }).value();
    auto outcome = runner.wait_exit();
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ((*outcome)->exit_code, 3);
  }
  EXPECT_EQ(late.get_future().get().error(), "Command late was dropped before it answered");
  EXPECT_EQ(late_answers.load(), 1);
  std::promise<CommandResult> after;
  app.handle().invoke({"late"}, [&](CommandResult r) { after.set_value(std::move(r)); });
  EXPECT_EQ(after.get_future().get().error(), "the main event loop has ended");
}

}  // namespace
}  // namespace zelk::shell
