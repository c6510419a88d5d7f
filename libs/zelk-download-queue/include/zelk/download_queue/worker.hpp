#pragma once
// The download-queue worker: the background task that empties the queue. Every tick it
// claims, per served plugin, as many due items as the plugin has free submission slots and
// starts one submission task per item. A submission asks the plugin store's gate, calls the
// plugin's command with the item's arguments (no time limit: a hung command holds its slot
// until the item is cancelled), and records the outcome: submitted with the download id the
// plugin names, or failed with an exponential back-off with jitter, for good once the attempt
// budget or the item's age is used up. Five submission time-outs of a plugin in a row send
// "download:queue_unhealthy".
//
// Threads. The loop is one task on the runtime; each submission is its own task on a strand
// of the same executor, so plugins submit in parallel. Store calls block briefly on the task's
// thread; nothing holds a lock across a suspension. A cancel of the item aborts its task at
// its next suspension point; the slot comes back when the task's frame goes.
//
// Wall time (Unix seconds, the jitter's nanoseconds) comes from `QueueWorkerHandles::clock`;
// the tick is real time from the settings, so tests pair a virtual wall clock with a short tick.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelk/download_queue/item.hpp"
#include "zelk/download_queue/store.hpp"
#include "zelk/plugin_runtime/call.hpp"
#include "zelk/plugin_runtime/registry.hpp"

namespace zelk::download_queue {

struct QueueWorkerConfig {
  std::vector<std::string> plugin_ids;  // served, in this order every tick
  double backoff_multiplier = 2.0;
  double jitter_fraction = 0.2;
  std::size_t slots_per_plugin = 1;
  std::chrono::nanoseconds tick_interval = std::chrono::seconds(2);
  std::chrono::nanoseconds base_backoff = std::chrono::seconds(5);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(300);  // before jitter
  std::chrono::nanoseconds max_age = std::chrono::seconds(86400);
  std::chrono::nanoseconds unavailable_retry = std::chrono::seconds(10);
};

// Submission time-outs per plugin since its last success. Any thread.
class QueueHealthTracker {
 public:
  [[nodiscard]] std::uint32_t count(std::string_view plugin_id) const;

 private:
  friend bool record_queue_timeout(QueueHealthTracker& tracker, std::string_view plugin_id);
  friend void record_queue_success(QueueHealthTracker& tracker, std::string_view plugin_id);
  mutable std::mutex mutex_;  // guards counts_
  std::map<std::string, std::uint32_t, std::less<>> counts_;
};

inline constexpr std::uint32_t kUnhealthyTimeouts = 5;

// Adds one; true exactly when the count has just become 5.
bool record_queue_timeout(QueueHealthTracker& tracker, std::string_view plugin_id);
void record_queue_success(QueueHealthTracker& tracker, std::string_view plugin_id);

// base × multiplier^attempts, capped, then spread by the jitter fraction either way with the
// sub-millisecond nanoseconds of `now` as the random part (none before 1970). Never negative.
[[nodiscard]] std::chrono::nanoseconds compute_retry_backoff(std::uint32_t attempts, const QueueWorkerConfig& config,
                                                             std::chrono::system_clock::time_point now);

// The plugin store's gate, looked up per submission; null (or an empty function): no gate.
using StoreAccessLookup = std::function<std::shared_ptr<plugin_runtime::PluginStoreAccess>()>;

struct QueueWorkerHandles {
  std::shared_ptr<DownloadQueue> queue;
  std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry;
  StoreAccessLookup store_access;
  std::shared_ptr<plugin_runtime::HostEventSink> sink;
  WallClock clock = system_wall_clock();
};

// The tick loop; never returns (it ends with the runtime or when cancelled). Any executor of
// the multi-threaded runtime.
[[nodiscard]] boost::asio::awaitable<void> run_download_queue_worker(QueueWorkerConfig config,
                                                                     QueueWorkerHandles handles);

}  // namespace zelk::download_queue
