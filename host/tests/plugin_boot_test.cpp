// The plugin-system start-up through the real program: a plugin that kills
// the process while it loads, the next start's recovery, an empty store and
// command-line safe mode.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/plugin_fixtures.hpp"
#include "zelk/core/document.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

namespace fs = std::filesystem;
namespace ps = plugin_store;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// kCrasher's initialize ends the process with code 86, which the tests expect as the first run's
// exit status.
constexpr const char* kCrasher = "fixture-exit-on-init";
constexpr const char* kGood = "fixture-good";

using test::read_text;

struct Zelk {
  // Each test gets fresh temporary XDG directories. value() throws if they cannot be created, so
  // the test fails at construction.
  testing::TempXdgDirs dirs = testing::TempXdgDirs::create().value();

  fs::path data_dir() const { return dirs.data_home() / "zelk"; }
  // One log file under the state home collects the output of every start in a test, so later reads
  // see all runs together.
  fs::path log_file() const { return dirs.state_home() / "zelk" / "logs" / "zelk.log"; }

  // Copies a fixture's library (none when `fixture` is empty) into the plugin's directory and
  // records the plugin as installed.
  void install(const std::string& id) { install_as(id, id); }
  // Passing a fixture different from `id` installs one library under another name. api_stamp is
  // recorded as the plugin's API version, so a stamp of 5 against the host's 6 gives an ABI
  // mismatch.
  void install_as(const std::string& id, const std::string& fixture,
                  std::optional<std::uint32_t> api_stamp = std::nullopt) {
    const auto dir = data_dir() / "plugins" / id;
    fs::create_directories(dir);
    if (!fixture.empty()) test::copy_plugin_library(test::fixture_library(fixture), dir);
    auto registration = test::registration_of(id, "0.1.0", dir);
    registration.plugin_api_version = api_stamp;
    test::record_installed(data_dir(), registration);
  }

  // Reads the store from disk, so it reflects only what a run has written. Tests call it after the
  // process has exited.
  ps::PluginStoreData stored() const { return test::stored_data(data_dir()); }

  // A failed start is recorded as a test failure and returns nullptr. Callers then stop on it with
  // ASSERT_TRUE.
  std::unique_ptr<testing::BridgeProcess> start(std::vector<std::string> args = {}) {
    auto options = test::bridge_options(dirs);
    options.extra_args = std::move(args);
    auto started = testing::BridgeProcess::start(options);
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  }
};

// The "plugin" prefix covers both the "plugin:..." events and "plugin-system-ready". system_error
// is added so a failed store open shows up, and arrival order is kept.
std::vector<std::string> plugin_event_names(const testing::BridgeProcess& zelk) {
  std::vector<std::string> names;
  for (const auto& e : zelk.events())
    if (e.name.starts_with("plugin") || e.name == "system_error") names.push_back(e.name);
  return names;
}

// Returns the "ok" value, or null JSON when the reply is missing or carries "err", with the
// failure recorded. A command whose success result is null therefore passes only through that
// recorded expectation.
ordered_json ok(testing::BridgeProcess& zelk, std::string_view cmd, ordered_json args = ordered_json::object()) {
  auto reply = zelk.request(cmd, std::move(args));
  EXPECT_TRUE(reply) << reply.error();
  if (!reply) return nullptr;
  EXPECT_TRUE(reply->contains("ok")) << reply->dump();
  return reply->value("ok", ordered_json());
}

// Lines of `text` that contain one of `needles`, in file order, reduced to the needle.
std::vector<std::string> in_order(const std::string& text, const std::vector<std::string>& needles) {
  // A line matching several needles adds each of them, in the order of `needles`. A final line
  // without a newline is still read, because npos is treated as the end of the text.
  std::vector<std::string> seen;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    for (const auto& n : needles)
      if (line.find(n) != std::string_view::npos) seen.push_back(n);
    // Steps past the newline; after the last line, start exceeds the size and the loop ends.
    start = end + 1;
  }
  return seen;
}

