// Ending the real program early and late: an exit while plugins still load is an orderly
// end, not a crash the next start must recover from, and an exit with plugins loaded
// releases them.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/plugin_fixtures.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class ExitBridge : public ::testing::Test {
 protected:
  void install(const std::string& id) {
    test::copy_plugin_library(test::fixture_library(id), dirs_.data_home() / "zelk" / "plugins" / id);
  }

  std::unique_ptr<testing::BridgeProcess> start() {
    auto started = testing::BridgeProcess::start(test::bridge_options(dirs_));
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  }

  // Ends the program through end of input and answers its exit code.
  static int end(testing::BridgeProcess& zelk) {
    zelk.close_stdin();
    auto code = zelk.wait_exit(20s);
    EXPECT_TRUE(code) << code.error() << "\n" << zelk.stderr_text();
    return code.value_or(-1);
  }

  // The next start comes up normally: no blame for the earlier one, no safe mode.
  void expect_clean_next_start() {
    std::unique_ptr<testing::BridgeProcess> zelk;
    test::start_until_ready(test::bridge_options(dirs_), zelk);
    if (!zelk) return;
    auto state = zelk->request("get_safe_mode_state");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->value("ok", Json()).value("active", true), false) << state->dump();
    EXPECT_EQ(zelk->stderr_text().find("Previous boot incomplete"), std::string::npos) << zelk->stderr_text();
    EXPECT_EQ(end(*zelk), 0);
  }

  testing::TempXdgDirs dirs_ = testing::TempXdgDirs::create().value();
};

TEST_F(ExitBridge, EndOfInputRightAfterLaunchIsNotABootCrash) {
  install("fixture-good");
  for (int i = 0; i < 4; ++i) {
    auto zelk = start();
    ASSERT_TRUE(zelk);
    EXPECT_EQ(end(*zelk), 0) << zelk->stderr_text();
  }
  expect_clean_next_start();
}

TEST_F(ExitBridge, EndOfInputWhileAPluginInitializesIsNotABootCrash) {
  install("fixture-slow-init");
  install("fixture-good");
  auto zelk = start();
  ASSERT_TRUE(zelk);
  ASSERT_TRUE(test::wait_for_log(*zelk, "slow init started", 20s)) << zelk->stderr_text();
  EXPECT_EQ(end(*zelk), 0) << zelk->stderr_text();
  expect_clean_next_start();
}

TEST_F(ExitBridge, InterruptWhileAPluginInitializesIsNotABootCrash) {
  install("fixture-slow-init");
  auto zelk = start();
  ASSERT_TRUE(zelk);
  ASSERT_TRUE(test::wait_for_log(*zelk, "slow init started", 20s)) << zelk->stderr_text();
  ASSERT_EQ(::kill(zelk->pid(), SIGINT), 0);
  auto code = zelk->wait_exit(20s);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << zelk->stderr_text();
  expect_clean_next_start();
}

// fixture-good keeps the host handle its SDK gives it; the sanitizer build fails the exit
// when that keeps the plugin, its registry and the application alive past the end.
TEST_F(ExitBridge, ExitWithAPluginLoadedUnregistersIt) {
  install("fixture-good");
  std::unique_ptr<testing::BridgeProcess> zelk;
  test::start_until_ready(test::bridge_options(dirs_), zelk);
  ASSERT_TRUE(zelk);
  auto reply = zelk->request("invoke_plugin_command",
                             {{"pluginId", "fixture-good"}, {"command", "echo"}, {"args", {{"a", 1}}}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(end(*zelk), 0) << zelk->stderr_text();
  EXPECT_NE(zelk->stderr_text().find("fixture-good shutting down"), std::string::npos) << zelk->stderr_text();
}

}  // namespace
}  // namespace zelk::host
