// The worker against the download-provider fixture loaded in a real plugin registry: the
// queue on a real downloads.db, a virtual wall clock and a 5 ms tick.

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>

#include "queue_support.hpp"
#include "zelk/download_queue/adapters.hpp"
#include "zelk/download_queue/worker.hpp"
#include "zelk/downloads/registry.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/plugin_runtime/context.hpp"
#include "zelk/plugin_runtime/dispatch.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/shell/app.hpp"
#include "zelk_fixture_plugins.hpp"

namespace zelk::download_queue::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The expected values fix the schedule: 5 s doubled per earlier attempt, capped at 300 s, then
// scaled by 0.8 + 0.4·u. Here u is the nanoseconds within the current millisecond divided by
// 1,000,000. For example, attempts 1 at 500 µs gives 10 s × 1.0 = 10 s.
TEST(RetryBackoff, ScheduleCapAndJitter) {
  const QueueWorkerConfig config;  // the host's settings
  // A whole second, so the nanoseconds added by `at` are exactly the sub-second part of the time
  // point.
  const auto second = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const auto at = [&](std::int64_t nanos) { return second + std::chrono::nanoseconds(nanos); };
  struct Case {
    std::uint32_t attempts;
    std::chrono::system_clock::time_point now;
    std::int64_t expected_ns;
  };
  // Traced example: attempts 7 at 999,999 ns gives 5 s × 2^7 = 640 s, capped to 300 s, times
  // 1.1999996, which is 359,999,880,000 ns. The last row's time since the epoch is negative, and
  // it is expected to behave as u = 0.
  const Case cases[] = {
      {0, at(0), 4'000'000'000},                  // u = 0: factor 0.8
      {0, at(500'000), 5'000'000'000},            // u = 0.5: no spread
      {0, at(999'999), 5'999'998'000},            // just under 1.2
      {0, at(1'000'000), 4'000'000'000},          // only the sub-millisecond digits count
      {0, at(123'250'000), 4'500'000'000},        // 250 µs past the millisecond: u = 0.25
      {1, at(500'000), 10'000'000'000},
      {5, at(500'000), 160'000'000'000},
      {6, at(500'000), 300'000'000'000},          // 320 s capped before the jitter
      {6, at(0), 240'000'000'000},
      {7, at(999'999), 359'999'880'000},
      {40, at(500'000), 300'000'000'000},
      {0, std::chrono::system_clock::time_point(std::chrono::seconds(-3)) + std::chrono::nanoseconds(500'000),
       4'000'000'000},  // a clock before 1970: factor 0.8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.attempts) + " @ " +
                 std::to_string(c.now.time_since_epoch().count()));
    // Compared in nanoseconds, so each row pins the exact arithmetic and not just a rounded delay.
    EXPECT_EQ(compute_retry_backoff(c.attempts, config, c.now).count(), c.expected_ns);
  }
  // Configs with a negative base or a NaN jitter fraction are expected to give a zero delay, not a
  // negative or NaN one.
  auto broken = config;
  broken.base_backoff = std::chrono::seconds(-5);
  EXPECT_EQ(compute_retry_backoff(0, broken, at(0)).count(), 0);
  broken = config;
  broken.jitter_fraction = std::nan("");
  EXPECT_EQ(compute_retry_backoff(0, broken, at(0)).count(), 0);
}

// The signal is per plugin id and fires only when the consecutive count reaches five. Later
// timeouts keep counting without firing again, and a success resets the count so a new run of five
// fires once more.
TEST(QueueHealth, FiresOnTheFifthTimeoutOnlyUntilASuccess) {
  QueueHealthTracker tracker;
  std::vector<bool> fired;
  for (int i = 0; i < 7; ++i) fired.push_back(record_queue_timeout(tracker, "p"));
  EXPECT_THAT(fired, ElementsAre(false, false, false, false, true, false, false));
  EXPECT_EQ(tracker.count("p"), 7u);
  EXPECT_EQ(tracker.count("q"), 0u);
  record_queue_success(tracker, "p");
  EXPECT_EQ(tracker.count("p"), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(record_queue_timeout(tracker, "p"));
  EXPECT_TRUE(record_queue_timeout(tracker, "p"));
}

// The gate's answers, as a test sets them.
class GateStore final : public plugin_runtime::PluginStoreAccess {
 public:
  // Every invocation gets the same answer whatever the plugin id. The lock is needed because the
  // worker's threads read this while the test thread calls refuse.
  std::expected<std::optional<plugin_runtime::InvocationRefusal>, std::string> invocation_block(
      std::string_view) override {
    std::lock_guard lock(mutex_);
    return refusal_;
  }
  // Returning nullopt here is the only quarantine behaviour the tests need.
  std::optional<std::expected<void, std::string>> quarantine(std::string_view, plugin_runtime::QuarantineCause,
                                                            std::string) override {
    return std::nullopt;
  }
  // nullopt opens the gate again; a value makes every following invocation check report that
  // refusal.
  void refuse(std::optional<plugin_runtime::InvocationRefusal> refusal) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(refusal);
  }

 private:
  std::mutex mutex_;  // guards refusal_
  std::optional<plugin_runtime::InvocationRefusal> refusal_;
};

// Environment lookup is confined to the test's directory, so data and home paths never reach the
// real user profile. Any other variable reads as unset.
shell::AppOptions app_options(const std::filesystem::path& root) {
  shell::AppOptions o;
  o.environment = [data = (root / "xdg-data").string(),
                   home = (root / "home").string()](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return data;
    if (name == "HOME") return home;
    return std::nullopt;
  };
  return o;
}

// Holds `threads` worker threads of an executor until it goes (however the test leaves).
class ParkedWorkers {
 public:
  // Each posted task counts itself in and then blocks. The tasks capture copies of the shared
  // counter and future, so they stay valid even after this object is gone. With `threads` equal to
  // the executor's thread count, nothing else can run on it until release.
  ParkedWorkers(const boost::asio::any_io_executor& executor, int threads) : threads_(threads) {
    for (int i = 0; i < threads; ++i)
      boost::asio::post(executor, [parked = parked_, released = released_] {
        ++*parked;
        released.wait();
      });
  }
  // Releases the parked tasks on every exit path, including an ASSERT returning early from the
  // test.
  ~ParkedWorkers() { release_.set_value(); }
  ParkedWorkers(const ParkedWorkers&) = delete;
  ParkedWorkers& operator=(const ParkedWorkers&) = delete;
  // True once every posted task is running and blocked; until then some thread may still pick up
  // other work.
  bool all_parked() const { return parked_->load() == threads_; }

 private:
  int threads_;
  std::shared_ptr<std::atomic<int>> parked_ = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release_;
  // Declared after `release_`, so the promise exists when this member's initializer takes its
  // future.
  std::shared_future<void> released_ = release_.get_future().share();
};

// Each test gets a runtime with two worker threads, a shell app rooted in the test directory and
// an empty plugin registry. The queue, database, clock and event sink come from QueueEnv.
class QueueWorker : public QueueEnv {
 protected:
  static constexpr int kWorkerThreads = 2;

  // Members initialize in declaration order: `runtime_` comes first because `app_` and `registry_`
  // take its executors. The create result is dereferenced without a check.
  QueueWorker()
      : runtime_(std::move(*os::Runtime::create(os::RuntimeOptions{kWorkerThreads, 4}))),
        app_(runtime_->executor(), app_options(dir_.path())),
        registry_(plugin_runtime::new_plugin_registry(
            plugin_runtime::RegistryOptions{std::make_shared<plugin_runtime::SessionStrikes>(),
                                            runtime_->blocking_executor(), {}})) {
    // The downloads registry is passed to the plugin's services, which lets a test look up the
    // session a submission created.
    downloads_ = downloads::open_download_registry(*db_).value();
  }

  // Ends the worker and every submission with the runtime.
  ~QueueWorker() override { runtime_->stop(); }

  // Loads the vastrimo fixture into the registry while holding the registry lock, blocking the
  // test thread until it finishes. Tests that need the plugin call this before start_worker.
  void load_provider() {
    plugin_runtime::PluginServices services{nullptr, downloads_, nullptr,
                                            std::make_shared<plugin_runtime::CapabilityRegistry>(),
                                            std::make_shared<plugin_runtime::DispatcherSlot>()};
    auto context = plugin_runtime::new_plugin_context(app_.handle(), dir_.path() / "app", services);
    auto loaded = runtime_->block_on(
        [](std::shared_ptr<plugin_runtime::SharedPluginRegistry> reg, std::filesystem::path path,
           plugin_runtime::PluginContext ctx) -> boost::asio::awaitable<std::expected<std::string, plugin_api::PluginError>> {
          auto locked = co_await reg->lock();
          co_return co_await plugin_runtime::register_loaded_plugin(*locked, std::move(path), std::move(ctx));
        }(registry_, fixtures::vastrimo, context));
    // The outer expected is the block_on result and the inner one the plugin's load result; the
    // message shows whichever failed.
    ASSERT_TRUE(loaded && *loaded) << (loaded ? loaded->error().message : loaded.error());
  }

  // Each tick runs every 5 ms of real time, while due times come from the virtual clock. The
  // worker runs detached until the destructor stops the runtime. The gate getter hands over the
  // shared GateStore, so `refuse` takes effect on running ticks.
  void start_worker() {
    QueueWorkerConfig config;
    config.plugin_ids = adapter_plugin_ids();
    config.tick_interval = 5ms;
    // The gate is captured as a shared_ptr copy, so the worker holds it for as long as it runs.
    QueueWorkerHandles handles{queue_, registry_, [gate = gate_] { return gate; }, sink_, clock_.system_source()};
    boost::asio::co_spawn(runtime_->executor(), run_download_queue_worker(config, handles), boost::asio::detached);
  }

  // Calls a vastrimo command directly, outside the queue. A failed dispatch records a test failure
  // and returns null JSON, so callers iterating the result see nothing.
  ordered_json provider(std::string command, ordered_json args = nullptr) {
    auto reply = runtime_->block_on(
        plugin_runtime::dispatch_registry_command(registry_, nullptr, "vastrimo", std::move(command), std::move(args)));
    EXPECT_TRUE(reply && *reply);
    return reply && *reply ? **reply : ordered_json();
  }
  // Sets how the fixture answers its next create_from_url calls. The tests use normal, fail,
  // no-hash, hang and panic; `message` supplies the failure text.
  void behave(std::string mode, std::string message = "") {
    provider("behave", {{"command", "create_from_url"}, {"mode", std::move(mode)}, {"message", std::move(message)}});
  }
  // The submissions the plugin received.
  std::size_t submissions() {
    std::size_t n = 0;
    // Counts only create_from_url calls in the fixture's call log; the control commands are
    // skipped.
    for (const auto& call : provider("calls"))
      if (call.value("command", "") == "create_from_url") ++n;
    return n;
  }

  // The item is stamped with the virtual clock. `.value()` throws if the item cannot be built.
  QueueItem enqueue_url(const std::string& url) {
    return enqueue(build_queue_item("vastrimo", "create_from_url", {{"url", url}}, clock_.system_source()).value());
  }

  // Events about `id` with the item's status, as "event:status".
  std::vector<std::string> history(const std::string& id) const {
    // Strips the "download:queue_item_" prefix, so "download:queue_item_added" for a pending item
    // becomes "added:pending". The order of the result is the order in which the sink stored the
    // events.
    std::vector<std::string> out;
    for (const auto& e : sink_->events.events())
      if (e.payload.value("queueItemId", "") == id)
        out.push_back(e.name.substr(std::string("download:queue_item_").size()) + ":" +
                      e.payload["item"]["status"].get<std::string>());
    return out;
  }

  // Waits until `done` holds (events arrive from the worker's threads).
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // The deadline uses the steady clock, so `limit` is real time even while the virtual clock is
    // advanced.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Returns false when the item no longer exists, which is what happens once a submission succeeds
  // or is removed.
  bool has_status(const std::string& id, QueueStatus status, std::uint32_t attempts) const {
    const auto item = queue_->get_queue_item(id);
    return item && item->status == status && item->attempts == attempts;
  }

  // Destroyed last of these members; the destructor stops the runtime before any member goes.
  std::unique_ptr<os::Runtime> runtime_;
  shell::App app_;
  std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry_;
  std::shared_ptr<downloads::DownloadRegistry> downloads_;
  std::shared_ptr<GateStore> gate_ = std::make_shared<GateStore>();
};

// A successful submission emits added, updated and submitted events, deletes the queue item and
// leaves no rows.
TEST_F(QueueWorker, SubmitsWithAndWithoutAnInfoHash) {
  load_provider();
  start_worker();
  const auto a = enqueue_url("magnet:?xt=a");
  ASSERT_TRUE(sink_->events.wait_for_count("download:queue_item_submitted", 1, 10s));
  // Events come from the worker's threads: wait for all three, then check their order.
  EXPECT_TRUE(eventually([&] { return history(a.id).size() >= 3; }));
  EXPECT_THAT(history(a.id), ElementsAre("added:pending", "updated:submitting", "submitted:submitted"));
  const auto submitted = sink_->events.named("download:queue_item_submitted")[0]["item"];
  const auto download_id = submitted["submittedDownloadId"].get<std::string>();
  // The 9-character prefix "vastrimo:" is stripped below to get the session id the plugin
  // registered.
  ASSERT_THAT(download_id, StartsWith("vastrimo:"));
  // The plugin started the session it named, with exactly the arguments the request carried.
  EXPECT_TRUE(downloads_->get_download_session(download_id.substr(9)));
  EXPECT_EQ(provider("calls")[0]["args"], a.args);
  EXPECT_FALSE(queue_->get_queue_item(a.id));
  EXPECT_THAT(rows(), IsEmpty());

  // With no hash, the submitted download id is expected to be the queue item's own id.
  behave("no-hash");
  const auto b = enqueue_url("magnet:?xt=b");
  ASSERT_TRUE(sink_->events.wait_for_count("download:queue_item_submitted", 2, 10s));
  EXPECT_EQ(sink_->events.named("download:queue_item_submitted")[1]["item"]["submittedDownloadId"], b.id);
}

// The budget is eight attempts: the first seven end RetryScheduled with growing delays, and the
// eighth ends Failed with no further delay.
TEST_F(QueueWorker, FailingCommandUsesItsWholeBudgetOnTheBackoffSchedule) {
  load_provider();
  behave("fail", "tracker unreachable");
  start_worker();
  const auto item = enqueue_url("magnet:?xt=budget");
  // Unjittered delays in seconds after attempts 1 to 7; the last is the 300 s cap.
  const std::int64_t base[] = {5, 10, 20, 40, 80, 160, 300};
  for (std::uint32_t attempt = 1; attempt <= 8; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto expected = attempt < 8 ? QueueStatus::RetryScheduled : QueueStatus::Failed;
    ASSERT_TRUE(eventually([&] { return has_status(item.id, expected, attempt); }));
    const auto now = queue_->get_queue_item(item.id).value();
    EXPECT_EQ(now.last_error, "Plugin error: tracker unreachable");
    if (attempt == 8) break;
    // The clock stood still since the failure: the delay is the whole seconds of d × [0.8, 1.2).
    const auto delay = now.next_attempt_at - seconds_of(clock_);
    const auto d = base[attempt - 1];
    EXPECT_GE(delay, d * 8 / 10);
    EXPECT_LT(delay, (d * 12 + 9) / 10);
    // Due at once after the wait; a sub-millisecond offset varies the next jitter.
    clock_.advance(std::chrono::seconds(delay) + std::chrono::nanoseconds(137'000 * attempt));
  }
  // Eight calls show every attempt reached the plugin and none ran after the final failure.
  EXPECT_EQ(submissions(), 8u);
  // The event follows the stored status from the worker's thread.
  ASSERT_TRUE(sink_->events.wait_for_count("download:queue_item_failed", 1, 10s));
  // Exactly one failed event: intermediate retries never emit it.
  ASSERT_EQ(sink_->events.named("download:queue_item_failed").size(), 1u);
  EXPECT_EQ(sink_->events.named("download:queue_item_failed")[0]["item"]["attempts"], 8);
}

// An item aged 86,400 s fails for good on its first failure, while one aged 86,399 s still gets a
// retry.
TEST_F(QueueWorker, AgeLimitMakesTheFirstFailureFinal) {
  load_provider();
  behave("fail", "no peers");
  const auto old = enqueue_url("magnet:?xt=old");
  clock_.advance(1s);
  const auto young = enqueue_url("magnet:?xt=young");
  // First tried when `old` is a full day old and `young` a second less.
  clock_.advance(86399s);
  // Started after the clock moves, so the first attempt for both items happens at the advanced
  // time.
  start_worker();
  ASSERT_TRUE(eventually([&] { return has_status(old.id, QueueStatus::Failed, 1); }));
  ASSERT_TRUE(eventually([&] { return has_status(young.id, QueueStatus::RetryScheduled, 1); }));
  EXPECT_EQ(sink_->events.named("download:queue_item_failed").size(), 1u);
}

TEST_F(QueueWorker, TimeoutsReportAnUnhealthyPluginOncePerRun) {
  load_provider();
  start_worker();
  std::size_t failures = 0;
  // Each call uses a fresh item, so every failure is a first attempt and no backoff wait is
  // involved. Only the plugin-wide timeout count carries over.
  const auto fail_next = [&](const std::string& message) {
    behave("fail", message);
    const auto item = enqueue_url("magnet:?xt=" + std::to_string(++made_));
    ++failures;
    return eventually([&] { return has_status(item.id, QueueStatus::RetryScheduled, 1); });
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fail_next("request timed out"));
  // Another error in between neither counts nor resets.
  ASSERT_TRUE(fail_next("disk full"));
  // Counted as the fourth timeout, along with the earlier "request timed out" messages.
  ASSERT_TRUE(fail_next("tracker timed out after 30s"));
  EXPECT_THAT(sink_->events.named("download:queue_unhealthy"), IsEmpty());
  ASSERT_TRUE(fail_next("request timed out"));
  ASSERT_TRUE(fail_next("request timed out"));
  const auto unhealthy = sink_->events.named("download:queue_unhealthy");
  ASSERT_EQ(unhealthy.size(), 1u);
  EXPECT_EQ(unhealthy[0]["pluginId"], "vastrimo");
  EXPECT_EQ(unhealthy[0]["consecutiveTimeouts"], 5);
  // The timestamp is in the virtual clock's seconds, not real time.
  EXPECT_EQ(unhealthy[0]["timestamp"], seconds_of(clock_));
  // Case matters: "Timed out" is another error.
  ASSERT_TRUE(fail_next("Timed Out"));

  // One success resets the count, so after it four timeouts stay silent and the fifth emits a
  // second event.
  behave("normal");
  const auto ok = enqueue_url("magnet:?xt=ok");
  ASSERT_TRUE(eventually([&] { return !queue_->get_queue_item(ok.id); }));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fail_next("request timed out"));
  EXPECT_EQ(sink_->events.named("download:queue_unhealthy").size(), 1u);
  ASSERT_TRUE(fail_next("request timed out"));
  EXPECT_EQ(sink_->events.named("download:queue_unhealthy").size(), 2u);
}

// While the gate refuses, an attempt is neither counted nor subject to the attempt budget. The
// item goes back to RetryScheduled with attempts 0, due a fixed 10 s later with no jitter.
TEST_F(QueueWorker, UnavailablePluginCyclesWithoutCounting) {
  load_provider();
  gate_->refuse(plugin_runtime::InvocationRefusal{plugin_api::BlockReason::Disabled, "Plugin 'vastrimo' is disabled"});
  start_worker();
  const auto item = enqueue_url("magnet:?xt=disabled");
  // Past the attempt budget and then some: never failed, never counted.
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE(round);
    // Each round adds two updated events, one for claiming and one for rescheduling, which gives 2
    // × round after round `round`.
    ASSERT_TRUE(eventually([&] {
      return sink_->events.named("download:queue_item_updated").size() == static_cast<std::size_t>(2 * round);
    }));
    ASSERT_TRUE(eventually([&] { return has_status(item.id, QueueStatus::RetryScheduled, 0); }));
    const auto now = queue_->get_queue_item(item.id).value();
    EXPECT_EQ(now.last_error, "plugin unavailable: Plugin 'vastrimo' is disabled");
    EXPECT_EQ(now.next_attempt_at, seconds_of(clock_) + 10);
    clock_.advance(10s);
  }
  EXPECT_EQ(submissions(), 0u);

  gate_->refuse(std::nullopt);
  // A tick may have met the gate still closed after the last advance: make it due once more.
  ASSERT_TRUE(eventually([&] {
    // The 50 ms wait lets a tick submit if the item is due; otherwise the clock moves 10 s so it
    // becomes due.
    if (sink_->events.wait_for_count("download:queue_item_submitted", 1, 50ms)) return true;
    clock_.advance(10s);
    return false;
  }));
}

// Without the plugin loaded, the missing command is a counted attempt with backoff, unlike the
// gate refusal above.
TEST_F(QueueWorker, MissingCommandCountsAsAFailure) {
  // The adapter's plugin is not loaded at all.
  start_worker();
  // Created before the enqueue so the worker's log line is captured.
  LogRecorder logs;
  const auto item = enqueue_url("magnet:?xt=nowhere");
  ASSERT_TRUE(eventually([&] { return has_status(item.id, QueueStatus::RetryScheduled, 1); }));
  EXPECT_EQ(queue_->get_queue_item(item.id)->last_error, "Command not found: create_from_url (plugin: vastrimo)");
  EXPECT_TRUE(logs.contains("❌ Command 'create_from_url' not found on plugin 'vastrimo'. Registered commands: []"));
}

// A hung call keeps its plugin's single submission slot, and a cancel is what frees it.
TEST_F(QueueWorker, OneSubmissionPerPluginAndCancelFreesAHungSlot) {
  load_provider();
  behave("hang");
  start_worker();
  const auto first = enqueue_url("magnet:?xt=first");
  ASSERT_TRUE(eventually([&] { return submissions() == 1; }));
  const auto second = enqueue_url("magnet:?xt=second");
  // The hung call holds the only slot: no claim of the second item for many ticks.
  EXPECT_FALSE(eventually([&] { return submissions() > 1; }, 300ms));
  EXPECT_EQ(queue_->get_queue_item(second.id)->status, QueueStatus::Pending);
  EXPECT_EQ(queue_->get_queue_item(first.id)->status, QueueStatus::Submitting);

  ASSERT_TRUE(queue_->cancel_queue_item(first.id));
  ASSERT_TRUE(eventually([&] { return submissions() == 2; }));
  ASSERT_TRUE(eventually([&] { return has_status(second.id, QueueStatus::Submitting, 0); }));
  EXPECT_THAT(history(first.id), ElementsAre("added:pending", "updated:submitting", "cancelled:cancelled"));

  // The aborted task reports nothing afterwards, even once the plugin call ends.
  ASSERT_TRUE(queue_->cancel_queue_item(second.id));
  behave("normal");
  provider("release");
  const auto third = enqueue_url("magnet:?xt=third");
  ASSERT_TRUE(eventually([&] { return !queue_->get_queue_item(third.id); }));
  EXPECT_THAT(history(first.id), ElementsAre("added:pending", "updated:submitting", "cancelled:cancelled"));
  EXPECT_THAT(history(second.id), ElementsAre("added:pending", "updated:submitting", "cancelled:cancelled"));
}

// This differs from the previous test in timing: the abort is delivered only after cancel has
// already returned.
TEST_F(QueueWorker, CancelStillEndsTheHungCallWhenTheWorkerThreadsGetToItLate) {
  load_provider();
  behave("hang");
  start_worker();
  const auto first = enqueue_url("magnet:?xt=first");
  ASSERT_TRUE(eventually([&] { return submissions() == 1; }));

  // Every worker thread is held while the cancel is made, so the cancel returns before its
  // abort reaches the task, and the task resumes only after that.
  std::expected<void, std::string> cancelled;
  {
    // Parks as many tasks as the runtime has worker threads, so no worker code can run until this
    // scope ends.
    ParkedWorkers parked(runtime_->executor(), kWorkerThreads);
    ASSERT_TRUE(eventually([&] { return parked.all_parked(); }));
    // Made from the test thread while the worker is frozen; the parked tasks are released at the
    // closing brace.
    cancelled = queue_->cancel_queue_item(first.id);
  }
  ASSERT_TRUE(cancelled);

  // The slot is free again: the next item reaches the plugin.
  const auto second = enqueue_url("magnet:?xt=second");
  // The second call proves the slot came back even though the abort arrived late.
  ASSERT_TRUE(eventually([&] { return submissions() == 2; }));
  EXPECT_THAT(history(first.id), ElementsAre("added:pending", "updated:submitting", "cancelled:cancelled"));
  ASSERT_TRUE(queue_->cancel_queue_item(second.id));
  // Lets the hung calls finish before teardown.
  provider("release");
}

TEST_F(QueueWorker, ItemCancelledAsItsClaimIsPublishedNeverReachesThePlugin) {
  load_provider();
  std::string target;
  // The cancel comes in on the worker's thread, before the claiming tick has started the task.
  sink_->after_emit = [&, queue = queue_.get()](std::string_view event, const ordered_json& payload) {
    if (event != "download:queue_item_updated" || payload.value("queueItemId", "") != target) return;
    EXPECT_TRUE(queue->cancel_queue_item(target));
  };
  // Set before the worker starts; the enqueue emits only an added event, which the hook ignores.
  target = enqueue_url("magnet:?xt=gone").id;
  start_worker();
  ASSERT_TRUE(sink_->events.wait_for_count("download:queue_item_cancelled", 1, 10s));
  EXPECT_THAT(history(target), ElementsAre("added:pending", "updated:submitting", "cancelled:cancelled"));

  // The slot was given back, and only the next item reached the plugin.
  const auto next = enqueue_url("magnet:?xt=next");
  ASSERT_TRUE(sink_->events.wait_for_count("download:queue_item_submitted", 1, 10s));
  const auto calls = provider("calls");
  // One call only: the cancelled item was never sent to the plugin.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], next.args);
}

// A panic counts as a failed attempt, and its message is stored verbatim without the "Plugin
// error: " prefix that plain failures get.
TEST_F(QueueWorker, PanickingCommandIsAFailedAttempt) {
  load_provider();
  behave("panic", "provider exploded");
  start_worker();
  const auto item = enqueue_url("magnet:?xt=panic");
  ASSERT_TRUE(eventually([&] { return has_status(item.id, QueueStatus::RetryScheduled, 1); }));
  EXPECT_EQ(queue_->get_queue_item(item.id)->last_error, "provider exploded");
  // The worker goes on.
  behave("normal");
  // The first retry is due within 6 s (5 s × at most 1.2), so 10 s makes it due.
  clock_.advance(10s);
  ASSERT_TRUE(sink_->events.wait_for_count("download:queue_item_submitted", 1, 10s));
}

}  // namespace
}  // namespace zelk::download_queue::test
