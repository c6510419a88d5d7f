/*
 * Keeps download queue items both in an in-memory map and in a SQLite table on the downloads
 * database connection, and moves each item through its statuses. Opening creates the table and
 * loads every readable row. Most mutations first write the database under the downloads lock, and
 * touch the map and emit an event only when the guarded SQL actually changed a row. Status
 * conditions in each statement, plus a partial unique index on dedupe_key for live rows, stop
 * concurrent callers from moving an item twice or queueing two live items with one key. Claiming
 * runs inside a transaction, and cancelling aborts any registered in-flight submission.
 */
#include "zelk/download_queue/store.hpp"

#include <exception>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "zelk/core/logging.hpp"

namespace zelk::download_queue {
namespace {

const core::Logger& store_log() {
  static const core::Logger log = core::logger(core::target("download_queue::store"));
  return log;
}

// Line feeds and leading spaces are part of the statements as stored and compared.
constexpr const char* kCreateTable = R"(CREATE TABLE IF NOT EXISTS download_queue_items (
                id               TEXT PRIMARY KEY,
                plugin_id        TEXT NOT NULL,
                dedupe_key       TEXT NOT NULL,
                item_json        TEXT NOT NULL,
                status           TEXT NOT NULL,
                next_attempt_at  INTEGER NOT NULL,
                created_at       INTEGER NOT NULL
            );
            CREATE INDEX IF NOT EXISTS idx_queue_status_next_attempt
                ON download_queue_items(status, next_attempt_at);
            CREATE UNIQUE INDEX IF NOT EXISTS idx_queue_dedupe
                ON download_queue_items(dedupe_key)
                WHERE status IN ('pending', 'submitting', 'retry_scheduled');)";
// Reads rows of every status; only the id and the serialised item come back, because the other
// columns exist for the indexes and the status guards.
constexpr const char* kSelectItems = R"(SELECT id, item_json FROM download_queue_items)";
// Inserts or overwrites by id, and created_at is written only on the first insert. A new id whose
// key a live row already holds violates idx_queue_dedupe; enqueue_queue_item relies on that error.
constexpr const char* kUpsertItem = R"(INSERT INTO download_queue_items
                (id, plugin_id, dedupe_key, item_json, status, next_attempt_at, created_at)
             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
             ON CONFLICT(id) DO UPDATE SET
                plugin_id       = excluded.plugin_id,
                dedupe_key      = excluded.dedupe_key,
                item_json       = excluded.item_json,
                status          = excluded.status,
                next_attempt_at = excluded.next_attempt_at)";
// Returns the oldest due rows first. With ?2 = 100, a row at next_attempt_at 100 qualifies and one
// at 101 does not. Submitting and failed rows are never returned.
constexpr const char* kSelectDue = R"(SELECT id FROM download_queue_items
                 WHERE plugin_id = ?1
                   AND status IN ('pending', 'retry_scheduled')
                   AND next_attempt_at <= ?2
                 ORDER BY next_attempt_at ASC
                 LIMIT ?3)";
// A row already claimed, failed or deleted by another caller changes 0 rows, and the caller treats
// that as not claimed. next_attempt_at is left as it was.
constexpr const char* kClaimItem = R"(UPDATE download_queue_items
                 SET status = 'submitting', item_json = ?2
                 WHERE id = ?1 AND status IN ('pending', 'retry_scheduled'))";
// Only a submitting row can be failed or rescheduled. Moving it to failed takes it out of the
// partial index and frees its dedupe key.
constexpr const char* kMarkFailed = R"(UPDATE download_queue_items
             SET status = ?2, item_json = ?3, next_attempt_at = ?4
             WHERE id = ?1 AND status = 'submitting')";
// Submitted items leave the table entirely, so a later enqueue with the same dedupe key is
// accepted.
constexpr const char* kDeleteSubmitted = R"(DELETE FROM download_queue_items WHERE id = ?1 AND status = 'submitting')";
// Returning to pending puts the row back into the partial unique index. This errors if another
// live item has taken the same dedupe key in the meantime.
constexpr const char* kRetryItem = R"(UPDATE download_queue_items
                 SET status = 'pending', item_json = ?2, next_attempt_at = ?3
                 WHERE id = ?1 AND status = 'failed')";
