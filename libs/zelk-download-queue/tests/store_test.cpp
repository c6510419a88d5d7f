// The queue store on a real downloads.db: deduplication, the claim's transaction, the status
// guards of the reports, retry and cancel, and what a restart finds.

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "queue_support.hpp"

namespace zelk::download_queue::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using QueueStore = QueueEnv;

// An enqueue whose dedupe key matches a live item returns that item instead of adding a row. It
// emits no second added event.
TEST_F(QueueStore, DedupeAgainstLiveItemsOnly) {
  const auto first = enqueue(item("vastrimo:movie:42"));
  // Pending, submitting and retry_scheduled twins all win.
  EXPECT_EQ(enqueue(item("vastrimo:movie:42")).id, first.id);
  // The claim moves the item to submitting, and a twin enqueued afterwards still resolves to it.
  ASSERT_EQ(queue_->claim_due_queue_items("vastrimo", 1, seconds_of(clock_)).size(), 1u);
  EXPECT_EQ(enqueue(item("vastrimo:movie:42")).id, first.id);
  // The arguments after the error are the next due time, whether the failure is final, and whether
  // it counts as an attempt. A counted, non-final failure leaves the item in retry_scheduled.
  queue_->mark_queue_item_failed(first.id, "later", seconds_of(clock_) + 5, false, true);
  EXPECT_EQ(queue_->get_queue_item(first.id)->status, QueueStatus::RetryScheduled);
  EXPECT_EQ(enqueue(item("vastrimo:movie:42")).id, first.id);
  EXPECT_EQ(sink_->events.named("download:queue_item_added").size(), 1u);
  EXPECT_EQ(rows().size(), 1u);

  // Once failed, the key is free again; the failed item cannot come back while the new one lives.
  clock_.advance(10s);
  // Ten seconds on, the retry due at +5 is claimable again, and the final failure that follows
  // frees the key.
  ASSERT_EQ(queue_->claim_due_queue_items("vastrimo", 1, seconds_of(clock_)).size(), 1u);
  queue_->mark_queue_item_failed(first.id, "gave up", seconds_of(clock_) + 5, true, true);
  const auto second = enqueue(item("vastrimo:movie:42"));
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(sink_->events.named("download:queue_item_added").size(), 2u);
  sink_->events.clear();
  // Retrying would make a second live row with the same key, which the table's unique index
  // refuses. The item stays failed, the new item keeps the key, and no event is sent.
  auto retried = queue_->retry_queue_item(first.id);
  ASSERT_FALSE(retried);
  EXPECT_THAT(retried.error(), HasSubstr("Failed to retry queue item '" + first.id + "': UNIQUE constraint failed"));
  EXPECT_EQ(queue_->get_queue_item(first.id)->status, QueueStatus::Failed);
  EXPECT_THAT(rows(), UnorderedElementsAre(first.id + "=failed", second.id + "=pending"));
  EXPECT_THAT(sink_->events.events(), IsEmpty());
}

