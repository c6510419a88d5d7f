/*
 * Tests Runtime's worker and blocking thread pools. It checks thread names in the process-wide
 * registry and block_on driving an asio coroutine to a value or an error text. It also checks
 * spawn_blocking hopping to the blocking pool and back, refusal of work after stop or of nested
 * block_on, and the thread panic handler reporting a posted handler that throws.
 */
#include "zelk/os/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace zelk::os {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Fails the test and returns null when creation fails, so each test asserts the pointer before
// use.
std::unique_ptr<Runtime> make_runtime(RuntimeOptions options = {}) {
  auto runtime = Runtime::create(options);
  EXPECT_TRUE(runtime.has_value()) << runtime.error();
  return runtime ? std::move(*runtime) : nullptr;
}

// The registry is shared by the whole process, so these counts include the threads of any runtime
// alive at the time.
std::size_t registered_with_prefix(std::string_view prefix) {
  auto threads = registered_threads();
  return static_cast<std::size_t>(std::count_if(threads.begin(), threads.end(), [&](const RegisteredThread& t) {
    return t.name.starts_with(prefix);
  }));
}

TEST(Runtime, ThreadsCarryTheirNamesAndLeaveTheRegistryWithTheRuntime) {
  // No runtime threads exist beforehand, so the later counts belong to this runtime alone.
  ASSERT_EQ(registered_with_prefix("zelk-rt-"), 0u);
  auto runtime = make_runtime({.worker_threads = 3, .blocking_threads = 2});
  ASSERT_TRUE(runtime);
  // Threads register themselves as they start.
  for (int i = 0; i < 500 && (registered_with_prefix("zelk-rt-") < 3 || registered_with_prefix("zelk-blocking-") < 2); ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(registered_with_prefix("zelk-rt-"), 3u);
  EXPECT_EQ(registered_with_prefix("zelk-blocking-"), 2u);

  // block_on runs the coroutine on a worker thread, not on the calling thread.
  auto name = runtime->block_on([]() -> asio::awaitable<std::string> { co_return current_thread_name(); }());
  ASSERT_TRUE(name.has_value()) << name.error();
  EXPECT_TRUE(name->starts_with("zelk-rt-")) << *name;

  runtime.reset();
  // Once the runtime is destroyed, none of its threads remain in the registry.
  EXPECT_EQ(registered_with_prefix("zelk-rt-"), 0u);
  EXPECT_EQ(registered_with_prefix("zelk-blocking-"), 0u);
}

TEST(Runtime, BlockOnReturnsTheValueOrTheExceptionText) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  auto waited = runtime->block_on([]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 42;
  }());
  EXPECT_EQ(waited, 42);

  // The throw before co_return makes this a coroutine that fails when run; block_on hands back the
  // exception's message as the error.
  auto failed = runtime->block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("coroutine failed");
    co_return;
  }());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "coroutine failed");
}

TEST(Runtime, SpawnBlockingRunsOnThePoolAndResumesOnTheCaller) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  struct Seen {
    std::string job_thread;
    std::string resumed_thread;
    std::expected<int, std::string> value;
    std::expected<int, std::string> thrown;
    std::expected<void, std::string> nothing;
  };
  auto seen = runtime->block_on([](Runtime& rt) -> asio::awaitable<Seen> {
    Seen s;
    s.value = co_await rt.spawn_blocking([&s] {
      s.job_thread = current_thread_name();
      return 7;
    });
    // Read after the await, so it shows which thread the coroutine resumed on.
    s.resumed_thread = current_thread_name();
    // An exception from the job becomes its message as the error, and a job returning nothing
    // gives an empty success.
    s.thrown = co_await rt.spawn_blocking([]() -> int { throw std::invalid_argument("bad input"); });
    s.nothing = co_await rt.spawn_blocking([] {});
    co_return s;
  }(*runtime));
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(seen->value, 7);
  EXPECT_TRUE(seen->job_thread.starts_with("zelk-blocking-")) << seen->job_thread;
  EXPECT_TRUE(seen->resumed_thread.starts_with("zelk-rt-")) << seen->resumed_thread;
  ASSERT_FALSE(seen->thrown.has_value());
  EXPECT_EQ(seen->thrown.error(), "bad input");
  EXPECT_TRUE(seen->nothing.has_value());
}

