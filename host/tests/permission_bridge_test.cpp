#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_builder.hpp"
#include "commands/dispatcher.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Every command the program registers: the application's own and its shell plugins'.
std::vector<std::string> every_built_command() {
  std::vector<std::string> out;
  const auto app = commands::app_commands();
  for (const auto& e : app.entries()) out.push_back(e.name);
  const PluginBuildContext context{.stdio_bridge = true, .args = {"zelk"}};
  for (const auto& slot : shell_plugin_table()) {
    if (slot.build == nullptr) continue;
    const auto plugin = slot.build(context);
    for (const auto& e : plugin.commands.entries()) out.push_back("plugin:" + plugin.name + "|" + e.name);
  }
  return out;
}

// The bridge's requests act as the interface's page in window "main": nothing built so far is
// refused by the gate, and what the capability leaves out is.
TEST(PermissionBridge, BuiltCommandsAnswerAndUngrantedOnesAreRefused) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs);
  testing::BridgeOptions options;
  options.executable = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelk";
  options.env = dirs->env();
  // The LAN probe goes to a loopback port nobody serves, and the window is short.
  options.env.push_back("ZELK_JELLYFIN_LAN_TARGET=127.0.0.1:9");
  options.env.push_back("ZELK_JELLYFIN_LAN_WINDOW_MS=50");
  auto started = testing::BridgeProcess::start(options);
  ASSERT_TRUE(started) << started.error();
  auto& zelk = **started;
  ASSERT_TRUE(zelk.wait_event("plugin-system-ready", 30s)) << zelk.stderr_text();

  // Restarting would replace the process under the test; its answer is not awaited.
  const std::set<std::string> ends_the_process{"restart_app"};
  const auto all = every_built_command();
  ASSERT_GT(all.size(), 40u);
  for (const auto& cmd : all) {
    if (ends_the_process.contains(cmd)) continue;
    auto reply = zelk.request(cmd, ordered_json::object(), 30s);
    ASSERT_TRUE(reply) << cmd << ": " << reply.error();
    EXPECT_TRUE(reply->contains("ok") || reply->contains("err")) << cmd;
    EXPECT_NE(reply->value("err", ordered_json()), "Command " + cmd + " not allowed by ACL") << cmd;
    EXPECT_NE(reply->value("err", ordered_json()), "Command " + cmd + " not found") << cmd;
  }

  struct Case {
    const char* cmd;
    std::string error;
  };
  const Case refused[] = {
      {"plugin:window|set_title", "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:native-render|native_render_get_surface_ready",
       "Command plugin:native-render|native_render_get_surface_ready not allowed by ACL"},
      {"plugin:process|exit", "Command plugin:process|exit not allowed by ACL"},
      {"plugin:auth-session|open", "Command plugin:auth-session|open not allowed by ACL"},
      {"plugin:auth|present_session", "plugin auth not found"},  // granted, never registered
      {"plugin:deep-link|get_current", "Command get_current not found"},
  };
  for (const auto& c : refused) {
    auto reply = zelk.request(c.cmd);
    ASSERT_TRUE(reply) << c.cmd << ": " << reply.error();
    EXPECT_EQ(reply->value("err", ordered_json()), c.error) << c.cmd;
  }
  // Bridge-only requests still act as the desktop's user, outside the gate.
  auto windows = zelk.request("__shell:windows");
  ASSERT_TRUE(windows) << windows.error();
  EXPECT_TRUE(windows->contains("ok")) << windows->dump();

  zelk.close_stdin();
  auto code = zelk.wait_exit(15s);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace zelk::host