TEST_F(QueueStore, EnqueueRefusedByTheIndexReturnsTheWinnerOrTheError) {
  // A corrupt live row keeps its key in the unique index although the map does not know it.
  sql("INSERT INTO download_queue_items VALUES ('ghost','vastrimo','k','{}','pending',0,0)");
  reopen();
  // The in-memory dedupe check finds no twin, so the insert reaches the index and fails. The error
  // carries both the enqueue prefix and the persisting prefix, and nothing is kept or announced.
  auto refused = queue_->enqueue_queue_item(item("k"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("Failed to enqueue item 'item-1': Failed to persist queue item 'item-1': "
                                         "UNIQUE constraint failed"));
  EXPECT_TRUE(queue_->list_all_queue_items().empty());
  EXPECT_THAT(sink_->events.events(), IsEmpty());
}

TEST_F(QueueStore, OpenSkipsCorruptRowsAndKeepsThem) {
  const auto kept = enqueue(item("a"));
  sql("INSERT INTO download_queue_items VALUES ('bad','vastrimo','b','{\"id\":\"bad\"}','pending',0,0)");
  LogRecorder logs;
  reopen();
  // Opening logs each unreadable row with its read error and counts only the items it restored.
  EXPECT_TRUE(logs.contains("⚠️ Skipping corrupt queue item row 'bad': missing field `pluginId`"));
  EXPECT_TRUE(logs.contains("📦 DownloadQueue opened — 1 item(s) restored from disk"));
  EXPECT_EQ(queue_->get_queue_item(kept.id), kept);
  EXPECT_THAT(rows(), ElementsAre("bad=pending", kept.id + "=pending"));
  // A row the map lacks is never claimed.
  EXPECT_THAT(queue_->claim_due_queue_items("vastrimo", 5, seconds_of(clock_) + 100).size(), 1u);
}

// The claim takes only this plugin's items that are due at or before the given instant, most
// overdue first, up to the limit, and never items in end states.
TEST_F(QueueStore, ClaimFiltersOrdersAndLimits) {
  const auto late = enqueue(item("late", "vastrimo", 30));
  const auto early = enqueue(item("early", "vastrimo", -20));
  const auto now_due = enqueue(item("now", "vastrimo", 0));
  const auto other = enqueue(item("other", "other-plugin", -50));
  const auto failed = enqueue(item("failed", "vastrimo", -100));
  // The most overdue item is claimed first and then failed for good, leaving a failed row for the
  // next claim to pass over.
  ASSERT_EQ(queue_->claim_due_queue_items("vastrimo", 1, seconds_of(clock_)).front().id, failed.id);
  queue_->mark_queue_item_failed(failed.id, "x", 0, true, true);
  sink_->events.clear();

  // At now+5, the early (-20) and now (0) items are due and late (+30) is not. The other item
  // belongs to another plugin, and the failed one is final.
  const auto at = seconds_of(clock_) + 5;
  const auto claimed = queue_->claim_due_queue_items("vastrimo", 5, at);
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_EQ(claimed[0].id, early.id);
  EXPECT_EQ(claimed[1].id, now_due.id);
  for (const auto& c : claimed) {
    EXPECT_EQ(c.status, QueueStatus::Submitting);
    // Claiming stamps updated_at with the claim instant but leaves next_attempt_at unchanged.
    EXPECT_EQ(c.updated_at, at);
    EXPECT_EQ(queue_->get_queue_item(c.id), c);
  }
  EXPECT_EQ(claimed[0].next_attempt_at, early.next_attempt_at);
  // The claim sends one updated event per claimed item, in claim order, each carrying the
  // submitting status.
  EXPECT_THAT(event_names(), ElementsAre("download:queue_item_updated:" + early.id,
                                         "download:queue_item_updated:" + now_due.id));
  EXPECT_EQ(sink_->events.named("download:queue_item_updated")[0]["item"]["status"], "submitting");
  EXPECT_THAT(rows(), UnorderedElementsAre(late.id + "=pending", early.id + "=submitting",
                                           now_due.id + "=submitting", other.id + "=pending", failed.id + "=failed"));
  // The stored JSON agrees with the status column.
  reopen();
  EXPECT_EQ(queue_->get_queue_item(early.id)->status, QueueStatus::Submitting);

  // Once the instant passes late's due time of +30, it becomes claimable.
  EXPECT_EQ(queue_->claim_due_queue_items("vastrimo", 1, at + 100).front().id, late.id);
}

TEST_F(QueueStore, ClaimWithLimitZeroTouchesNoDatabase) {
  (void)enqueue(item("a"));
  auto held = downloads::lock_downloads_db(*db_);
  // 1LL << 40 seconds is far past every due time, so only the zero limit can make the result
  // empty. The lock held above would block any database access.
  auto claim = std::async(std::launch::async, [&] { return queue_->claim_due_queue_items("vastrimo", 0, 1LL << 40); });
  // With the connection held here, a claim that touched it could not return.
  ASSERT_EQ(claim.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(claim.get().empty());
}

TEST_F(QueueStore, FailedClaimUpdateRollsBackEverything) {
  const auto a = enqueue(item("a", "vastrimo", -10));
  const auto b = enqueue(item("b", "vastrimo", 0));
  // The trigger aborts only b's update, which runs after a's update inside the same claim
  // transaction.
  sql("CREATE TRIGGER refuse_b BEFORE UPDATE ON download_queue_items WHEN NEW.id = '" + b.id +
      "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  sink_->events.clear();
  LogRecorder logs;
  EXPECT_TRUE(queue_->claim_due_queue_items("vastrimo", 5, seconds_of(clock_)).empty());
  // The failure is logged rather than returned, and the claim yields nothing.
  EXPECT_TRUE(logs.contains("⚠️ Failed to claim queue item '" + b.id + "': refused by test"));
  // The first update was rolled back with the transaction; memory never changed.
  EXPECT_THAT(rows(), UnorderedElementsAre(a.id + "=pending", b.id + "=pending"));
  EXPECT_EQ(queue_->get_queue_item(a.id), a);
  EXPECT_EQ(queue_->get_queue_item(b.id), b);
  EXPECT_THAT(sink_->events.events(), IsEmpty());
  // The connection is usable afterwards (no transaction left open).
  sql("DROP TRIGGER refuse_b");
  EXPECT_EQ(queue_->claim_due_queue_items("vastrimo", 5, seconds_of(clock_)).size(), 2u);
}

// Reports on items that are not submitting, or not present at all, change nothing and send no
// events.
TEST_F(QueueStore, ReportsOnlyChangeSubmittingItems) {
  const auto a = enqueue(item("a"));
  sink_->events.clear();
  queue_->mark_queue_item_failed(a.id, "not claimed", 99, true, true);
  queue_->mark_queue_item_submitted(a.id, "x");
  queue_->mark_queue_item_failed("absent", "e", 1, false, true);
  EXPECT_EQ(queue_->get_queue_item(a.id), a);
  EXPECT_THAT(sink_->events.events(), IsEmpty());

  ASSERT_EQ(queue_->claim_due_queue_items("vastrimo", 1, seconds_of(clock_)).size(), 1u);
  clock_.advance(3s);
  // An uncounted failure still moves the item to retry_scheduled and records the error and the
  // time, but it leaves attempts at 0.
  queue_->mark_queue_item_failed(a.id, "no slot", seconds_of(clock_), false, false);
  auto after = queue_->get_queue_item(a.id).value();
  EXPECT_EQ(after.status, QueueStatus::RetryScheduled);
  EXPECT_EQ(after.attempts, 0u);
  EXPECT_EQ(after.last_error, "no slot");
  EXPECT_EQ(after.updated_at, seconds_of(clock_));

  // The table's guard decides when memory and table disagree.
  ASSERT_EQ(queue_->claim_due_queue_items("vastrimo", 1, seconds_of(clock_)).size(), 1u);
  // The table now says pending while memory says submitting. Both reports check the row and change
  // neither store.
  sql("UPDATE download_queue_items SET status = 'pending'");
  sink_->events.clear();
  queue_->mark_queue_item_failed(a.id, "lost race", 0, true, true);
  queue_->mark_queue_item_submitted(a.id, "x");
  EXPECT_EQ(queue_->get_queue_item(a.id)->status, QueueStatus::Submitting);
  EXPECT_THAT(sink_->events.events(), IsEmpty());
  sql("UPDATE download_queue_items SET status = 'submitting'");

  // A successful submission removes the item from memory and from the table. The submitted event
  // carries the final status and the download id.
  queue_->mark_queue_item_submitted(a.id, "vastrimo:abc");
  EXPECT_FALSE(queue_->get_queue_item(a.id));
  EXPECT_THAT(rows(), IsEmpty());
  const auto submitted = sink_->events.named("download:queue_item_submitted");
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0]["item"]["status"], "submitted");
  EXPECT_EQ(submitted[0]["item"]["submittedDownloadId"], "vastrimo:abc");
}

TEST_F(QueueStore, RetryAndCancelRefusals) {
  const auto pending = enqueue(item("p"));
  const auto failed = enqueue(item("f"));
  // Claim only the second one: make the first not yet due.
  sql("UPDATE download_queue_items SET next_attempt_at = 1 WHERE id = '" + failed.id + "'");
  ASSERT_EQ(queue_->claim_due_queue_items("vastrimo", 1, 1).size(), 1u);
  queue_->mark_queue_item_failed(failed.id, "boom", 7, true, true);
  sink_->events.clear();

  // Retry accepts only failed items and cancel only live ones. Refusals name the status word or
  // the missing id, and they send nothing.
  EXPECT_EQ(queue_->retry_queue_item(pending.id).error(),
            "Queue item '" + pending.id + "' cannot be retried from status Pending");
  EXPECT_EQ(queue_->retry_queue_item("gone").error(), "Queue item not found: gone");
  EXPECT_EQ(queue_->cancel_queue_item(failed.id).error(),
            "Queue item '" + failed.id + "' cannot be cancelled from status Failed");
  EXPECT_EQ(queue_->cancel_queue_item("gone").error(), "Queue item not found: gone");
  EXPECT_THAT(sink_->events.events(), IsEmpty());

  clock_.advance(60s);
  // Retry resets attempts and the last error, makes the item due at the retry instant, keeps
  // created_at, and emits one updated event.
  const auto retried = queue_->retry_queue_item(failed.id).value();
  EXPECT_EQ(retried.status, QueueStatus::Pending);
  EXPECT_EQ(retried.attempts, 0u);
  EXPECT_FALSE(retried.last_error);
  EXPECT_EQ(retried.next_attempt_at, seconds_of(clock_));
  EXPECT_EQ(retried.created_at, failed.created_at);
  EXPECT_THAT(event_names(), ElementsAre("download:queue_item_updated:" + failed.id));
  EXPECT_THAT(rows(), UnorderedElementsAre(pending.id + "=pending", failed.id + "=pending"));

  // A row that stopped being failed behind the map's back.
  ASSERT_EQ(queue_->claim_due_queue_items("vastrimo", 5, seconds_of(clock_)).size(), 2u);
  queue_->mark_queue_item_failed(pending.id, "boom", 7, true, true);
  // The row was turned back to pending behind memory, so retry rechecks the row and refuses with
  // its own message.
  sql("UPDATE download_queue_items SET status = 'pending' WHERE id = '" + pending.id + "'");
  EXPECT_EQ(queue_->retry_queue_item(pending.id).error(),
            "Queue item '" + pending.id + "' is no longer failed and cannot be retried");
}

TEST_F(QueueStore, CancelAbortsTheRegisteredTaskBeforeDeleting) {
  const auto a = enqueue(item("a"));
  ASSERT_EQ(queue_->claim_due_queue_items("vastrimo", 1, seconds_of(clock_)).size(), 1u);
  std::vector<std::string> seen_rows;
  int aborts = 0;
  // The abort handle runs before the row is deleted, so it still sees the submitting row.
  queue_->register_submitting_task(a.id, [&] {
    ++aborts;
    seen_rows = rows();
  });
  sink_->events.clear();
  ASSERT_TRUE(queue_->cancel_queue_item(a.id));
  EXPECT_EQ(aborts, 1);
  EXPECT_THAT(seen_rows, ElementsAre(a.id + "=submitting"));
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_FALSE(queue_->get_queue_item(a.id));
  const auto cancelled = sink_->events.named("download:queue_item_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["item"]["status"], "cancelled");
  // The handle went with the cancel; the item is gone for a second one.
  EXPECT_EQ(queue_->cancel_queue_item(a.id).error(), "Queue item not found: " + a.id);
  EXPECT_EQ(aborts, 1);

  // Forgetting or replacing a handle aborts nothing.
  const auto b = enqueue(item("b"));
  // Registering again replaces the first handle, and forgetting drops the second, so the cancel
  // runs neither.
  queue_->register_submitting_task(b.id, [&] { ++aborts; });
  queue_->register_submitting_task(b.id, [] {});
  queue_->forget_submitting_task(b.id);
  ASSERT_TRUE(queue_->cancel_queue_item(b.id));
  EXPECT_EQ(aborts, 1);

  // A row deleted behind the map's back: the cancel names the status it finds now.
  const auto c = enqueue(item("c"));
  sql("DELETE FROM download_queue_items");
  // With no row left to delete, the cancel is refused, and the message names the item's status in
  // memory.
  EXPECT_EQ(queue_->cancel_queue_item(c.id).error(),
            "Queue item '" + c.id + "' cannot be cancelled from status Pending");
}

TEST_F(QueueStore, RestartReturnsInFlightItemsToPendingWithoutEvents) {
  const auto a = enqueue(item("a"));
  const auto b = enqueue(item("b"));
  // After a counted failure, a is due again while b is still submitting, so the second claim takes
  // only a. Both end up submitting.
  ASSERT_EQ(queue_->claim_due_queue_items("vastrimo", 2, seconds_of(clock_)).size(), 2u);
  queue_->mark_queue_item_failed(a.id, "first try", seconds_of(clock_), false, true);
  ASSERT_EQ(queue_->claim_due_queue_items("vastrimo", 2, seconds_of(clock_)).size(), 1u);

  clock_.advance(1h);
  {
    LogRecorder logs;
    reopen();
    sink_->events.clear();
    // Recovery turns every submitting item back to pending, due at the reopened clock's now,
    // without events. It keeps the attempts and last error from earlier tries.
    queue_->recover_orphaned_queue_items();
    EXPECT_TRUE(logs.contains("🔄 Recovering 2 orphaned in-flight queue item(s) to Pending"));
  }
  for (const auto& id : {a.id, b.id}) {
    const auto now_item = queue_->get_queue_item(id).value();
    EXPECT_EQ(now_item.status, QueueStatus::Pending);
    EXPECT_EQ(now_item.next_attempt_at, seconds_of(clock_));
    EXPECT_EQ(now_item.updated_at, seconds_of(clock_));
  }
  EXPECT_EQ(queue_->get_queue_item(a.id)->attempts, 1u);
  EXPECT_EQ(queue_->get_queue_item(a.id)->last_error, "first try");
  EXPECT_THAT(rows(), UnorderedElementsAre(a.id + "=pending", b.id + "=pending"));
  EXPECT_THAT(sink_->events.events(), IsEmpty());
  // Claimable again at once.
  EXPECT_EQ(queue_->claim_due_queue_items("vastrimo", 5, seconds_of(clock_)).size(), 2u);

  // Nothing in flight: nothing logged.
  sql("DELETE FROM download_queue_items");
  reopen();
  LogRecorder quiet;
  // With nothing in flight, recovery logs nothing.
  queue_->recover_orphaned_queue_items();
  EXPECT_FALSE(quiet.contains("Recovering"));
}

}  // namespace
}  // namespace zelk::download_queue::test
