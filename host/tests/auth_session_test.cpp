/*
 * Starts the real zelk program with temporary XDG directories and sends plugin:auth-session
 * commands over the stdio bridge, one request per case. Every case expects an err reply and no ok
 * key. Well-formed start arguments get the kAuthSessionUnavailable refusal, malformed ones get the
 * argument-check text naming the offending key, and another command of the plugin is refused by
 * the ACL. No event may be emitted after plugin-system-ready, and closing stdin must end the
 * program with exit code 0.
 */
#include "auth_session/plugin.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Through the real program, as the interface reaches it.
TEST(AuthSessionBridge, StartChecksItsArgumentsThenRefuses) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs);
  testing::BridgeOptions options;
  // The program is found beside the test binary: /proc/self/exe links to this test's own path, so
  // its parent directory plus zelk names the sibling executable.
  options.executable = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelk";
  options.env = dirs->env();
  auto started = testing::BridgeProcess::start(options);
  ASSERT_TRUE(started) << started.error();
  auto& zelk = **started;

  // Built from the constant, so the expected refusal follows the text the plugin header defines.
  const std::string refusal(kAuthSessionUnavailable);
  // Start-up sends its own events; count from the end of start-up.
  ASSERT_TRUE(zelk.wait_event("plugin-system-ready", 30s)) << zelk.stderr_text();
  const auto events_before = zelk.events().size();
  struct Case {
    const char* what;
    std::string cmd;
    ordered_json args;
    std::string error;
  };
  // The 'without authUrl' case also sends a wrongly typed ephemeral of 5, yet the expected error
  // names authUrl, so a missing required key is reported before a bad optional one. The absent and
  // null ephemeral cases both pass the argument check and reach the refusal.
  const Case cases[] = {
      {"all three arguments", "plugin:auth-session|start",
       {{"authUrl", "https://id.example/authorize"}, {"callbackUrlScheme", "zelk"}, {"ephemeral", true}}, refusal},
      {"without ephemeral", "plugin:auth-session|start",
       {{"authUrl", "https://id.example/authorize"}, {"callbackUrlScheme", "zelk"}}, refusal},
      {"ephemeral null", "plugin:auth-session|start",
       {{"authUrl", "https://id.example/authorize"}, {"callbackUrlScheme", "zelk"}, {"ephemeral", nullptr}}, refusal},
      {"without authUrl", "plugin:auth-session|start", {{"callbackUrlScheme", "zelk"}, {"ephemeral", 5}},
       "invalid args `authUrl` for command `start`: command start missing required key authUrl"},
      {"authUrl of the wrong type", "plugin:auth-session|start", {{"authUrl", 1}},
       "invalid args `authUrl` for command `start`: invalid type: integer `1`, expected a string"},
      {"without callbackUrlScheme", "plugin:auth-session|start", {{"authUrl", "https://id.example/authorize"}},
       "invalid args `callbackUrlScheme` for command `start`: command start missing required key callbackUrlScheme"},
      {"ephemeral of the wrong type", "plugin:auth-session|start",
       {{"authUrl", "u"}, {"callbackUrlScheme", "zelk"}, {"ephemeral", "yes"}},
       "invalid args `ephemeral` for command `start`: invalid type: string \"yes\", expected a boolean"},
      {"another command of the plugin", "plugin:auth-session|open", ordered_json::object(),
       "Command plugin:auth-session|open not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto reply = zelk.request(c.cmd, c.args);
    ASSERT_TRUE(reply) << c.what << ": " << reply.error();
    // value() with a null default makes a reply lacking err compare unequal to every expected
    // string instead of throwing.
    EXPECT_EQ(reply->value("err", ordered_json()), c.error) << c.what << ": " << reply->dump();
    EXPECT_FALSE(reply->contains("ok")) << c.what;
  }
  EXPECT_EQ(zelk.events().size(), events_before);  // nothing is emitted

  // Closing stdin is the shutdown signal; the program must exit with 0 within ten seconds.
  zelk.close_stdin();
  auto code = zelk.wait_exit(10s);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace zelk::host
