/*
 * Drives recover_unterminated_updates over a temporary plugins directory. Each table row lays out
 * a store row, manifest stamps and one open journal record, then runs recovery. It checks the
 * closed record, the saved registry and what remains on disk, then runs recovery again to show
 * that nothing more changes. Separate tests cover finished records, a plugin id that climbs out of
 * the directory, and removal through a symlink or an outside path.
 */
#include "zelk/plugin_update/recover.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "../../zelk-plugin-store/tests/support/store_fixture.hpp"
#include "zelk/plugin_packaging/manifest.hpp"

namespace zelk::plugin_update {
namespace {

namespace fs = std::filesystem;
namespace ps = plugin_store;
using ps::UpdateOutcome;
using ps::UpdatePhase;
using ps::UpdateRecovery;

struct RecoverFixture : ps::test::StoreFixture {
  // plugins/p, the directory the setups use as p's live payload.
  fs::path live() const { return store.plugins_dir / "p"; }
  void stamp(const fs::path& dir, std::string_view version) {
    // plugin_api_version 6 is the value the rewind case expects to find copied onto the store row.
    ps::test::write(dir / "manifest.json",
                    "{\"id\":\"p\",\"version\":\"" + std::string(version) + "\",\"plugin_api_version\":6}");
  }
  // The store's row of p at `version`, live in plugins/p.
  void row(std::string version) {
    auto& p = add("p");
    p.version = std::move(version);
    // The previous-payload path is plugins/p/.previous, where the setups write the old stamp.
    p.paths.previous = live() / ".previous";
  }
  // Appends a record with no outcome, so recovery treats it as open; to_version is always 2.0.0.
  void open_record(UpdatePhase phase, std::optional<std::string> from) {
    ps::UpdateRecord r;
    r.tx_id = "p-2.0.0-1";
    r.plugin_id = "p";
    r.from_version = std::move(from);
    r.to_version = "2.0.0";
    r.phase = phase;
    r.started_at = r.updated_at = ps::test::t0();
    store.data.update_journal.push_back(r);
  }
  // The record under test is the last journal row, since each setup adds just one.
  const ps::UpdateRecord& closed() const { return store.data.update_journal.back(); }
  std::optional<std::string> live_version() const {
    auto stamp = plugin_packaging::read_manifest_stamp(live());
    return stamp ? std::optional(stamp->version) : std::nullopt;
  }
};

// One table case: its setup, the expected outcome and recovery, an error prefix, and an optional
// extra check that is null when unused.
struct Row {
  const char* name;
  std::function<void(RecoverFixture&)> setup;
  UpdateOutcome outcome;
  UpdateRecovery recovery;
  // Matched as a prefix of the closed record's error, so texts that end with an appended cause
  // still pass.
  std::string error;
  std::function<void(RecoverFixture&)> check;
};

TEST(RecoverUnterminatedUpdatesTest, ClosesEachRecordAsTheRowsSay) {
  const std::string recovered(kRecoveredText);
  const std::vector<Row> rows{
      {"A: started, nothing restored",
       [](RecoverFixture& f) {
         // A Started run ignores what the disk shows, so plugins/p keeps 2.0.0 and the store keeps
         // 1.0.0.
         f.row("1.0.0");
         f.stamp(f.live(), "2.0.0");
         f.stamp(f.live() / ".previous", "1.0.0");
         f.open_record(UpdatePhase::Started, "1.0.0");
       },
       UpdateOutcome::Failed, UpdateRecovery::Retry, recovered,
       [](RecoverFixture& f) {
         EXPECT_EQ(f.live_version(), "2.0.0");
         EXPECT_EQ(ps::get_managed_plugin(f.store, "p")->version, "1.0.0");
       }},
      {"A: committed",
       [](RecoverFixture& f) {
         // Committed is closed like Started, and the store row already on 2.0.0 is left there.
         f.row("2.0.0");
         f.stamp(f.live(), "2.0.0");
         f.open_record(UpdatePhase::Committed, "1.0.0");
       },
       UpdateOutcome::Failed, UpdateRecovery::Retry, recovered, [](RecoverFixture& f) {
         EXPECT_EQ(ps::get_managed_plugin(f.store, "p")->version, "2.0.0");
       }},
      {"quiesced, but the swap had landed: undone like a promoted run",
       [](RecoverFixture& f) {
         // The stamp reads 2.0.0, the target, and not 1.0.0, the from version, so the Quiesced run
         // is handled as Promoted and rolled back from .previous.
         f.row("1.0.0");
         f.stamp(f.live(), "2.0.0");
         f.stamp(f.live() / ".previous", "1.0.0");
         f.open_record(UpdatePhase::Quiesced, "1.0.0");
       },
       UpdateOutcome::Reverted, UpdateRecovery::Restart, recovered,
       [](RecoverFixture& f) {
         EXPECT_EQ(f.live_version(), "1.0.0");
         EXPECT_EQ(ps::get_managed_plugin(f.store, "p")->version, "1.0.0");
       }},
      {"quiesced first install whose swap had landed is discarded",
       [](RecoverFixture& f) {
         f.row("2.0.0");  // registered by the start-up's disk sync
         f.stamp(f.live(), "2.0.0");
         // There is no from_version and no .previous, so the promoted first install is discarded,
         // store row and directory both.
         f.open_record(UpdatePhase::Quiesced, std::nullopt);
       },
       UpdateOutcome::Failed, UpdateRecovery::Retry, std::string(kDiscardedFirstInstallText),
       [](RecoverFixture& f) {
         EXPECT_FALSE(ps::get_managed_plugin(f.store, "p"));
         EXPECT_FALSE(fs::exists(f.live()));
       }},
      {"B: disk already on fromVersion (v prefix ignored)",
       [](RecoverFixture& f) {
         f.row("2.0.0");
         // The stamp v1.0.0 matches from 1.0.0 once the prefix is ignored. No payload moves; only
         // the store row is rewound and saved, with previous cleared and API version 6 read from
         // the stamp.
         f.stamp(f.live(), "v1.0.0");
         f.open_record(UpdatePhase::Promoted, "1.0.0");
       },
       UpdateOutcome::Reverted, UpdateRecovery::Restart, recovered,
       [](RecoverFixture& f) {
         const auto* p = ps::get_managed_plugin(f.store, "p");
         EXPECT_EQ(p->version, "1.0.0");
         EXPECT_FALSE(p->paths.previous);
         EXPECT_EQ(p->plugin_api_version, 6u);
         EXPECT_EQ(f.on_disk().plugins.at("p").version, "1.0.0");
       }},
      {"B: previous payload restored, then the store rewound",
       [](RecoverFixture& f) {
         f.row("2.0.0");
         f.stamp(f.live(), "2.0.0");
         f.stamp(f.live() / ".previous", "1.0.0");
         f.open_record(UpdatePhase::Activated, "1.0.0");
       },
       UpdateOutcome::Reverted, UpdateRecovery::Restart, recovered,
       [](RecoverFixture& f) {
         EXPECT_EQ(f.live_version(), "1.0.0");
         EXPECT_EQ(ps::get_managed_plugin(f.store, "p")->version, "1.0.0");
       }},
      {"C: store rewind for a plugin the store no longer knows",
       [](RecoverFixture& f) {
         // No store row is added, so the rewind finds nothing and the record closes as Failed with
         // Restart.
         f.stamp(f.live(), "1.0.0");
         f.open_record(UpdatePhase::Surfaced, "1.0.0");
       },
       UpdateOutcome::Failed, UpdateRecovery::Restart,
       "unterminated update: store rewind failed: Plugin 'p' not found", nullptr},
      {"D: previous payload restored without fromVersion",
       [](RecoverFixture& f) {
         f.row("2.0.0");
         f.stamp(f.live(), "2.0.0");
         f.stamp(f.live() / ".previous", "1.0.0");
         // The rollback succeeds, but without from_version the store row stays at 2.0.0; only the
         // live payload changes.
         f.open_record(UpdatePhase::Promoted, std::nullopt);
       },
       UpdateOutcome::Reverted, UpdateRecovery::Restart, recovered,
       [](RecoverFixture& f) { EXPECT_EQ(f.live_version(), "1.0.0"); }},
      {"E: restoring the previous payload fails",
       [](RecoverFixture& f) {
         // The rollback fails, so the live payload stays on 2.0.0 and Restart is advised.
         f.row("2.0.0");
         f.stamp(f.live(), "2.0.0");
         f.stamp(f.live() / ".previous", "1.0.0");
         fs::create_directories(f.live() / ".rollback-discard");  // the mark cannot be written
         f.open_record(UpdatePhase::Activated, "1.0.0");
       },
       UpdateOutcome::Failed, UpdateRecovery::Restart, "unterminated update: rollback failed: Failed to stamp",
       [](RecoverFixture& f) { EXPECT_EQ(f.live_version(), "2.0.0"); }},
      {"F: first install discarded",
       [](RecoverFixture& f) {
         // The store row and plugins/p are dropped, and p.next goes too because it sits directly
         // in the plugins directory.
         f.row("2.0.0");
         f.stamp(f.live(), "2.0.0");
         fs::create_directories(f.store.plugins_dir / "p.next" / "x");  // an unfinished staging copy
         f.open_record(UpdatePhase::Promoted, std::nullopt);
       },
       UpdateOutcome::Failed, UpdateRecovery::Retry, std::string(kDiscardedFirstInstallText),
       [](RecoverFixture& f) {
         EXPECT_FALSE(ps::get_managed_plugin(f.store, "p"));
         EXPECT_FALSE(f.on_disk().plugins.contains("p"));
         for (const auto* name : {"p", "p.next", "p.prev"})
           EXPECT_FALSE(fs::exists(f.store.plugins_dir / name)) << name;
       }},
      {"G: update without stamp match or previous payload",
       [](RecoverFixture& f) {
         // The run is Activated from 1.0.0 with a stamp of 2.0.0 and no .previous. Nothing can be
         // restored, so both disk and store stay on 2.0.0.
         f.row("2.0.0");
         f.stamp(f.live(), "2.0.0");
         f.open_record(UpdatePhase::Activated, "1.0.0");
       },
       UpdateOutcome::Failed, UpdateRecovery::Restart, std::string(kRecoveredNoPreviousText),
       [](RecoverFixture& f) {
         EXPECT_EQ(f.live_version(), "2.0.0");
         EXPECT_EQ(ps::get_managed_plugin(f.store, "p")->version, "2.0.0");
       }},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecoverFixture f;
    row.setup(f);
    // The clock is moved after setup, so updated_at can only equal it if recovery stamped the row.
    f.now = ps::test::t0() + std::chrono::hours(1);
    recover_unterminated_updates(f.store);
    const auto& r = f.closed();
    EXPECT_EQ(r.outcome, row.outcome);
    EXPECT_EQ(r.recovery, row.recovery);
    ASSERT_TRUE(r.error);
    // rfind starting at position 0 acts as a prefix test.
    EXPECT_EQ(r.error->rfind(row.error, 0), 0u) << *r.error;
    EXPECT_EQ(r.updated_at, f.now);
    EXPECT_EQ(r.started_at, ps::test::t0());
    // The in-memory row must equal the one saved in the registry file.
    EXPECT_EQ(f.on_disk().update_journal.back(), r) << "written back";
    if (row.check) row.check(f);

    // A second pass finds nothing to do.
    const auto before = f.store.data;
    // The first pass closed every row, so the second finds none open. Neither the store data nor
    // the registry text changes, even with the clock an hour later.
    const auto text = ps::test::read(f.store.registry_path);
    f.now += std::chrono::hours(1);
    recover_unterminated_updates(f.store);
    EXPECT_EQ(f.store.data, before);
    EXPECT_EQ(ps::test::read(f.store.registry_path), text);
  }
}

TEST(RecoverUnterminatedUpdatesTest, LeavesFinishedRecordsAndWritesNothingWithoutOpenOnes) {
  RecoverFixture f;
  f.open_record(UpdatePhase::Activated, std::nullopt);
  f.store.data.update_journal.back().outcome = UpdateOutcome::StagedForRestart;
  const auto before = f.store.data;
  // Captures log records for that target; the test expects none to be written.
  ps::test::TargetLog log("Zelk::plugins::update::recover");
  recover_unterminated_updates(f.store);
  EXPECT_EQ(f.store.data, before);
  // With no open record nothing is saved, so the registry file is never created.
  EXPECT_FALSE(fs::exists(f.store.registry_path)) << "no save";
  EXPECT_TRUE(log.records().empty());
}

TEST(RecoverUnterminatedUpdatesTest, ABadPluginIdIsClosedWithoutTouchingTheDisk) {
  RecoverFixture f;
  const auto outside = f.dir.path() / "outside";
  fs::create_directories(outside / "keep");
  f.open_record(UpdatePhase::Promoted, std::nullopt);
  // The id climbs out of the plugins directory. Validation refuses it before any path is built, so
  // outside/keep survives.
  f.store.data.update_journal.back().plugin_id = "../outside";
  recover_unterminated_updates(f.store);
  EXPECT_EQ(f.closed().outcome, UpdateOutcome::Failed);
  EXPECT_EQ(f.closed().error, "unterminated update: Invalid plugin id: '../outside'");
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST(DiscardPartialFirstInstallTest, RemovesOnlyInsideThePluginsDirectoryAndNeverThroughALink) {
  RecoverFixture f;
  const auto target = f.dir.path() / "elsewhere";
  fs::create_directories(target / "keep");
  fs::create_directories(f.store.plugins_dir);
  // plugins/p is a symlink to a directory outside; the discard must take the link and leave the
  // target's contents.
  fs::create_directory_symlink(target, f.live());
  f.add("p");
  discard_partial_first_install(f.store, f.store.plugins_dir, "p", f.live());
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.live()))) << "the link itself goes";
  EXPECT_TRUE(fs::exists(target / "keep"));
  EXPECT_FALSE(ps::get_managed_plugin(f.store, "p"));

  // An install directory recorded outside the plugins directory is left alone.
  f.add("p").paths.active = target;
  discard_partial_first_install(f.store, f.store.plugins_dir, "p", target);
  EXPECT_TRUE(fs::exists(target / "keep"));
  // This path normalizes lexically to a sibling of the plugins directory, so directly_inside
  // refuses it as well.
  discard_partial_first_install(f.store, f.store.plugins_dir, "p", f.store.plugins_dir / "p" / ".." / ".." / "elsewhere");
  EXPECT_TRUE(fs::exists(target / "keep"));
}

}  // namespace
}  // namespace zelk::plugin_update
