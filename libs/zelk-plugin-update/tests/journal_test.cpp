/*
 * Tests the update journal helpers against a store shared behind a lock. It covers the transaction
 * id format and its uniqueness, the nine-key progress payload, and how the advised recovery
 * escalates from the plugin's newest finished row. It also covers how persisting and failing a run
 * write rows, including when the store lock is poisoned or a save is stopped.
 */
#include "zelk/plugin_update/journal.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "../../zelk-plugin-store/tests/support/store_fixture.hpp"

namespace zelk::plugin_update {
namespace {

namespace ps = plugin_store;
using Json = nlohmann::ordered_json;

// Moves the fixture's store into the shared wrapper, so later reads and writes in a test go
// through the shared store's lock rather than through f.store.
std::shared_ptr<SharedPluginStore> shared_store(ps::test::StoreFixture& f) {
  return std::make_shared<SharedPluginStore>(std::move(f.store));
}

// The guard is still held while the exception unwinds out of the try block. The persist test below
// expects every later lock attempt to fail with kPoisonedLockText after this.
void poison(SharedPluginStore& store) {
  try {
    auto guard = store.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// Every record built here is a plain 2.0.0 update with no from_version; only outcome, recovery and
// the restart flag vary.
UpdateRecord finished(std::string tx, std::string plugin, std::optional<UpdateOutcome> outcome,
                      std::optional<UpdateRecovery> recovery, bool restart_attempted = false) {
  auto r = new_update_record(std::move(tx), std::move(plugin), std::nullopt, "2.0.0", ps::test::t0());
  r.outcome = outcome;
  r.recovery = recovery;
  r.restart_attempted = restart_attempted;
  return r;
}

TEST(TransactionIdTest, JoinsPluginVersionAndMillisAndStaysUniqueWithinTheProcess) {
  EXPECT_EQ(transaction_id("a-b", "1.0.0", 5), "a-b-1.0.0-5");
  // The version text is joined as given, with its "v" prefix and pre-release part kept.
  EXPECT_EQ(transaction_id("p", "v1.0.0-rc.1", 1700000000123), "p-v1.0.0-rc.1-1700000000123");

  TransactionIds ids;
  const auto at = [](std::int64_t ms) { return core::from_unix_millis(ms); };
  // next never returns a millisecond at or below the last one it returned. It gives 1000, then
  // 1001 for the same instant, then 1002 when the clock reads 900, then the clock's own 5000 once
  // the clock is ahead again.
  EXPECT_EQ(ids.next("a", "1", at(1000)), "a-1-1000");
  EXPECT_EQ(ids.next("a", "1", at(1000)), "a-1-1001") << "same millisecond";
  EXPECT_EQ(ids.next("b", "2", at(900)), "b-2-1002") << "clock stepped back";
  EXPECT_EQ(ids.next("a", "1", at(5000)), "a-1-5000") << "clock ahead again";
}

TEST(UpdateProgressTest, PayloadHasNineKeysInOrderWithNulls) {
  auto bare = new_update_record("p-1-5", "p", std::nullopt, "1.0.0", ps::test::t0());
  // Absent optional fields are sent as explicit nulls, and "event" is the name passed in, separate
  // from phase.
  EXPECT_EQ(update_progress_payload(bare, "started").dump(),
            R"({"txId":"p-1-5","pluginId":"p","phase":"started","outcome":null,"recovery":null,)"
            R"("fromVersion":null,"toVersion":"1.0.0","event":"started","error":null})");
  // The record itself leaves those four keys out on disk.
  EXPECT_FALSE(ps::to_json_value(bare).contains("outcome"));

  auto full = bare;
  full.from_version = "0.9.0";
  full.phase = UpdatePhase::Activated;
  full.outcome = UpdateOutcome::StagedForRestart;
  full.recovery = UpdateRecovery::Restart;
  full.error = "why";
  EXPECT_EQ(update_progress_payload(full, "staged_for_restart"),
            Json::parse(R"({"txId":"p-1-5","pluginId":"p","phase":"activated","outcome":"staged_for_restart",)"
                        R"("recovery":"restart","fromVersion":"0.9.0","toVersion":"1.0.0",)"
                        R"("event":"staged_for_restart","error":"why"})"));

  std::vector<std::pair<std::string, Json>> sent;
  // emit_update_progress builds the same payload and sends it once, under the event name
  // "plugin:update_progress".
  emit_update_progress([&](std::string_view name, const Json& payload) { sent.emplace_back(name, payload); }, full,
                       "x");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "plugin:update_progress");
  EXPECT_EQ(sent[0].second["event"], "x");
}

TEST(RecoveryLadderTest, EscalatesFromTheNewestFinishedRecordOfThePlugin) {
  using O = UpdateOutcome;
  using R = UpdateRecovery;
  struct Case {
    const char* name;
    std::vector<UpdateRecord> journal;
    UpdateRecovery expected;
  };
  // Only p's newest finished row counts. Retry escalates to Restart. Restart stays Restart until
  // restart_attempted is set, then becomes Reinstall. Reinstall stays Reinstall. An Applied row
  // with no advice resets to Retry, as does an empty journal.
  const std::vector<Case> cases{
      {"empty journal", {}, R::Retry},
      {"advised retry", {finished("t1", "p", O::Reverted, R::Retry)}, R::Restart},
      {"advised restart, not attempted", {finished("t1", "p", O::StagedForRestart, R::Restart)}, R::Restart},
      {"advised restart, attempted", {finished("t1", "p", O::StagedForRestart, R::Restart, true)}, R::Reinstall},
      {"advised reinstall", {finished("t1", "p", O::Failed, R::Reinstall)}, R::Reinstall},
      {"applied run has no advice", {finished("t1", "p", O::Failed, R::Reinstall), finished("t2", "p", O::Applied, {})},
       R::Retry},
      {"other plugins and unfinished runs are skipped",
       {finished("t1", "p", O::Reverted, R::Retry), finished("t2", "q", O::Failed, R::Reinstall),
        finished("t3", "p", std::nullopt, std::nullopt)},
       R::Restart},
  };
  for (const auto& c : cases) {
    ps::test::StoreFixture f;
    f.store.data.update_journal = c.journal;
    auto store = shared_store(f);
    EXPECT_EQ(escalate_update_recovery(*store, "p"), c.expected) << c.name;
  }
}

TEST(PersistUpdateRecordTest, WritesRowsAndFailsEveryRowOnAPoisonedLock) {
  ps::test::StoreFixture f;
  f.store.data.update_journal = {finished("t0", "p", UpdateOutcome::Reverted, UpdateRecovery::Retry)};
  auto store = shared_store(f);

  // t1 is persisted twice, first as started and then as quiesced; the journal ends with two rows
  // because the second write replaces t1's row.
  auto record = new_update_record("t1", "p", "1.0.0", "2.0.0", ps::test::t0());
  ASSERT_TRUE(persist_update_record(*store, record));
  record.phase = UpdatePhase::Quiesced;
  ASSERT_TRUE(persist_update_record(*store, record));
  // With no remount error the run is reported as "reverted". Its recovery is the escalation of
  // t0's Retry.
  EXPECT_EQ(fail_update_transaction(*store, record, std::nullopt, "boom"), "reverted");
  EXPECT_EQ(record.outcome, UpdateOutcome::Reverted);
  EXPECT_EQ(record.recovery, UpdateRecovery::Restart) << "escalated from t0's retry";
  {
    auto locked = store->lock();
    ASSERT_TRUE(locked);
    const auto on_disk = ps::read_store_document(ps::test::read((*locked)->registry_path)).value();
    ASSERT_EQ(on_disk.update_journal.size(), 2u) << "rewritten in place";
    EXPECT_EQ(on_disk.update_journal[1], record);
  }

  auto second = new_update_record("t2", "p", "1.0.0", "2.0.0", ps::test::t0());
  // A remount error turns the result into "failed", and its text is appended to the given error.
  EXPECT_EQ(fail_update_transaction(*store, second, std::string("no dir"), "boom"), "failed");
  EXPECT_EQ(second.outcome, UpdateOutcome::Failed);
  EXPECT_EQ(second.recovery, UpdateRecovery::Restart);
  EXPECT_EQ(second.error, "boom; remount of the previous binary failed: no dir");

  poison(*store);
  auto third = new_update_record("t3", "p", std::nullopt, "2.0.0", ps::test::t0());
  EXPECT_EQ(persist_update_record(*store, third).error(),
            std::string("failed to lock plugin store while persisting update journal: ") + core::kPoisonedLockText);
  // With the lock poisoned, escalation returns Retry, the empty-journal answer, rather than the
  // Restart that t1's Reverted/Restart row would give.
  EXPECT_EQ(escalate_update_recovery(*store, "p"), UpdateRecovery::Retry);
  // The row cannot be written under the poisoned lock, yet outcome and recovery are still set on
  // the working record.
  mark_update_staged_for_restart(*store, third, "parked");
  EXPECT_EQ(third.outcome, UpdateOutcome::StagedForRestart) << "the working record changes; the row is lost";
  EXPECT_EQ(third.recovery, UpdateRecovery::Restart);
}

TEST(PersistUpdateRecordTest, ASaveFailureIsReturned) {
  ps::test::StoreFixture f;
  // stop_save_at returns true at every save step, so the first save stops and persist reports a
  // non-empty error.
  f.store.options.stop_save_at = [](core::SaveStep) { return true; };
  auto store = shared_store(f);
  auto record = new_update_record("t1", "p", std::nullopt, "2.0.0", ps::test::t0());
  auto persisted = persist_update_record(*store, record);
  ASSERT_FALSE(persisted);
  EXPECT_FALSE(persisted.error().empty());
}

}  // namespace
}  // namespace zelk::plugin_update