TEST(Runtime, StoppedPoolGivesErrorsInsteadOfHanging) {
  // The awaiting coroutines run on a separate io_context with its own thread, so their results
  // arrive there while the runtime is being destroyed.
  asio::io_context caller;
  auto guard = asio::make_work_guard(caller);
  std::thread caller_thread([&] { caller.run(); });

  auto runtime = make_runtime({.worker_threads = 2, .blocking_threads = 1});
  ASSERT_TRUE(runtime);
  Runtime* rt = runtime.get();
  std::atomic<bool> first_running{false};
  std::atomic<bool> second_ran{false};
  // The first job holds the only pool thread until the runtime is stopping,
  // so the second is still queued when the pool stops.
  auto first = asio::co_spawn(caller, rt->spawn_blocking([&] {
    first_running = true;
    while (!rt->stopped()) std::this_thread::sleep_for(1ms);
    return 1;
  }), asio::use_future);
  while (!first_running) std::this_thread::sleep_for(1ms);
  auto second = asio::co_spawn(caller, rt->spawn_blocking([&] { second_ran = true; return 2; }), asio::use_future);
  std::this_thread::sleep_for(20ms);  // let the second job reach the queue
  // Destroying the runtime makes stopped() true, so the first job returns 1, while the queued
  // second job must never run and must fail with an error mentioning "stopped".
  runtime.reset();

  EXPECT_EQ(first.get(), 1);
  auto dropped = second.get();
  ASSERT_FALSE(dropped.has_value());
  EXPECT_NE(dropped.error().find("stopped"), std::string::npos) << dropped.error();
  EXPECT_FALSE(second_ran);

  // Releasing the guard lets caller.run() return once its work is done, so the thread can be
  // joined.
  guard.reset();
  caller_thread.join();
}

TEST(Runtime, StoppedRuntimeRefusesNewWork) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  runtime->stop();
  EXPECT_TRUE(runtime->stopped());
  EXPECT_FALSE(runtime->block_on([]() -> asio::awaitable<int> { co_return 1; }()).has_value());

  asio::io_context caller;
  auto late = asio::co_spawn(caller, runtime->spawn_blocking([] { return 1; }), asio::use_future);
  // run() drives the spawned coroutine to completion and then returns for lack of work, so
  // late.get() does not block.
  caller.run();
  auto result = late.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("stopped"), std::string::npos) << result.error();
}

TEST(Runtime, BlockOnIsRefusedOnItsOwnThreads) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  // The outer call succeeds, and its value carries the inner call's refusal as an error.
  auto nested = runtime->block_on([](Runtime& rt) -> asio::awaitable<std::expected<int, std::string>> {
    co_return rt.block_on([]() -> asio::awaitable<int> { co_return 1; }());
  }(*runtime));
  ASSERT_TRUE(nested.has_value()) << nested.error();
  EXPECT_FALSE(nested->has_value());
}

TEST(Runtime, ThrowingHandlerIsReportedAndTheWorkerKeepsServing) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> reports;
  // The handler is process-wide; it is cleared below after the runtime is gone, so no report can
  // arrive once mutex and reports go out of scope.
  set_thread_panic_handler([&](std::string_view thread, std::string_view what) {
    std::lock_guard lock(mutex);
    reports.emplace_back(thread, what);
  });
  {
    auto runtime = make_runtime({.worker_threads = 1, .blocking_threads = 1});
    ASSERT_TRUE(runtime);
    // With a single worker, the block_on that follows runs on the thread that threw, so getting 5
    // back shows that worker kept serving.
    asio::post(runtime->executor(), [] { throw std::runtime_error("handler blew up"); });
    auto after = runtime->block_on([]() -> asio::awaitable<int> { co_return 5; }());
    EXPECT_EQ(after, 5);
  }
  set_thread_panic_handler({});
  ASSERT_EQ(reports.size(), 1u);
  // The report names the sole worker thread, index 0, along with the exception's message.
  EXPECT_EQ(reports[0].first, "zelk-rt-0");
  EXPECT_EQ(reports[0].second, "handler blew up");
}

}  // namespace
}  // namespace zelk::os
