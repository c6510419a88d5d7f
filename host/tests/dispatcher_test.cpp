/*
 * Tests the host command table through a headless runner. Calls that name an unknown command, lack
 * or mistype arguments, or need unregistered state must be refused with exact messages. Registered
 * state, platform information and a TCP reachability probe must answer. The runner is started in
 * each test rather than in SetUp, so a test can register state with the app first.
 */
#include "commands/dispatcher.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "initialize.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"

namespace zelk::host::commands {
namespace {

using nlohmann::ordered_json;

class Dispatcher : public ::testing::Test {
 protected:
  // Only the command table is added here, without the set-up that registers plugin-ready state.
  void SetUp() override {
    auto created = os::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
    ASSERT_TRUE(created) << created.error();
    runtime_ = std::move(*created);
    app_ = std::make_unique<shell::App>(runtime_->executor());
    ASSERT_TRUE(app_->add_commands(app_commands()));
  }
  // The runner refers to *app_, so it is destroyed before the app.
  void TearDown() override {
    runner_.reset();
    app_.reset();
  }
  // Each call replaces the runner, and the test waits until it is ready before any invoke.
  shell::HeadlessRunner& run() {
    runner_ = std::make_unique<shell::HeadlessRunner>(*app_);
    EXPECT_TRUE(runner_->wait_ready());
    return *runner_;
  }
  shell::CommandResult call(std::string cmd, ordered_json args = ordered_json::object()) {
    return runner_->invoke(shell::InvokeRequest{std::move(cmd), std::move(args)});
  }

  std::unique_ptr<os::Runtime> runtime_;
  std::unique_ptr<shell::App> app_;
  std::unique_ptr<shell::HeadlessRunner> runner_;
};

// Command names are matched exactly, so case differences and a trailing space are unknown. host is
// checked before port. A numeric string for port fails the u16 type check. The last case fails
// only on the missing state.
TEST_F(Dispatcher, RejectsBeforeAnyBodyRuns) {
  run();
  struct Case {
    std::string cmd;
    ordered_json args;
    std::string error;
  };
  const Case cases[] = {
      {"nope", ordered_json::object(), "Command nope not found"},
      {"Get_platform_info", ordered_json::object(), "Command Get_platform_info not found"},
      {"IS_PLUGIN_SYSTEM_READY", ordered_json::object(), "Command IS_PLUGIN_SYSTEM_READY not found"},
      {"get_platform_info ", ordered_json::object(), "Command get_platform_info  not found"},
      {"probe_server", ordered_json::object(),
       "invalid args `host` for command `probe_server`: command probe_server missing required key host"},
      {"probe_server", {{"host", "127.0.0.1"}},
       "invalid args `port` for command `probe_server`: command probe_server missing required key port"},
      {"probe_server", {{"host", 127}, {"port", 80}},
       "invalid args `host` for command `probe_server`: invalid type: integer `127`, expected a string"},
      {"probe_server", {{"host", "127.0.0.1"}, {"port", "80"}},
       "invalid args `port` for command `probe_server`: invalid type: string \"80\", expected u16"},
      // The state is registered by set-up, which this app does not run.
      {"is_plugin_system_ready", ordered_json::object(),
       "state not managed for field `ready` on command `is_plugin_system_ready`"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.cmd, c.args);
    ASSERT_FALSE(reply) << c.cmd << " " << c.args.dump() << " answered " << reply->dump();
    EXPECT_EQ(reply.error(), c.error) << c.cmd << " " << c.args.dump();
  }
}

TEST_F(Dispatcher, AnswersFromTheRegisteredState) {
  // The shared object is registered, so setting value later changes the next answer, which shows
  // the command reads the live state.
  auto ready = std::make_shared<PluginSystemReady>();
  ASSERT_TRUE(app_->handle().manage(ready));
  run();
  auto before = call("is_plugin_system_ready");
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(*before, false);
  ready->value = true;
  auto after = call("is_plugin_system_ready");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, true);

  auto platform = call("get_platform_info");
  ASSERT_TRUE(platform) << platform.error();
  const auto& info = *platform;
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["identifier"].get<std::string>(), "linux-" + info["arch"].get<std::string>());
  EXPECT_EQ(info["pluginApiVersion"], 6);
  // The platform answer has exactly four keys, and identifier is "linux-" joined with arch.
  EXPECT_EQ(info.size(), 4u);
}

TEST_F(Dispatcher, ProbeServerReportsWhetherALoopbackPortAccepts) {
  run();
  boost::asio::io_context io;
  // This acceptor listens but never accepts. The kernel still completes the connection, which is
  // enough for the probe to answer true.
  boost::asio::ip::tcp::acceptor open(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto open_port = open.local_endpoint().port();
  std::uint16_t closed_port = 0;
  {
    boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = closed.local_endpoint().port();
  }
  auto reachable = call("probe_server", {{"host", "127.0.0.1"}, {"port", open_port}});
  ASSERT_TRUE(reachable) << reachable.error();
  EXPECT_EQ(*reachable, true);
  auto refused = call("probe_server", {{"host", "127.0.0.1"}, {"port", closed_port}});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(*refused, false);
}

}  // namespace
}  // namespace zelk::host::commands