TEST(PluginBoot, ACrashWhileLoadingQuarantinesThePluginAtTheNextStart) {
  Zelk zelk;
  zelk.install(kCrasher);

  {
    // Each scope ends its process before the store is read from disk.
    auto first = zelk.start();
    ASSERT_TRUE(first);
    auto code = first->wait_exit(30s);
    ASSERT_TRUE(code) << code.error() << first->stderr_text();
    EXPECT_EQ(*code, 86) << "the plugin's initialize ended the process";
    EXPECT_FALSE(first->wait_event("plugin-system-ready", 0ms));
  }
  // The crashed run leaves its journal InProgress in the LoadingPlugins phase, with the crasher's
  // dlopen as the last step. This is what the next start reads to find which plugin to quarantine.
  const auto crashed = zelk.stored();
  EXPECT_EQ(crashed.boot_journal.status, ps::BootStatus::InProgress);
  EXPECT_EQ(crashed.boot_journal.host_phase, ps::HostPhase::LoadingPlugins);
  ASSERT_FALSE(crashed.boot_journal.entries.empty());
  EXPECT_EQ(crashed.boot_journal.entries.back().plugin_id, kCrasher);
  EXPECT_EQ(crashed.boot_journal.entries.back().step, "plugin:dlopen");

  {
    auto second = zelk.start();
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->wait_event("plugin-system-ready", 30s)) << second->stderr_text();
    // Recovery announces safe mode before the incident and the quarantine, and all three come
    // before readiness.
    EXPECT_THAT(plugin_event_names(*second),
                ElementsAre("plugin:safe_mode", "plugin:incident", "plugin:quarantined", "plugin-system-ready"));
    EXPECT_EQ(second->wait_event("plugin:safe_mode", 0ms)->dump(), R"({"reason":"boot_crash","active":true})");
    EXPECT_EQ(second->wait_event("plugin:quarantined", 0ms)->dump(), R"({"plugin_id":"fixture-exit-on-init"})");
    const auto incident = *second->wait_event("plugin:incident", 0ms);
    EXPECT_EQ(incident["kind"], "PLUGIN_QUARANTINE");
    EXPECT_EQ(incident["pluginId"], kCrasher);
    EXPECT_EQ(incident["detail"], "Plugin quarantined during boot recovery");

    EXPECT_EQ(ok(*second, "get_safe_mode_state").dump(),
              R"({"active":true,"reason":"boot_crash","quarantinedPluginIds":["fixture-exit-on-init"]})");
    EXPECT_EQ(ok(*second, "is_plugin_system_ready"), true);
    EXPECT_EQ(ok(*second, "is_plugin_enabled", {{"pluginId", kCrasher}}), false);
    // The quarantine counts as one failure. Since the plugin was never loaded, there is no loaded
    // version.
    const auto health = ok(*second, "get_plugin_health", {{"pluginId", kCrasher}});
    EXPECT_EQ(health["status"], "quarantined");
    EXPECT_EQ(health["quarantineReason"], "boot_crash");
    EXPECT_EQ(health["lastError"], "Previous boot did not complete loading this plugin");
    EXPECT_EQ(health["failureCount"], 1);
    EXPECT_EQ(health["isLoaded"], false);
    EXPECT_FALSE(health.contains("loadedVersion"));

    // Clearing the stored safe mode leaves the quarantine in charge.
    EXPECT_EQ(ok(*second, "clear_safe_mode"), nullptr);
    // The report stays active, now attributed to the quarantine instead of the boot crash.
    EXPECT_EQ(ok(*second, "get_safe_mode_state").dump(),
              R"({"active":true,"reason":"auto_quarantine","quarantinedPluginIds":["fixture-exit-on-init"]})");
    second->close_stdin();
    auto code = second->wait_exit(30s);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
    const auto events = second->events();
    // On a clean exit, the last event turns safe mode off with reason normal.
    EXPECT_EQ(events.back().name, "plugin:safe_mode");
    EXPECT_EQ(events.back().payload.dump(), R"({"reason":"normal","active":false})");
  }

  const auto log = read_text(zelk.log_file());
  // The log is read before the third start. The exact match means each line appears once across
  // both runs, in this order, so the crashed first run wrote none of them.
  EXPECT_THAT(in_order(log, {"⚠️ Previous boot incomplete at plugin 'fixture-exit-on-init' — quarantining",
                             "⏭️ Skipping plugin load (--safe-mode)", "✅ Plugin system initialized",
                             "✅ Plugin system ready, notifying frontend"}),
              ElementsAre("⚠️ Previous boot incomplete at plugin 'fixture-exit-on-init' — quarantining",
                          "⏭️ Skipping plugin load (--safe-mode)", "✅ Plugin system initialized",
                          "✅ Plugin system ready, notifying frontend"));
  // The clean second exit completes the journal and does not store safe mode as active, but the
  // quarantine is kept.
  const auto after = zelk.stored();
  EXPECT_EQ(after.boot_journal.status, ps::BootStatus::Complete);
  EXPECT_FALSE(after.safe_mode_active);
  EXPECT_EQ(after.plugins.at(kCrasher).health.status, ps::PluginHealthStatus::Quarantined);

  // The third start loads again, still without the quarantined plugin, and says why.
  auto third = zelk.start();
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->wait_event("plugin-system-ready", 30s)) << third->stderr_text();
  EXPECT_EQ(third->wait_event("plugin:safe_mode", 0ms)->dump(), R"({"reason":"auto_quarantine","active":true})");
  third->close_stdin();
  ASSERT_TRUE(third->wait_exit(30s));
  // The empty schedule shows that the quarantined plugin is left out of loading.
  EXPECT_THAT(read_text(zelk.log_file()), HasSubstr("  Plugins scheduled for load: []"));
}