// Cancelling covers every live status, including an item that is currently submitting.
constexpr const char* kDeleteCancelled = R"(DELETE FROM download_queue_items
                 WHERE id = ?1 AND status IN ('pending', 'retry_scheduled', 'submitting'))";

// Exceptions that are not std::exception get a fixed text, so callers always have a message to
// log.
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Runs a prepared statement whose parameters `bind` sets; the number of changed rows.
template <class Bind>
std::expected<int, std::string> execute(SQLite::Database& connection, const char* sql, Bind bind) {
  try {
    SQLite::Statement statement(connection, sql);
    bind(statement);
    return statement.exec();
  } catch (...) {
    return std::unexpected(exception_text(std::current_exception()));
  }
}

// Serialises before touching SQL, so an item that cannot be written never reaches the table. The
// status column is filled from item.status, so the SQL guards and item_json agree.
std::expected<void, std::string> persist_queue_item(SQLite::Database& connection, const QueueItem& item) {
  auto text = write_queue_item(item);
  if (!text) return std::unexpected(fmt::format("Failed to serialise QueueItem '{}': {}", item.id, text.error()));
  auto done = execute(connection, kUpsertItem, [&](SQLite::Statement& s) {
    s.bind(1, item.id);
    s.bind(2, item.plugin_id);
    s.bind(3, item.dedupe_key);
    s.bind(4, *text);
    s.bind(5, std::string(queue_status_text(item.status)));
    s.bind(6, static_cast<std::int64_t>(item.next_attempt_at));
    s.bind(7, static_cast<std::int64_t>(item.created_at));
  });
  if (!done) return std::unexpected(fmt::format("Failed to persist queue item '{}': {}", item.id, done.error()));
  return {};
}

// An open transaction on a locked connection; rolled back unless committed.
class Transaction {
 public:
  // Does not begin anything; begin() must be called and must succeed before commit or rollback
  // mean anything.
  explicit Transaction(SQLite::Database& connection) : connection_(connection) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Every early return after begin() rolls back, so a failed claim leaves the table as it was.
  ~Transaction() { rollback(); }

  // open_ is set only after BEGIN succeeds, so a failed begin never issues a ROLLBACK.
  std::expected<void, std::string> begin() {
    if (auto done = run("BEGIN DEFERRED"); !done) return done;
    open_ = true;
    return {};
  }
  // If COMMIT fails, open_ stays true and the destructor's ROLLBACK discards the claims.
  std::expected<void, std::string> commit() {
    auto done = run("COMMIT");
    if (done) open_ = false;
    return done;
  }
  // Clearing open_ first makes a second call a no-op. A ROLLBACK error is ignored because the
  // destructor has no way to report it.
  void rollback() {
    if (!open_) return;
    open_ = false;
    (void)run("ROLLBACK");
  }

 private:
  std::expected<void, std::string> run(const char* sql) {
    try {
      (void)connection_.exec(sql);
      return {};
    } catch (...) {
      return std::unexpected(exception_text(std::current_exception()));
    }
  }

  SQLite::Database& connection_;
  bool open_ = false;
};

// Never fails: a query that cannot be prepared gives an empty map, and rows with a non-text id or
// item_json are skipped. The map is keyed by the row's id column, not by the parsed item's id.
std::unordered_map<std::string, QueueItem> load_items(SQLite::Database& connection) {
  std::unordered_map<std::string, QueueItem> items;
  std::optional<SQLite::Statement> query;
  try {
    query.emplace(connection, kSelectItems);
  } catch (...) {
    store_log()->warn("⚠️ Failed to prepare queue load query: {}", exception_text(std::current_exception()));
    return items;
  }
  try {
    while (query->executeStep()) {
      const auto id = query->getColumn(0);
      const auto json = query->getColumn(1);
      if (!id.isText() || !json.isText()) continue;
      std::string key = id.getString();
      auto item = read_queue_item(json.getString());
      if (!item) {
        // Left in the table; a live one still holds its dedupe key in the unique index.
        store_log()->warn("⚠️ Skipping corrupt queue item row '{}': {}", key, item.error());
        continue;
      }
      items.insert_or_assign(std::move(key), std::move(*item));
    }
  } catch (...) {
    // A failed step ends the load with what was read.
  }
  return items;
}

}  // namespace

