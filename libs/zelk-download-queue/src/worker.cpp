#include "zelk/download_queue/worker.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "zelk/core/blocking.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/download_queue/adapters.hpp"
#include "zelk/plugin_api/records.hpp"
#include "zelk/plugin_runtime/dispatch.hpp"

namespace zelk::download_queue {
namespace {

using nlohmann::ordered_json;

const core::Logger& worker_log() {
  static const core::Logger log = core::logger(core::target("download_queue::worker"));
  return log;
}

// One plugin's submission slots.
class SubmissionSlots {
 public:
  explicit SubmissionSlots(std::size_t permits) : free_(permits) {}
  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return free_;
  }
  bool try_take() {
    std::lock_guard lock(mutex_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  void give_back() {
    std::lock_guard lock(mutex_);
    ++free_;
  }

 private:
  mutable std::mutex mutex_;  // guards free_
  std::size_t free_;
};

// One taken slot, given back when released or destroyed (an aborted task's frame too).
class SlotPermit {
 public:
  explicit SlotPermit(std::shared_ptr<SubmissionSlots> slots) : slots_(std::move(slots)) {}
  SlotPermit(SlotPermit&& other) noexcept : slots_(std::move(other.slots_)) {}
  SlotPermit& operator=(SlotPermit&&) = delete;
  ~SlotPermit() { release(); }
  void release() {
    if (auto slots = std::exchange(slots_, nullptr)) slots->give_back();
  }

 private:
  std::shared_ptr<SubmissionSlots> slots_;
};

std::int64_t seconds_after(std::int64_t now, std::chrono::nanoseconds delay) {
  return now + std::chrono::duration_cast<std::chrono::seconds>(delay).count();
}

// One submission's cancellation, shared by its task, the task's completion and the queue's abort
// handle. The signal also holds the task's cancellation state, which the coroutine machinery reads
// until the task's last step, so it must outlive the task. Touched on the task's strand only.
struct SubmissionControl {
  explicit SubmissionControl(boost::asio::strand<boost::asio::any_io_executor> on) : strand(std::move(on)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;
  bool started = false;  // the signal reaches the task only from its first step on
  bool finished = false;
  bool aborted = false;
};

// What every submission task of this worker shares.
struct WorkerShared {
  QueueWorkerConfig config;
  QueueWorkerHandles handles;
  QueueHealthTracker tracker;
};

void record_failure(WorkerShared& shared, const QueueItem& item, std::string error) {
  auto& handles = shared.handles;
  const auto& config = shared.config;
  if (error.find("timed out") != std::string::npos && record_queue_timeout(shared.tracker, item.plugin_id)) {
    worker_log()->warn("⚠️ Plugin '{}' timed out {} submissions in a row", item.plugin_id, kUnhealthyTimeouts);
    if (handles.sink) {
      ordered_json payload = ordered_json::object();
      payload["pluginId"] = item.plugin_id;
      payload["consecutiveTimeouts"] = kUnhealthyTimeouts;
      payload["timestamp"] = static_cast<std::uint64_t>(unix_seconds(handles.clock()));
      emit_event_json(*handles.sink, "download:queue_unhealthy", payload);
    }
  }
  const auto now = unix_seconds(handles.clock());
  const auto age = std::max<std::int64_t>(0, now - item.created_at);
  const bool final = static_cast<std::uint64_t>(item.attempts) + 1 >= item.max_attempts ||
                     age >= std::chrono::duration_cast<std::chrono::seconds>(config.max_age).count();
  const auto delay = compute_retry_backoff(item.attempts, config, handles.clock());
  worker_log()->warn("⚠️ Submission of queue item '{}' failed (attempt {}): {}", item.id, item.attempts + 1, error);
  handles.queue->mark_queue_item_failed(item.id, std::move(error), seconds_after(now, delay), final, true);
}

boost::asio::awaitable<void> submit_queue_item(QueueItem item, SlotPermit permit, std::shared_ptr<WorkerShared> shared,
                                               std::shared_ptr<SubmissionControl> control) {
  auto& handles = shared->handles;
  const auto blocking = handles.registry->blocking_executor();
  auto done = [&] {
    handles.queue->forget_submitting_task(item.id);
    permit.release();
  };

  // A cancel that came before this first step, or before the abort handle was registered, ends
  // the submission here: the plugin never sees a cancelled item.
  control->started = true;
  const auto claimed = handles.queue->get_queue_item(item.id);
  if (control->aborted || !claimed || claimed->status != QueueStatus::Submitting) {
    done();
    co_return;
  }

  // The gate: a plugin that may not take commands is tried again later, uncounted.
  auto store = handles.store_access ? handles.store_access() : nullptr;
  if (store) {
    auto ask = [store, plugin_id = item.plugin_id] { return store->invocation_block(plugin_id); };
    auto asked = co_await core::run_blocking(blocking, std::move(ask));
    if (!asked || !*asked) {
      // The store cannot be read: the item stays submitting until the next start-up.
      worker_log()->error("plugin store mutex poisoned");
      done();
      co_return;
    }
    if (const auto& refusal = **asked) {
      const auto now = unix_seconds(handles.clock());
      handles.queue->mark_queue_item_failed(item.id, fmt::format("plugin unavailable: {}", refusal->message),
                                            seconds_after(now, shared->config.unavailable_retry), false, false);
      done();
      co_return;
    }
  }

  std::expected<ordered_json, std::string> outcome = std::unexpected(std::string());
  try {
    auto args = item.args;
    auto reply = co_await plugin_runtime::dispatch_registry_command(handles.registry, nullptr, item.plugin_id,
                                                                    item.command, std::move(args));
    if (reply) {
      outcome = std::move(*reply);
    } else {
      outcome = std::unexpected(plugin_api::plugin_error_text(reply.error()));
    }
  } catch (const plugin_runtime::PluginPanic& panic) {
    // A panicking command is one failed attempt, not the end of the host.
    worker_log()->error("plugin '{}:{}' panicked: {}", item.plugin_id, item.command, panic.what());
    outcome = std::unexpected(std::string(panic.what()));
  }

  if (!outcome) {
    record_failure(*shared, item, std::move(outcome.error()));
  } else {
    record_queue_success(shared->tracker, item.plugin_id);
    std::optional<std::string> download_id;
    if (const auto* extractor = find_submission_id_extractor(item.plugin_id)) download_id = (*extractor)(*outcome);
    worker_log()->info("✅ Queue item '{}' submitted to '{}'", item.id, item.plugin_id);
    handles.queue->mark_queue_item_submitted(item.id, download_id.value_or(item.id));
  }
  done();
}

// One tick: claims bounded by each plugin's free slots, one task per claimed item.
void run_tick(const std::shared_ptr<WorkerShared>& shared,
              const std::map<std::string, std::shared_ptr<SubmissionSlots>>& slots,
              const boost::asio::any_io_executor& executor) {
  auto& handles = shared->handles;
  for (const auto& plugin_id : shared->config.plugin_ids) {
    const auto& plugin_slots = slots.at(plugin_id);
    const auto free = plugin_slots->available();
    if (free == 0) continue;
    auto claimed = handles.queue->claim_due_queue_items(plugin_id, free, unix_seconds(handles.clock()));
    for (auto& item : claimed) {
      if (!plugin_slots->try_take()) {
        handles.queue->mark_queue_item_failed(item.id, "no submission slot available", unix_seconds(handles.clock()),
                                              false, false);
        continue;
      }
      auto control = std::make_shared<SubmissionControl>(boost::asio::make_strand(executor));
      // Registered before the task runs, so no cancel can miss it. The signal is touched on the
      // strand only, and only once the task has taken its first step (co_spawn has wired it up
      // by then); an earlier cancel is carried by the flag.
      handles.queue->register_submitting_task(item.id, [control] {
        boost::asio::post(control->strand, [control] {
          control->aborted = true;
          if (control->started && !control->finished)
            control->signal.emit(boost::asio::cancellation_type::terminal);
        });
      });
      // Runs on the strand. It keeps the control alive and lets it go from the strand's queue,
      // after the task's last step has run.
      auto completed = [control](const std::exception_ptr&) {
        control->finished = true;
        boost::asio::post(control->strand, [control] {});
      };
      auto task = submit_queue_item(std::move(item), SlotPermit(plugin_slots), shared, control);
      boost::asio::co_spawn(control->strand, std::move(task),
                            boost::asio::bind_cancellation_slot(control->signal.slot(), std::move(completed)));
    }
  }
}

}  // namespace

std::uint32_t QueueHealthTracker::count(std::string_view plugin_id) const {
  std::lock_guard lock(mutex_);
  const auto found = counts_.find(plugin_id);
  return found == counts_.end() ? 0 : found->second;
}

bool record_queue_timeout(QueueHealthTracker& tracker, std::string_view plugin_id) {
  std::lock_guard lock(tracker.mutex_);
  auto found = tracker.counts_.find(plugin_id);
  if (found == tracker.counts_.end()) found = tracker.counts_.emplace(std::string(plugin_id), 0).first;
  if (found->second < std::numeric_limits<std::uint32_t>::max()) ++found->second;
  return found->second == kUnhealthyTimeouts;
}

void record_queue_success(QueueHealthTracker& tracker, std::string_view plugin_id) {
  std::lock_guard lock(tracker.mutex_);
  if (auto found = tracker.counts_.find(plugin_id); found != tracker.counts_.end()) tracker.counts_.erase(found);
}

std::chrono::nanoseconds compute_retry_backoff(std::uint32_t attempts, const QueueWorkerConfig& config,
                                               std::chrono::system_clock::time_point now) {
  using Seconds = std::chrono::duration<double>;
  const double base = std::chrono::duration_cast<Seconds>(config.base_backoff).count();
  const double cap = std::chrono::duration_cast<Seconds>(config.max_backoff).count();
  const double raw = base * std::pow(config.backoff_multiplier, static_cast<int>(std::min<std::uint32_t>(
                                                                    attempts, std::numeric_limits<int>::max())));
  const double capped = std::min(raw, cap);
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const double u = since_epoch < 0 ? 0.0 : static_cast<double>((since_epoch % 1'000'000'000) % 1'000'000) / 1e6;
  const double delay = capped + config.jitter_fraction * capped * (2.0 * u - 1.0);
  if (!(delay >= 0.0)) return std::chrono::nanoseconds(0);  // negative or not a number
  const double nanos = std::nearbyint(delay * 1e9);        // the default mode: nearest, ties to even
  if (nanos >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

boost::asio::awaitable<void> run_download_queue_worker(QueueWorkerConfig config, QueueWorkerHandles handles) {
  auto shared = std::make_shared<WorkerShared>();
  shared->config = std::move(config);
  shared->handles = std::move(handles);
  std::map<std::string, std::shared_ptr<SubmissionSlots>> slots;
  for (const auto& id : shared->config.plugin_ids)
    slots.try_emplace(id, std::make_shared<SubmissionSlots>(shared->config.slots_per_plugin));

  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  // First tick at once; a pass that overruns lets the missed ticks follow back to back.
  auto next = std::chrono::steady_clock::now();
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(shared->config.tick_interval);
  for (;;) {
    run_tick(shared, slots, executor);
    next += interval;
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace zelk::download_queue