TEST(PluginBoot, AnEmptyStoreRunsEveryLoadPhaseAndCompletesTheJournal) {
  Zelk zelk;
  auto process = zelk.start();
  ASSERT_TRUE(process);
  ASSERT_TRUE(process->wait_event("plugin-system-ready", 30s)) << process->stderr_text();
  // An empty store brings no safe mode, no incident and no system error, only the readiness event.
  EXPECT_THAT(plugin_event_names(*process), ElementsAre("plugin-system-ready"));
  EXPECT_EQ(ok(*process, "get_safe_mode_state").dump(), R"({"active":false,"reason":"normal","quarantinedPluginIds":[]})");
  EXPECT_EQ(ok(*process, "get_all_plugin_health"), ordered_json::array());
  process->close_stdin();
  ASSERT_TRUE(process->wait_exit(30s));

  const std::vector<std::string> lines = {
      "🔌 Initializing plugin system...",   "🔌 Starting plugin system initialization...",
      "🔍 Loading plugins from PluginStore...", "  Plugins scheduled for load: []",
      "✅ Dynamic plugin loading complete",  "🔗 Running post_init for all plugins...",
      "✅ post_init complete",               "✅ Plugin registry loaded 0 plugins",
      "✅ Plugin system initialized",        "✅ Plugin system ready, notifying frontend"};
  // Equality with the needle list means every phase line is logged exactly once, in this order.
  EXPECT_EQ(in_order(read_text(zelk.log_file()), lines), lines);
  const auto stored = zelk.stored();
  EXPECT_EQ(stored.boot_journal.status, ps::BootStatus::Complete);
  // Both the status and the host phase must reach Complete.
  EXPECT_EQ(stored.boot_journal.host_phase, ps::HostPhase::Complete);
}

TEST(PluginBoot, AnInstalledPluginLoadsAndCommandLineSafeModeHoldsItBack) {
  Zelk zelk;
  zelk.install(kGood);
  {
    auto normal = zelk.start();
    ASSERT_TRUE(normal);
    ASSERT_TRUE(normal->wait_event("plugin-system-ready", 30s)) << normal->stderr_text();
    const auto health = ok(*normal, "get_plugin_health", {{"pluginId", kGood}});
    EXPECT_EQ(health["isLoaded"], true) << health.dump();
    EXPECT_EQ(health["status"], "healthy");
    EXPECT_TRUE(health.contains("loadedVersion"));
    normal->close_stdin();
    ASSERT_TRUE(normal->wait_exit(30s));
  }
  const auto loaded = zelk.stored();
  std::vector<std::string> steps;
  // Each journal entry becomes "step plugin_id", for example "plugin:dlopen fixture-good".
  for (const auto& e : loaded.boot_journal.entries) steps.push_back(e.step + " " + e.plugin_id);
  EXPECT_THAT(steps, ElementsAre("plugin:dlopen fixture-good", "plugin:loaded fixture-good",
                                 "plugin:post_init fixture-good"));

  auto safe = zelk.start({"--safe-mode"});
  ASSERT_TRUE(safe);
  ASSERT_TRUE(safe->wait_event("plugin-system-ready", 30s)) << safe->stderr_text();
  // Under --safe-mode, two safe_mode events come before readiness; the payload checked next
  // reports cli_forced.
  EXPECT_THAT(plugin_event_names(*safe), ElementsAre("plugin:safe_mode", "plugin:safe_mode", "plugin-system-ready"));
  EXPECT_EQ(safe->wait_event("plugin:safe_mode", 0ms)->dump(), R"({"reason":"cli_forced","active":true})");
  EXPECT_EQ(ok(*safe, "get_safe_mode_state").dump(), R"({"active":true,"reason":"cli_forced","quarantinedPluginIds":[]})");
  EXPECT_EQ(ok(*safe, "get_plugin_health", {{"pluginId", kGood}})["isLoaded"], false);
  safe->close_stdin();
  ASSERT_TRUE(safe->wait_exit(30s));
  const auto after = zelk.stored();
  // The safe-mode run loaded nothing, and its empty journal replaces the previous run's three
  // steps.
  EXPECT_TRUE(after.boot_journal.entries.empty()) << "nothing was loaded";
  EXPECT_EQ(after.boot_journal.status, ps::BootStatus::Complete);
  EXPECT_FALSE(after.safe_mode_active) << "--safe-mode lasts for the run only";
  EXPECT_THAT(read_text(zelk.log_file()), HasSubstr("🛡️ CLI safe mode requested (--safe-mode)"));
}

