/*
 * Tests the journal that detects a crashed plugin startup and the steps around it.
 * boot_journal_suspect picks the plugin to blame from the newest plugin step.
 * reconcile_previous_boot turns an unfinished previous journal into a quarantine and a stored safe
 * mode. begin, set-phase, record and complete each write the journal to disk straight away. The
 * command-line safe-mode flags are parsed on their own. Most checks reload the saved document
 * instead of reading memory, and the order matters: reconcile must read the old journal before
 * begin_boot_journal replaces it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/store_fixture.hpp"
#include "zelk/plugin_store/boot_cli.hpp"
#include "zelk/plugin_store/boot_journal.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::plugin_store {
namespace {

namespace fs = std::filesystem;

// Messages logged under the boot journal's target while it lives.
struct JournalLog : test::TargetLog {
  // Only messages under this exact target string are captured, so renaming the target makes the
  // tests that expect no log, or an exact message, check the wrong thing.
  JournalLog() : TargetLog("Zelk::plugins::boot_journal") {}
};

using test::t0;

struct Fixture : test::StoreFixture {
  // Replaces the stored journal the way an earlier start would have left it and saves it at once.
  // The fixed id "old-1" lets later checks prove a new id was issued. Every entry gets the fixture
  // clock's time.
  void journal(BootStatus status, HostPhase phase, std::vector<std::pair<std::string, std::string>> steps) {
    auto& j = store.data.boot_journal;
    j.boot_id = "old-1";
    j.status = status;
    j.host_phase = phase;
    // Clearing first means the journal holds exactly the given steps, never leftovers from the
    // fixture's fresh journal.
    j.entries.clear();
    for (auto& [id, step] : steps) j.entries.push_back({id, step, now});
    EXPECT_TRUE(save_plugin_store(store));
  }
};

// Steps run oldest to newest. The suspect is the plugin of the newest step that starts with the
// exact lowercase "plugin:", unless that step is "plugin:loaded", which leaves no suspect. For
// example, dlopen a then loaded b gives no suspect even though a never reported loaded. Steps like
// "host:thing", "plug", "plugin" and "Plugin:init" are passed over. Any other plugin step blames,
// including post_init, the bare "plugin:" and unknown names.
TEST(BootJournalSuspect, NewestPluginStepDecides) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> steps;
    std::optional<std::string> suspect;
  };
  const std::vector<Case> cases = {
      {"no entries", {}, std::nullopt},
      {"dlopen last", {{"a", "plugin:init"}, {"a", "plugin:loaded"}, {"b", "plugin:dlopen"}}, "b"},
      {"loaded last clears older unfinished ones", {{"a", "plugin:dlopen"}, {"b", "plugin:loaded"}}, std::nullopt},
      {"non-plugin steps after are passed over", {{"a", "plugin:post_init"}, {"x", "host:thing"}, {"y", "plug"}}, "a"},
      {"bare prefix blames", {{"a", "plugin:loaded"}, {"c", "plugin:"}}, "c"},
      {"unknown plugin step blames", {{"a", "plugin:whatever"}}, "a"},
      {"only foreign steps", {{"a", "boot"}, {"b", "plugin"}}, std::nullopt},
      {"prefix is case-sensitive", {{"a", "plugin:dlopen"}, {"b", "Plugin:init"}}, "a"},
  };
  for (const auto& c : cases) {
    BootJournal j;
    // All entries share one timestamp, so only their order in the vector can decide the suspect.
    for (const auto& [id, step] : c.steps) j.entries.push_back({id, step, t0()});
    EXPECT_EQ(boot_journal_suspect(j), c.suspect) << c.name;
  }
}

// A journal marked Complete leaves the store untouched in memory and on disk and logs nothing,
// even with a dlopen entry that would otherwise name plugin a. The status alone decides.
TEST(ReconcilePreviousBoot, CompleteJournalChangesNothing) {
  Fixture f;
  f.add("a");
  f.journal(BootStatus::Complete, HostPhase::Complete, {{"a", "plugin:dlopen"}});
  // Saved again so that the snapshot taken next matches the document byte for byte before
  // reconcile runs.
  ASSERT_TRUE(save_plugin_store(f.store));
  const auto before = f.store.data;
  JournalLog logs;
  ASSERT_TRUE(reconcile_previous_boot(f.store, false));
  EXPECT_EQ(f.store.data, before);
  EXPECT_EQ(f.on_disk(), before);
  EXPECT_TRUE(logs.messages().empty());
}

// Trace: b loaded, then a dlopen, makes a the suspect. a's failure_count goes from 2 to 3, it is
// quarantined with the boot-crash reason and error at the fixture's now, and b stays healthy. Both
// safe-mode flags are stored.
TEST(ReconcilePreviousBoot, UnfinishedWithSuspectQuarantinesAndStoresSafeMode) {
  Fixture f;
  f.add("a").health.failure_count = 2;
  f.add("b");
  f.journal(BootStatus::InProgress, HostPhase::LoadingPlugins, {{"b", "plugin:loaded"}, {"a", "plugin:dlopen"}});
  JournalLog logs;
  ASSERT_TRUE(reconcile_previous_boot(f.store, false));
  // Run after reconcile, as at startup. The disk state after both calls shows that begin keeps the
  // quarantine and the safe-mode flags while it swaps in an empty HostSetup journal with a new id.
  ASSERT_TRUE(begin_boot_journal(f.store));

  const auto disk = f.on_disk();
  const auto& a = disk.plugins.at("a");
  EXPECT_EQ(a.health.status, PluginHealthStatus::Quarantined);
  EXPECT_EQ(a.health.quarantine_reason, QuarantineReason::BootCrash);
  EXPECT_EQ(a.health.last_error, std::string(kBootCrashError));
  EXPECT_EQ(a.health.failure_count, 3u);
  EXPECT_EQ(a.health.quarantined_at, f.now);
  EXPECT_EQ(disk.plugins.at("b").health.status, PluginHealthStatus::Healthy);
  EXPECT_TRUE(disk.safe_mode_active);
  EXPECT_TRUE(disk.safe_mode_from_boot_crash);
  EXPECT_EQ(disk.boot_journal.status, BootStatus::InProgress);
  EXPECT_EQ(disk.boot_journal.host_phase, HostPhase::HostSetup);
  EXPECT_TRUE(disk.boot_journal.entries.empty());
  EXPECT_NE(disk.boot_journal.boot_id, "old-1");
  EXPECT_TRUE(logs.contains("⚠️ Previous boot incomplete at plugin 'a' — quarantining"));
}

// With no suspect, nothing is quarantined but safe mode is still stored, and the log names the
// host phase. The three cases are: no entries; a dlopen cleared by a newer loaded; and only a
// loaded.
TEST(ReconcilePreviousBoot, UnfinishedWithoutSuspectNamesThePhase) {
  struct Case {
    HostPhase phase;
    std::vector<std::pair<std::string, std::string>> steps;
    const char* phase_text;
  };
  const std::vector<Case> cases = {
      {HostPhase::HostSetup, {}, "HostSetup"},
      {HostPhase::LoadingPlugins, {{"a", "plugin:dlopen"}, {"b", "plugin:loaded"}}, "LoadingPlugins"},
      {HostPhase::WebviewReady, {{"a", "plugin:loaded"}}, "WebviewReady"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.add("a");
    f.journal(BootStatus::InProgress, c.phase, c.steps);
    JournalLog logs;
    ASSERT_TRUE(reconcile_previous_boot(f.store, false));
    const auto disk = f.on_disk();
    // Both flags must be set: safe_mode_from_boot_crash records that the journal, not the user,
    // caused safe mode.
    EXPECT_TRUE(disk.safe_mode_active && disk.safe_mode_from_boot_crash) << c.phase_text;
    EXPECT_EQ(disk.plugins.at("a").health.status, PluginHealthStatus::Healthy) << c.phase_text;
    EXPECT_TRUE(disk.boot_journal.entries.empty());
    EXPECT_TRUE(logs.contains(fmt::format(
        "⚠️ Previous boot incomplete (host_phase={}, no single suspect) — entering safe mode", c.phase_text)))
       ;
  }
}

// The empty store's fresh InProgress journal was never saved, so reconcile treats it as no
// previous start: no safe mode and no file written. In the second half only the backup remains,
// and reopening loads its unfinished journal, which does enter safe mode.
TEST(ReconcilePreviousBoot, FirstStartWithoutADocumentIsNotAnUnfinishedBoot) {
  Fixture f;
  ASSERT_EQ(f.store.data.boot_journal.status, BootStatus::InProgress) << "the empty store's fresh journal";
  ASSERT_TRUE(reconcile_previous_boot(f.store, false));
  EXPECT_FALSE(f.store.data.safe_mode_active);
  EXPECT_FALSE(fs::exists(f.store.registry_path)) << "nothing to write";

  // Only the backup left (the document was moved aside): its journal still counts.
  f.journal(BootStatus::InProgress, HostPhase::LoadingPlugins, {});
  ASSERT_TRUE(save_plugin_store(f.store));
  fs::remove(f.store.registry_path);
  // Dropping the lock releases this start's hold, so f.open() can open the same store again as the
  // next process would.
  f.store.lock = {};  // that start has ended
  auto restored = f.open();
  ASSERT_TRUE(reconcile_previous_boot(restored, false));
  EXPECT_TRUE(restored.data.safe_mode_active);
}

// The suspect "gone" has no record. Reconcile still succeeds and stores safe mode, and it creates
// no record for the unknown id.
TEST(ReconcilePreviousBoot, SuspectNotStoredStillEntersSafeMode) {
  Fixture f;
  f.journal(BootStatus::InProgress, HostPhase::LoadingPlugins, {{"gone", "plugin:dlopen"}});
  ASSERT_TRUE(reconcile_previous_boot(f.store, false));
  EXPECT_TRUE(f.on_disk().safe_mode_active);
  EXPECT_TRUE(f.store.data.plugins.empty());
}

// Passing true for command-line safe mode discards the old journal without looking at it. Nothing
// is quarantined, neither stored flag is set, and the journal is emptied but stays InProgress.
TEST(ReconcilePreviousBoot, CommandLineSafeModeDiscardsTheJournalUnread) {
  Fixture f;
  f.add("a");
  f.journal(BootStatus::InProgress, HostPhase::LoadingPlugins, {{"a", "plugin:dlopen"}});
  ASSERT_TRUE(reconcile_previous_boot(f.store, true));
  EXPECT_EQ(f.store.data.plugins.at("a").health.status, PluginHealthStatus::Healthy);
  EXPECT_FALSE(f.store.data.safe_mode_active);
  EXPECT_FALSE(f.store.data.safe_mode_from_boot_crash);
  EXPECT_TRUE(f.store.data.boot_journal.entries.empty());
  EXPECT_EQ(f.store.data.boot_journal.status, BootStatus::InProgress);
}

// Every save is made to stop, so reconcile returns the failure. The flags it set remain in memory,
// while the file on disk still holds the earlier save.
TEST(ReconcilePreviousBoot, FailedSaveIsReturnedAndFlagsStayInMemory) {
  Fixture f;
  f.add("a");
  f.journal(BootStatus::InProgress, HostPhase::HostSetup, {});
  ASSERT_TRUE(save_plugin_store(f.store));
  // Returning true aborts the save at whatever step it reaches first.
  f.store.options.stop_save_at = [](core::SaveStep) { return true; };
  auto result = reconcile_previous_boot(f.store, false);
  ASSERT_FALSE(result);
  EXPECT_TRUE(f.store.data.safe_mode_active);
  EXPECT_FALSE(f.on_disk().safe_mode_active) << "the document keeps its last saved state";
}

// begin_boot_journal promotes PendingRestart records to Active before saving the fresh journal.
// Its id equals new_boot_id(now), so the id follows from the fixture clock.
TEST(BeginBootJournal, PromotesPendingRestartThenSavesAFreshJournal) {
  Fixture f;
  f.add("a").activation = PluginActivation::PendingRestart;
  f.journal(BootStatus::Complete, HostPhase::Complete, {{"a", "plugin:loaded"}});
  ASSERT_TRUE(begin_boot_journal(f.store));
  const auto disk = f.on_disk();
  EXPECT_EQ(disk.plugins.at("a").activation, PluginActivation::Active);
  EXPECT_EQ(disk.boot_journal.status, BootStatus::InProgress);
  EXPECT_EQ(disk.boot_journal.host_phase, HostPhase::HostSetup);
  EXPECT_TRUE(disk.boot_journal.entries.empty());
  EXPECT_EQ(disk.boot_journal.boot_id, new_boot_id(f.now));
}

// Each call saves by itself: right after record_boot_journal_step, the file already shows
// LoadingPlugins and the single dlopen step, with no extra save.
TEST(BootJournalPhases, StepsAndPhasesReachTheDiskAtOnce) {
  Fixture f;
  ASSERT_TRUE(begin_boot_journal(f.store));
  ASSERT_TRUE(set_boot_host_phase(f.store, HostPhase::LoadingPlugins));
  ASSERT_TRUE(record_boot_journal_step(f.store, "a", kStepDlopen));
  auto disk = f.on_disk();
  EXPECT_EQ(disk.boot_journal.host_phase, HostPhase::LoadingPlugins);
  ASSERT_EQ(disk.boot_journal.entries.size(), 1u);
  EXPECT_EQ(disk.boot_journal.entries[0].step, "plugin:dlopen");
  // A start dying here is found by the next one.
  f.store.lock = {};
  auto next = f.open();
  EXPECT_EQ(boot_journal_suspect(next.data.boot_journal), "a");

  // Complete sets both status and host_phase, which is the state reconcile leaves alone on the
  // next start.
  ASSERT_TRUE(complete_boot_journal(f.store));
  disk = f.on_disk();
  EXPECT_EQ(disk.boot_journal.status, BootStatus::Complete);
  EXPECT_EQ(disk.boot_journal.host_phase, HostPhase::Complete);
}

// The first argument is the program name and is never matched, so {"--safe-mode"} alone changes
// nothing. Matching is whole-argument and case-sensitive: "=1" suffixes, "--Safe-Mode", "-s", "S"
// and a byte-prefixed "-S" are all ignored. "--safe-mode-persist" sets both fields, a repeated
// flag is harmless, and an empty vector gives the defaults.
TEST(BootCliOptions, WholeCaseSensitiveArguments) {
  struct Case {
    std::vector<std::string> args;
    BootCliOptions expected;
  };
  const std::vector<Case> cases = {
      {{"zelk"}, {false, false}},
      {{"zelk", "-S"}, {true, false}},
      {{"zelk", "--safe-mode"}, {true, false}},
      {{"zelk", "--safe-mode-persist"}, {true, true}},
      {{"zelk", "-S", "-S"}, {true, false}},
      {{"zelk", "--safe-mode=1", "--Safe-Mode", "-s", "--safe-mode-persist=yes", "S"}, {false, false}},
      {{"--safe-mode"}, {false, false}},
      {{"-S", "--headless", "--safe-mode-persist"}, {true, true}},
      {{"zelk", "\xff-S"}, {false, false}},
      {{}, {false, false}},
  };
  // PrintToString puts the argument list in the failure message, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(parse_boot_cli_options(c.args), c.expected) << ::testing::PrintToString(c.args);
}

}  // namespace
}  // namespace zelk::plugin_store
