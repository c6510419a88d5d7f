/*
 * Tests for the app builder's shared settings: the order of the shell plugin table, how the level
 * directives reach nested log targets, and the log plugin in a headless app with temporary XDG
 * directories, whose level-filtered records must reach both the log file and the interface sink
 * and stop once the app is destroyed.
 */
#include "app_builder.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log_sink.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/shell/recording_interface_sink.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;

TEST(ShellPluginTable, KeepsTheRegistrationOrder) {
  std::vector<std::string_view> names;
  for (const auto& slot : shell_plugin_table()) names.push_back(slot.name);
  // The exact list pins the order, so adding or moving a plugin in the table means changing this
  // list too.
  const std::vector<std::string_view> expected{
      "single-instance", "log",            "opener",        "deep-link",     "http",
      "dialog",          "process",        "auth-session",  "store",         "playback-queue",
      "native-player",   "native-render",  "oauth",         "updater",       "global-shortcut"};
  EXPECT_EQ(names, expected);
}

TEST(LogLevels, ModulesBelowAConfiguredTargetTakeItsLevel) {
  ASSERT_TRUE(core::set_levels(log_level_directives()));
  struct Case {
    const char* target;
    core::LogLevel level;
  };
  // A target below Zelk::http::blocking takes its warn level, while Zelk::http::blocking_pool,
  // which only shares its text, keeps info.
  const Case cases[] = {
      {"Zelk::initialize", spdlog::level::info},
      {"Zelk::plugins::registry::load", spdlog::level::info},
      {"Zelk::http::blocking", spdlog::level::warn},
      {"Zelk::http::blocking::protocol", spdlog::level::warn},
      {"Zelk::http::blocking_pool", spdlog::level::info},  // a sibling, not below it
      {"Zelk::http::client", spdlog::level::info},
      {"Zelk::gpu::hal::vulkan", spdlog::level::warn},
      {"Zelk::tls", spdlog::level::info},
  };
  for (const auto& c : cases) EXPECT_EQ(core::level_for(c.target), c.level) << c.target;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The "log" plugin in a real app: records reach the file (in the line form) and the interface.
TEST(LogPlugin, WritesFilteredRecordsToTheFileAndTheInterface) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs);
  auto runtime = os::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  ASSERT_TRUE(runtime);
  auto vars = dirs->variables();
  shell::AppOptions options;
  // Answers only from the temporary XDG variables, so the log file lands under the test's state
  // home.
  options.environment = [vars](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : vars)
      if (key == name) return value;
    return std::nullopt;
  };
  const auto file = dirs->state_home() / "zelk" / "logs" / std::string(kLogFileName);
  auto recorder = std::make_shared<shell::RecordingInterfaceSink>();
  {
    shell::App app((*runtime)->executor(), std::move(options));
    ASSERT_TRUE(app.add_plugin(make_log_plugin()));
    app.handle().add_interface_sink(recorder);
    shell::HeadlessRunner runner(app);
    ASSERT_TRUE(runner.wait_ready());

    core::logger("Zelk::initialize")->info("Running startup cleanup");
    core::logger("Zelk::initialize")->debug("dropped debug record");
    core::logger("Zelk::http::blocking")->info("dropped info record");
    core::logger("Zelk::http::blocking")->warn("kept warn record");
    // Waits for two log events: of the four records only the info from Zelk::initialize and the
    // warn from Zelk::http::blocking pass the levels.
    EXPECT_TRUE(recorder->wait_for(kLogEvent, 5s, 2));
    runner.handle().exit(0);
    ASSERT_TRUE(runner.wait_exit(10s));
  }

  const auto text = read_text(file);
  // The file's line form is [date][time][target][LEVEL] message, anchored at a line start.
  static const std::regex line(
      R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[Zelk::initialize\]\[INFO\] Running startup cleanup\n)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  EXPECT_NE(text.find("[Zelk::http::blocking][WARN] kept warn record\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;

  std::vector<std::string> messages;
  for (const auto& event : recorder->events_named(kLogEvent)) messages.push_back(event.payload["message"]);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].ends_with("[Zelk::initialize][INFO] Running startup cleanup")) << messages[0];
  EXPECT_TRUE(messages[1].ends_with("[Zelk::http::blocking][WARN] kept warn record")) << messages[1];

  // Once the app is gone its sinks are too.
  core::logger("Zelk::initialize")->info("after the app");
  // Flushed before reading, so a sink still attached would have written the record by now.
  core::flush_logs();
  EXPECT_EQ(read_text(file).find("after the app"), std::string::npos);
}

}  // namespace
}  // namespace zelk::host