// Only a failure to create the table stops the open; load problems only reduce what is restored.
// Items left submitting by an earlier run stay that way until recover_orphaned_queue_items is
// called.
std::expected<std::shared_ptr<DownloadQueue>, std::string> open_download_queue_store(downloads::DownloadsDb db,
                                                                                      WallClock clock) {
  {
    auto guard = downloads::lock_downloads_db(db);
    try {
      guard.connection().exec(kCreateTable);
    } catch (...) {
      return std::unexpected(
          fmt::format("Failed to create download_queue_items table: {}", exception_text(std::current_exception())));
    }
  }
  std::unordered_map<std::string, QueueItem> items;
  {
    auto guard = downloads::lock_downloads_db(db);
    items = load_items(guard.connection());
  }
  store_log()->info("📦 DownloadQueue opened — {} item(s) restored from disk", items.size());
  return std::shared_ptr<DownloadQueue>(new DownloadQueue(std::move(db), std::move(items), std::move(clock)));
}

DownloadQueue::DownloadQueue(downloads::DownloadsDb db, Items items, WallClock clock)
    : db_(std::move(db)), clock_(std::move(clock)), items_(std::move(items)) {}

// The sink has its own mutex, so emitting never needs items_mutex_.
void DownloadQueue::set_queue_event_sink(std::shared_ptr<HostEventSink> sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

std::shared_ptr<HostEventSink> DownloadQueue::queue_event_sink() const {
  std::lock_guard lock(sink_mutex_);
  return sink_;
}

// Copies the shared_ptr under the lock and emits after releasing it, so a sink replaced
// concurrently stays alive for this call. The payload timestamp comes from clock_, not from the
// item.
void DownloadQueue::emit(std::string_view event, const QueueItem& item) const {
  auto sink = queue_event_sink();
  if (!sink) return;
  emit_event_json(*sink, event, queue_item_event_payload(item, clock_()));
}

// Collects ids under the items lock, then takes the downloads lock before the items lock, the same
// order claim_due_queue_items uses. Each item becomes pending and due now. A failed persist is
// only logged; the map entry keeps its new status.
void DownloadQueue::recover_orphaned_queue_items() {
  const auto at = now();
  std::vector<std::string> ids;
  {
    std::lock_guard lock(items_mutex_);
    for (const auto& [id, item] : items_)
      if (item.status == QueueStatus::Submitting) ids.push_back(id);
  }
  if (ids.empty()) return;
  store_log()->info("🔄 Recovering {} orphaned in-flight queue item(s) to Pending", ids.size());
  auto guard = downloads::lock_downloads_db(db_);
  std::lock_guard lock(items_mutex_);
  for (const auto& id : ids) {
    auto found = items_.find(id);
    if (found == items_.end()) continue;
    auto& item = found->second;
    item.status = QueueStatus::Pending;
    item.next_attempt_at = at;
    item.updated_at = at;
    if (auto written = persist_queue_item(guard.connection(), item); !written)
      store_log()->warn("⚠️ Failed to recover queue item '{}': {}", id, written.error());
  }
}

// Linear scan over all items, returning a copy of the first live item with the same dedupe key.
std::optional<QueueItem> DownloadQueue::live_twin(const QueueItem& item) const {
  std::lock_guard lock(items_mutex_);
  for (const auto& [id, other] : items_)
    if (other.dedupe_key == item.dedupe_key && is_live(other.status)) return other;
  return std::nullopt;
}

// publish_mutex_ serialises this method with claims. A live twin is returned in place of the new
// item, with no write and no event, so a caller can tell by comparing ids.
std::expected<QueueItem, std::string> DownloadQueue::enqueue_queue_item(QueueItem item) {
  std::lock_guard publishing(publish_mutex_);
  if (auto twin = live_twin(item)) return std::move(*twin);
  std::expected<void, std::string> written;
  {
    auto guard = downloads::lock_downloads_db(db_);
    written = persist_queue_item(guard.connection(), item);
  }
  if (!written) {
    // A concurrent enqueue of the same key may have won the unique index meanwhile.
    if (auto twin = live_twin(item)) return std::move(*twin);
    return std::unexpected(fmt::format("Failed to enqueue item '{}': {}", item.id, written.error()));
  }
  {
    std::lock_guard lock(items_mutex_);
    // The map is changed only after the row is stored, so memory never holds an item the table
    // lacks.
    items_.insert_or_assign(item.id, item);
  }
  emit("download:queue_item_added", item);
  return item;
}

std::optional<QueueItem> DownloadQueue::get_queue_item(std::string_view id) const {
  std::lock_guard lock(items_mutex_);
  if (auto found = items_.find(std::string(id)); found != items_.end()) return found->second;
  return std::nullopt;
}

std::vector<QueueItem> DownloadQueue::list_all_queue_items() const {
  std::lock_guard lock(items_mutex_);
  std::vector<QueueItem> out;
  out.reserve(items_.size());
  for (const auto& [id, item] : items_) out.push_back(item);
  return out;
}

std::vector<QueueItem> DownloadQueue::list_plugin_queue_items(std::string_view plugin_id) const {
  std::lock_guard lock(items_mutex_);
  std::vector<QueueItem> out;
  for (const auto& [id, item] : items_)
    if (item.plugin_id == plugin_id) out.push_back(item);
  return out;
}

// Under publish_mutex_ and the downloads lock, one transaction selects due ids, re-checks each
// against the map, claims each with a conditional update, and commits. The map and events change
// only after the commit; a failure before it returns nothing, and the Transaction destructor rolls
// back that batch's claims.
std::vector<QueueItem> DownloadQueue::claim_due_queue_items(std::string_view plugin_id, std::size_t limit,
                                                            std::int64_t now) {
  if (limit == 0) return {};
  std::lock_guard publishing(publish_mutex_);
  std::vector<QueueItem> claimed;
  {
    auto guard = downloads::lock_downloads_db(db_);
    auto& connection = guard.connection();
    Transaction transaction(connection);
    if (auto begun = transaction.begin(); !begun) {
      store_log()->warn("⚠️ Failed to start claim_due transaction: {}", begun.error());
      return {};
    }

    std::vector<std::string> ids;
    std::optional<SQLite::Statement> query;
    try {
      query.emplace(connection, kSelectDue);
      query->bind(1, std::string(plugin_id));
      query->bind(2, static_cast<std::int64_t>(now));
      query->bind(3, static_cast<std::int64_t>(limit));
    } catch (...) {
      store_log()->warn("⚠️ Failed to prepare claim_due query: {}", exception_text(std::current_exception()));
      return {};
    }
    try {
      bool first = true;
      while (true) {
        bool has_row = false;
        try {
          has_row = query->executeStep();
        } catch (...) {
          // Running the query at all failed: warned; a later step error only ends the list.
          if (first) throw;
          break;
        }
        first = false;
        if (!has_row) break;
        const auto id = query->getColumn(0);
        if (id.isText()) ids.push_back(id.getString());
      }
    } catch (...) {
      store_log()->warn("⚠️ Failed to read claim_due rows: {}", exception_text(std::current_exception()));
      return {};
    }
    // Finalises the SELECT, so no statement is still active on the connection while the updates
    // and the commit run.
    query.reset();
    if (ids.empty()) {
      (void)transaction.commit();
      return {};
    }

    std::vector<QueueItem> candidates;
    {
      std::lock_guard lock(items_mutex_);
      for (const auto& id : ids) {
        auto found = items_.find(id);
        if (found == items_.end()) continue;
        const auto status = found->second.status;
        // An id missing from the map, or whose in-memory status is not claimable, is skipped. For
        // example, a row whose JSON failed to load stays in the table but is never claimed.
        if (status != QueueStatus::Pending && status != QueueStatus::RetryScheduled) continue;
        QueueItem candidate = found->second;
        candidate.status = QueueStatus::Submitting;
        // updated_at uses the caller's now rather than the queue clock; next_attempt_at is
        // unchanged.
        candidate.updated_at = now;
        candidates.push_back(std::move(candidate));
      }
    }

    for (auto& candidate : candidates) {
      auto text = write_queue_item(candidate);
      if (!text) continue;  // stays claimable
      auto changed = execute(connection, kClaimItem, [&](SQLite::Statement& s) {
        s.bind(1, candidate.id);
        s.bind(2, *text);
      });
      if (!changed) {
        store_log()->warn("⚠️ Failed to claim queue item '{}': {}", candidate.id, changed.error());
        // One failed update abandons the whole batch, and the rollback also undoes claims already
        // made in it.
        return {};
      }
      // 0 rows means the row left its live status in the table, for example because a concurrent
      // cancel deleted it.
      if (*changed == 1) claimed.push_back(std::move(candidate));
    }

    if (auto committed = transaction.commit(); !committed) {
      store_log()->warn("⚠️ Failed to commit claim_due transaction: {}", committed.error());
      return {};
    }
  }
  {
    std::lock_guard lock(items_mutex_);
    for (const auto& item : claimed) items_.insert_or_assign(item.id, item);
  }
  for (const auto& item : claimed) emit("download:queue_item_updated", item);
  return claimed;
}

// counted=false reschedules without using up an attempt. This method never compares attempts with
// max_attempts; the caller decides final. It works on a copy, and the SQL guard decides the
// outcome, so a second report or a concurrent cancel makes it a silent no-op.
void DownloadQueue::mark_queue_item_failed(std::string_view id, std::string error, std::int64_t next_attempt_at,
                                           bool final, bool counted) {
  auto item = get_queue_item(id);
  if (!item || item->status != QueueStatus::Submitting) return;
  if (counted) ++item->attempts;
  item->last_error = std::move(error);
  item->next_attempt_at = next_attempt_at;
  item->updated_at = now();
  item->status = final ? QueueStatus::Failed : QueueStatus::RetryScheduled;
  {
    auto guard = downloads::lock_downloads_db(db_);
    auto text = write_queue_item(*item);
    if (!text) {
      store_log()->warn("⚠️ Failed to serialise failed queue item '{}': {}", item->id, text.error());
      return;
    }
    auto changed = execute(guard.connection(), kMarkFailed, [&](SQLite::Statement& s) {
      s.bind(1, item->id);
      s.bind(2, std::string(queue_status_text(item->status)));
      s.bind(3, *text);
      // Writing the column as well as the JSON lets kSelectDue see the new time.
      s.bind(4, static_cast<std::int64_t>(next_attempt_at));
    });
    if (!changed) {
      store_log()->warn("⚠️ Failed to persist failed queue item '{}': {}", item->id, changed.error());
      return;
    }
    if (*changed == 0) return;
  }
  {
    std::lock_guard lock(items_mutex_);
    items_.insert_or_assign(item->id, *item);
  }
  emit(final ? "download:queue_item_failed" : "download:queue_item_updated", *item);
}

// Deletes the row instead of storing the submitted status and drops the item from the map. The
// emitted event carries the final item, including submitted_download_id.
void DownloadQueue::mark_queue_item_submitted(std::string_view id, std::string submitted_download_id) {
  auto item = get_queue_item(id);
  if (!item || item->status != QueueStatus::Submitting) return;
  item->status = QueueStatus::Submitted;
  item->submitted_download_id = std::move(submitted_download_id);
  item->updated_at = now();
  {
    auto guard = downloads::lock_downloads_db(db_);
    auto changed = execute(guard.connection(), kDeleteSubmitted, [&](SQLite::Statement& s) { s.bind(1, item->id); });
    if (!changed) {
      store_log()->warn("⚠️ Failed to delete submitted queue item '{}': {}", item->id, changed.error());
      return;
    }
    if (*changed == 0) return;
  }
  {
    std::lock_guard lock(items_mutex_);
    items_.erase(item->id);
  }
  emit("download:queue_item_submitted", *item);
}

// Clears attempts and lastError so the item gets a full set of tries again, and makes it due at
// once.
std::expected<QueueItem, std::string> DownloadQueue::retry_queue_item(std::string_view id) {
  auto item = get_queue_item(id);
  if (!item) return std::unexpected(fmt::format("Queue item not found: {}", id));
  if (item->status != QueueStatus::Failed)
    return std::unexpected(
        fmt::format("Queue item '{}' cannot be retried from status {}", id, queue_status_word(item->status)));
  const auto at = now();
  item->status = QueueStatus::Pending;
  item->attempts = 0;
  item->last_error.reset();
  item->next_attempt_at = at;
  item->updated_at = at;
  {
    auto guard = downloads::lock_downloads_db(db_);
    auto text = write_queue_item(*item);
    if (!text) return std::unexpected(fmt::format("Failed to serialise QueueItem '{}': {}", id, text.error()));
    auto changed = execute(guard.connection(), kRetryItem, [&](SQLite::Statement& s) {
      s.bind(1, item->id);
      s.bind(2, *text);
      s.bind(3, static_cast<std::int64_t>(at));
    });
    if (!changed) return std::unexpected(fmt::format("Failed to retry queue item '{}': {}", id, changed.error()));
    // The row changed status after the in-memory check, for example because another retry already
    // moved it to pending.
    if (*changed == 0)
      return std::unexpected(fmt::format("Queue item '{}' is no longer failed and cannot be retried", id));
  }
  {
    std::lock_guard lock(items_mutex_);
    items_.insert_or_assign(item->id, *item);
  }
  emit("download:queue_item_updated", *item);
  return std::move(*item);
}

// The abort callable is removed under tasks_mutex_ but called after the lock is released, so it
// may call back into forget_submitting_task without deadlocking.
std::expected<void, std::string> DownloadQueue::cancel_queue_item(std::string_view id) {
  auto item = get_queue_item(id);
  if (!item) return std::unexpected(fmt::format("Queue item not found: {}", id));
  if (!is_live(item->status))
    return std::unexpected(
        fmt::format("Queue item '{}' cannot be cancelled from status {}", id, queue_status_word(item->status)));
  SubmissionAbort abort;
  {
    std::lock_guard lock(tasks_mutex_);
    if (auto found = tasks_.find(std::string(id)); found != tasks_.end()) {
      abort = std::move(found->second);
      tasks_.erase(found);
    }
  }
  // Before the delete and whatever its outcome: the submission must not report afterwards.
  if (abort) abort();
  item->status = QueueStatus::Cancelled;
  item->updated_at = now();
  std::expected<int, std::string> changed;
  {
    auto guard = downloads::lock_downloads_db(db_);
    changed = execute(guard.connection(), kDeleteCancelled, [&](SQLite::Statement& s) { s.bind(1, item->id); });
  }
  if (!changed) return std::unexpected(fmt::format("Failed to cancel queue item '{}': {}", id, changed.error()));
  // Another path got to the row first. The message reports the status now in memory, or Cancelled
  // when the item is gone, even if it actually left as submitted.
  if (*changed == 0) {
    const auto now_item = get_queue_item(id);
    const auto word = now_item ? queue_status_word(now_item->status) : queue_status_word(QueueStatus::Cancelled);
    return std::unexpected(fmt::format("Queue item '{}' cannot be cancelled from status {}", id, word));
  }
  {
    std::lock_guard lock(items_mutex_);
    items_.erase(item->id);
  }
  emit("download:queue_item_cancelled", *item);
  return {};
}

// Replaces any earlier abort registered for the same id.
void DownloadQueue::register_submitting_task(std::string_view id, SubmissionAbort abort) {
  std::lock_guard lock(tasks_mutex_);
  tasks_.insert_or_assign(std::string(id), std::move(abort));
}

void DownloadQueue::forget_submitting_task(std::string_view id) {
  // Declared before the lock, so the moved-out callable is destroyed after tasks_mutex_ is
  // released and its destructor runs outside the lock.
  SubmissionAbort dropped;
  std::lock_guard lock(tasks_mutex_);
  if (auto found = tasks_.find(std::string(id)); found != tasks_.end()) {
    dropped = std::move(found->second);
    tasks_.erase(found);
  }
}

}  // namespace zelk::download_queue