TEST(PluginBoot, OnePluginsFailureNeverStopsTheOthers) {
  Zelk zelk;
  // Three plugins are each set up to fail at a different stage, next to one that works.
  zelk.install_as("a-missing", "");
  zelk.install_as("b-old-api", kGood, 5);
  zelk.install_as("c-refuses", "fixture-init-fails");
  zelk.install(kGood);
  {
    auto process = zelk.start();
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->wait_event("plugin-system-ready", 30s)) << process->stderr_text();
    EXPECT_EQ(ok(*process, "get_plugin_health", {{"pluginId", kGood}})["isLoaded"], true);
    process->close_stdin();
    ASSERT_TRUE(process->wait_exit(30s));
  }
  const auto stored = zelk.stored();
  std::vector<std::string> steps;
  for (const auto& e : stored.boot_journal.entries) steps.push_back(e.step + " " + e.plugin_id);
  // a-missing has no library and leaves no journal entry. b-old-api stops at the API check before
  // dlopen, and c-refuses gets only as far as dlopen. Only fixture-good reaches loaded and
  // post_init.
  EXPECT_THAT(steps, ElementsAre("plugin:abi_mismatch b-old-api", "plugin:dlopen c-refuses",
                                 "plugin:dlopen fixture-good", "plugin:loaded fixture-good",
                                 "plugin:post_init fixture-good"));
  EXPECT_EQ(stored.boot_journal.status, ps::BootStatus::Complete);

  struct Expect {
    const char* id;
    ps::PluginHealthStatus status;
    std::string error_part;
  };
  // An empty error_part marks the healthy case, which must have no last error and a recorded
  // success time.
  const Expect expected[] = {
      {"a-missing", ps::PluginHealthStatus::LoadFailed, "plugin.so not found in plugin directory"},
      {"b-old-api", ps::PluginHealthStatus::LoadFailed, "Plugin API version mismatch: host expects 6, plugin has 5."},
      {"c-refuses", ps::PluginHealthStatus::LoadFailed, "fixture refuses to start"},
      {kGood, ps::PluginHealthStatus::Healthy, ""},
  };
  for (const auto& e : expected) {
    const auto& health = stored.plugins.at(e.id).health;
    EXPECT_EQ(health.status, e.status) << e.id;
    if (e.error_part.empty()) {
      EXPECT_FALSE(health.last_error) << e.id;
      EXPECT_TRUE(health.last_success_at) << e.id;
    } else {
      // value_or("") makes an absent error fail the substring check instead of throwing.
      EXPECT_THAT(health.last_error.value_or(""), HasSubstr(e.error_part)) << e.id;
    }
  }
  const auto log = read_text(zelk.log_file());
  EXPECT_THAT(log, HasSubstr(R"(  Plugins scheduled for load: ["a-missing", "b-old-api", "c-refuses", "fixture-good"])"));
  EXPECT_THAT(log, HasSubstr(R"(  📚 Loading plugin library: Some("plugin.so"))"));
  // Only fixture-good reaches the registry, hence the count of 1.
  EXPECT_THAT(log, HasSubstr("✅ Plugin registry loaded 1 plugins"));
}

