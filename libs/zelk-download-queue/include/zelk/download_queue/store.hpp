#pragma once
// The download queue store: every queued submission in memory, keyed by item id, mirrored in
// the table `download_queue_items` of downloads.db through the process's one connection. Reads
// come from memory; the table is read once, at the open.
//
// Every change that reaches the table is announced after every lock is released:
// "download:queue_item_added", "_updated", "_failed", "_submitted", "_cancelled". Submitted
// and cancelled items leave the store in the same step and live on only in their event.
//
// Threads. Every operation is synchronous and may block briefly on a lock or on SQLite; any
// thread, several at once (the commands on the main thread, the worker on the runtime). An
// operation copies the item under `items_mutex_`, writes under the connection's lock, and
// lets the status guard of its SQL decide a race.
//
// Lock order: `publish_mutex_` first (an enqueue and a claim hold it from their write to their
// events, so an item's "added" always goes out before its claim's "updated"); then the
// connection lock (downloads db), which may be held while `items_mutex_` is taken, never the
// other way round; `sink_mutex_` and `tasks_mutex_` are taken alone. Plain mutexes:
// no holder leaves a half-changed value behind, so there is no poisoned state to model.
//
// Log target Zelk::download_queue::store.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelk/download_queue/item.hpp"
#include "zelk/downloads/db.hpp"
#include "zelk/plugin_runtime/host_services.hpp"

namespace zelk::download_queue {

using plugin_runtime::HostEventSink;

// Stops a submitting task without waiting for it.
using SubmissionAbort = std::function<void()>;

class DownloadQueue {
 public:
  // Later changes are announced there; a sink set before is dropped.
  void set_queue_event_sink(std::shared_ptr<HostEventSink> sink);
  [[nodiscard]] std::shared_ptr<HostEventSink> queue_event_sink() const;

  // Start-up, before the worker runs: items a previous run left submitting become pending and
  // due now (attempts and last error kept). No event.
  void recover_orphaned_queue_items();

  // The stored item, or the live item with the same dedupe key (then nothing is written).
  // Error: "Failed to enqueue item '{}': {}".
  [[nodiscard]] std::expected<QueueItem, std::string> enqueue_queue_item(QueueItem item);

  [[nodiscard]] std::optional<QueueItem> get_queue_item(std::string_view id) const;
  [[nodiscard]] std::vector<QueueItem> list_all_queue_items() const;
  [[nodiscard]] std::vector<QueueItem> list_plugin_queue_items(std::string_view plugin_id) const;

  // Up to `limit` due pending or retry-scheduled items of the plugin, earliest first, switched
  // to submitting in one transaction; empty on any failure (then nothing changed).
  [[nodiscard]] std::vector<QueueItem> claim_due_queue_items(std::string_view plugin_id, std::size_t limit,
                                                             std::int64_t now);
  // Reports of a submission; an item that is not submitting is left alone.
  void mark_queue_item_failed(std::string_view id, std::string error, std::int64_t next_attempt_at, bool final,
                              bool counted);
  void mark_queue_item_submitted(std::string_view id, std::string submitted_download_id);

  // A failed item back to pending with a fresh budget. Errors: "Queue item not found: {}",
  // "Queue item '{}' cannot be retried from status {}", "Failed to serialise QueueItem '{}': {}",
  // "Failed to retry queue item '{}': {}", "Queue item '{}' is no longer failed and cannot be retried".
  [[nodiscard]] std::expected<QueueItem, std::string> retry_queue_item(std::string_view id);
  // Aborts a registered submission first, then deletes a live item. Errors: "Queue item not
  // found: {}", "Queue item '{}' cannot be cancelled from status {}", "Failed to cancel queue
  // item '{}': {}".
  [[nodiscard]] std::expected<void, std::string> cancel_queue_item(std::string_view id);

  // A replaced handle is dropped without aborting; forgetting aborts nothing.
  void register_submitting_task(std::string_view id, SubmissionAbort abort);
  void forget_submitting_task(std::string_view id);

 private:
  friend std::expected<std::shared_ptr<DownloadQueue>, std::string> open_download_queue_store(downloads::DownloadsDb,
                                                                                                WallClock);
  using Items = std::unordered_map<std::string, QueueItem>;
  DownloadQueue(downloads::DownloadsDb db, Items items, WallClock clock);

  std::int64_t now() const { return unix_seconds(clock_()); }
  std::optional<QueueItem> live_twin(const QueueItem& item) const;
  void emit(std::string_view event, const QueueItem& item) const;

  // Set once at the open.
  const downloads::DownloadsDb db_;
  const WallClock clock_;

  std::mutex publish_mutex_;  // orders the events of enqueue and claim; guards nothing else
  mutable std::mutex items_mutex_;  // guards items_
  Items items_;
  mutable std::mutex sink_mutex_;  // guards sink_
  std::shared_ptr<HostEventSink> sink_;
  std::mutex tasks_mutex_;  // guards tasks_
  std::unordered_map<std::string, SubmissionAbort> tasks_;
};

// Creates the table and its indexes when missing ("Failed to create download_queue_items
// table: {}", the only error) and loads every row that reads as an item; a corrupt row is
// skipped with a warning and stays in the table. No sink yet. Blocking; once at start-up.
[[nodiscard]] std::expected<std::shared_ptr<DownloadQueue>, std::string> open_download_queue_store(
    downloads::DownloadsDb db, WallClock clock = system_wall_clock());

}  // namespace zelk::download_queue
