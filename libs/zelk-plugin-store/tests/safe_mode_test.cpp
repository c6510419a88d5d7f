/*
 * Tests how safe mode is derived from the command-line flag, the stored safe-mode flags and the
 * health of stored plugins, and how clearing the stored flags is saved. Each case opens a store in
 * its own temporary folder, sets the flags and plugins in memory, then compares the JSON state,
 * the startup reason and the effective on/off value.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "zelk/plugin_store/safe_mode.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::plugin_store {
namespace {

// Leaves the clock unpinned, since no test here looks at file names or the boot id.
PluginStore open(const testing::TempDir& dir) {
  StoreOptions o;
  o.sync = false;
  return load_plugin_store(dir.path(), std::move(o)).value();
}

// Only the id and health status are set; health is what the safe-mode quarantine list is built
// from.
void add(PluginStore& store, const std::string& id, PluginHealthStatus status) {
  ManagedPlugin p;
  p.id = id;
  p.health.status = status;
  store.data.plugins.insert_or_assign(id, p);
}

TEST(SafeModeState, ReasonsInTheirPrecedence) {
  using S = PluginHealthStatus;
  struct Case {
    const char* name;
    bool cli;
    bool active;
    bool from_crash;
    std::vector<std::pair<std::string, S>> plugins;
    std::string json;
    SafeModeReason startup;
  };
  // The order of the cases shows the precedence: command line, then the stored flag with the crash
  // flag, then the stored flag alone, then quarantines. A quarantine alone reports active with
  // reason auto_quarantine in the JSON, but the startup reason stays Normal and effective safe
  // mode stays off.
  const std::vector<Case> cases = {
      {"command line wins over everything", true, true, true, {{"q", S::Quarantined}},
       R"({"active":true,"reason":"cli_forced","quarantinedPluginIds":[]})", SafeModeReason::CliForced},
      {"stored after a crash", false, true, true, {{"a", S::Healthy}, {"q", S::Quarantined}},
       R"({"active":true,"reason":"boot_crash","quarantinedPluginIds":["q"]})", SafeModeReason::BootCrash},
      {"stored by the user", false, true, false, {},
       R"({"active":true,"reason":"user_enabled","quarantinedPluginIds":[]})", SafeModeReason::UserEnabled},
      {"crash flag alone is not safe mode", false, false, true, {{"a", S::LoadFailed}},
       R"({"active":false,"reason":"normal","quarantinedPluginIds":[]})", SafeModeReason::Normal},
      {"a quarantine alone", false, false, false, {{"p", S::Quarantined}, {"q", S::Quarantined}},
       R"({"active":true,"reason":"auto_quarantine","quarantinedPluginIds":["p","q"]})", SafeModeReason::Normal},
  };
  for (const auto& c : cases) {
    testing::TempDir dir = testing::TempDir::create().value();
    auto store = open(dir);
    store.data.safe_mode_active = c.active;
    store.data.safe_mode_from_boot_crash = c.from_crash;
    for (const auto& [id, status] : c.plugins) add(store, id, status);
    const BootCliOptions cli{c.cli, false};
    EXPECT_EQ(to_json_value(safe_mode_state(cli, &store)).dump(), c.json) << c.name;
    EXPECT_EQ(startup_safe_mode_reason(cli, store.data), c.startup) << c.name;
    // Effective safe mode is just the command-line flag or the stored active flag; the crash flag
    // and quarantines never turn it on by themselves.
    EXPECT_EQ(effective_safe_mode(cli, store.data), c.cli || c.active) << c.name;
  }
}

TEST(SafeModeState, WithoutAStoreOnlyTheCommandLineCounts) {
  EXPECT_EQ(to_json_value(safe_mode_state({}, nullptr)).dump(),
            R"({"active":false,"reason":"normal","quarantinedPluginIds":[]})");
  // With no store, the command-line flag alone decides the reason.
  EXPECT_EQ(safe_mode_state({true, true}, nullptr).reason, SafeModeReason::CliForced);
}

TEST(ClearSafeMode, TurnsBothFlagsOffAndSaves) {
  testing::TempDir dir = testing::TempDir::create().value();
  auto store = open(dir);
  store.data.safe_mode_active = true;
  store.data.safe_mode_from_boot_crash = true;
  add(store, "q", PluginHealthStatus::Quarantined);
  ASSERT_TRUE(save_plugin_store(store));
  ASSERT_TRUE(clear_safe_mode_in_store(store));
  store.lock = {};  // as the process ends
  auto reopened = open(dir);
  EXPECT_FALSE(reopened.data.safe_mode_active);
  EXPECT_FALSE(reopened.data.safe_mode_from_boot_crash);
  // Clearing removes both flags, but a quarantined plugin still produces the auto_quarantine
  // reason.
  EXPECT_EQ(safe_mode_state({}, &reopened).reason, SafeModeReason::AutoQuarantine) << "quarantines stay";

  store.data.safe_mode_active = true;
  // A hook that stops at every step makes the save fail at its first step.
  store.options.stop_save_at = [](core::SaveStep) { return true; };
  EXPECT_FALSE(clear_safe_mode_in_store(store));
  EXPECT_FALSE(store.data.safe_mode_active) << "cleared in memory even when the save fails";
}

// The payload lists reason before active, the reverse of the state JSON, which begins with active.
TEST(SafeModeEvent, PayloadMembersInOrder) {
  EXPECT_EQ(safe_mode_event_payload(SafeModeReason::Normal, false).dump(), R"({"reason":"normal","active":false})");
  EXPECT_EQ(safe_mode_event_payload(SafeModeReason::BootCrash, true).dump(),
            R"({"reason":"boot_crash","active":true})");
}

}  // namespace
}  // namespace zelk::plugin_store