TEST(PluginBoot, PersistedSafeModeOutlivesTheRunThatAskedForIt) {
  Zelk zelk;
  zelk.install(kGood);
  {
    auto process = zelk.start({"--safe-mode-persist"});
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->wait_event("plugin-system-ready", 30s)) << process->stderr_text();
    EXPECT_THAT(plugin_event_names(*process), ElementsAre("plugin:safe_mode", "plugin:safe_mode", "plugin-system-ready"));
    process->close_stdin();
    ASSERT_TRUE(process->wait_exit(30s));
  }
  // The persisting run stores safe mode as active and not caused by a boot crash.
  EXPECT_TRUE(zelk.stored().safe_mode_active);
  EXPECT_FALSE(zelk.stored().safe_mode_from_boot_crash);

  auto next = zelk.start();
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->wait_event("plugin-system-ready", 30s)) << next->stderr_text();
  // Without any flag, the next start reads the stored state as user_enabled and keeps the plugin
  // unloaded.
  EXPECT_EQ(next->wait_event("plugin:safe_mode", 0ms)->dump(), R"({"reason":"user_enabled","active":true})");
  EXPECT_EQ(ok(*next, "get_safe_mode_state").dump(),
            R"({"active":true,"reason":"user_enabled","quarantinedPluginIds":[]})");
  EXPECT_EQ(ok(*next, "get_plugin_health", {{"pluginId", kGood}})["isLoaded"], false);
  next->close_stdin();
  ASSERT_TRUE(next->wait_exit(30s));
}

TEST(PluginBoot, AStoreThatCannotBeOpenedIsReportedAndReadinessStillFollows) {
  Zelk zelk;
  // Another process holds the store's lock (this test, here), so the program cannot open it.
  fs::create_directories(zelk.data_dir() / "plugins");
  // `held` keeps the lock on registry.json until the end of the test, after the process has
  // exited.
  auto held = core::lock_document(zelk.data_dir() / "plugins" / "registry.json");
  ASSERT_TRUE(held) << held.error().error;
  auto process = zelk.start();
  ASSERT_TRUE(process);
  ASSERT_TRUE(process->wait_event("plugin-system-ready", 30s)) << process->stderr_text();
  // The failure shows up as one system_error before readiness, and readiness is still announced
  // and still reported true.
  EXPECT_THAT(plugin_event_names(*process), ElementsAre("system_error", "plugin-system-ready"));
  const auto error = *process->wait_event("system_error", 0ms);
  EXPECT_EQ(error["type"], "plugin_system_init_failed");
  EXPECT_EQ(error["severity"], "critical");
  EXPECT_THAT(error["message"].get<std::string>(),
              ::testing::StartsWith("Failed to initialize plugin system: Failed to open PluginStore: "));
  EXPECT_EQ(ok(*process, "is_plugin_system_ready"), true);
  // Without a registered store the store commands are refused; the safe-mode report still answers.
  auto refused = process->request("is_plugin_enabled", {{"pluginId", "x"}});
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused->value("err", ""), HasSubstr("state not managed"));
  EXPECT_EQ(ok(*process, "get_safe_mode_state").dump(), R"({"active":false,"reason":"normal","quarantinedPluginIds":[]})");
  process->close_stdin();
  ASSERT_TRUE(process->wait_exit(30s));
  EXPECT_THAT(read_text(zelk.log_file()), HasSubstr("❌ Failed to setup plugin system: Failed to open PluginStore: "));
}

TEST(PluginBoot, CommandLineSafeModeAfterACrashBlamesNobody) {
  Zelk zelk;
  zelk.install(kCrasher);
  {
    auto first = zelk.start();
    ASSERT_TRUE(first);
    auto code = first->wait_exit(30s);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 86);
  }
  // -S is checked against the same two safe_mode events that --safe-mode produces.
  auto safe = zelk.start({"-S"});
  ASSERT_TRUE(safe);
  ASSERT_TRUE(safe->wait_event("plugin-system-ready", 30s)) << safe->stderr_text();
  EXPECT_THAT(plugin_event_names(*safe), ElementsAre("plugin:safe_mode", "plugin:safe_mode", "plugin-system-ready"));
  // Forced safe mode skips crash recovery. The crasher is neither quarantined nor blamed and stays
  // healthy, and the store holds no safe mode afterwards.
  EXPECT_EQ(ok(*safe, "get_plugin_health", {{"pluginId", kCrasher}})["status"], "healthy");
  safe->close_stdin();
  ASSERT_TRUE(safe->wait_exit(30s));
  const auto stored = zelk.stored();
  EXPECT_FALSE(stored.safe_mode_active);
  EXPECT_FALSE(stored.safe_mode_from_boot_crash);
  EXPECT_EQ(stored.boot_journal.status, ps::BootStatus::Complete);
  EXPECT_THAT(read_text(zelk.log_file()), ::testing::Not(HasSubstr("Previous boot incomplete")));
}

}  // namespace
}  // namespace zelk::host
