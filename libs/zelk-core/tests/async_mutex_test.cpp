/*
 * Tests AsyncMutex, taken by coroutines through lock and lock_for, by threads through
 * lock_blocking, and without waiting through try_lock, with guards that release it on unlock or
 * destruction. Most tests hold the lock first and use wait_for_waiters to fix the order in which
 * waiters queue. They then release it and check FIFO handover, removal of a waiter that was
 * cancelled or timed out, ownership across guard moves, and mutual exclusion under mixed
 * contention.
 */
#include "zelk/core/async_mutex.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zelk::core::AsyncMutex;
using zelk::core::AsyncMutexGuard;

// An io_context run by several threads; coroutines start on strands of their own.
using Runtime = zelk::core::testing::TestRuntime;

// Polls every millisecond until exactly count waiters are queued and throws after 10 s; calling it
// after each new waiter fixes arrival order before the next one starts.
void wait_for_waiters(const AsyncMutex& mutex, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (mutex.waiter_count() != count) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("waiters did not queue");
    std::this_thread::sleep_for(1ms);
  }
}

// Suspends on the caller's executor instead of blocking a thread, so a coroutine can keep the lock
// while it waits.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The guard lives until the coroutine ends, so the lock is held through the 1 ms sleep and
// released only on return.
asio::awaitable<void> take_turn(AsyncMutex& mutex, std::vector<int>& order, int index) {
  AsyncMutexGuard guard = co_await mutex.lock();
  order.push_back(index);
  co_await sleep_for(1ms);
}

TEST(AsyncMutex, ServesCoroutinesAndBlockedThreadsInArrivalOrder) {
  Runtime runtime;
  AsyncMutex mutex;
  std::vector<int> order;  // guarded by `mutex`
  // Holding the lock from the start makes all 12 waiters queue before any of them runs.
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);

  constexpr int count = 12;
  std::vector<std::future<void>> coroutines;
  std::vector<std::thread> blocked;
  for (int i = 0; i < count; ++i) {
    // Indices 3, 7 and 11 block real threads and the other nine are coroutines, so the queue mixes
    // both kinds.
    if (i % 4 == 3) {
      blocked.emplace_back([&mutex, &order, i] {
        auto guard = mutex.lock_blocking();
        order.push_back(i);
        std::this_thread::sleep_for(1ms);
      });
    } else {
      coroutines.push_back(runtime.spawn(take_turn(mutex, order, i)));
    }
    // Waiting for i + 1 waiters before starting the next one makes the queue order exactly 0..11.
    wait_for_waiters(mutex, static_cast<std::size_t>(i) + 1);
  }

  // Releasing hands the lock to the head of the queue, and each holder appends its index, so FIFO
  // handover yields 0, 1, ..., 11.
  holder->unlock();
  for (auto& done : coroutines) Runtime::await(done);
  for (auto& thread : blocked) thread.join();

  std::vector<int> expected;
  for (int i = 0; i < count; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  // The guard from try_lock is destroyed at the end of this statement, so a true result also
  // leaves the mutex free.
  EXPECT_TRUE(mutex.try_lock());
}

// Races lock() against a timer the way callers write time limits.
asio::awaitable<bool> lock_or_give_up(AsyncMutex& mutex, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Under the || operator the first operation to finish cancels the other. Index 0 means the lock
  // won, and the guard held in winner is released when the coroutine returns.
  auto race = mutex.lock() || timer.async_wait(asio::use_awaitable);
  auto winner = co_await std::move(race);
  co_return winner.index() == 0;
}

// Reports whether the awaited guard owns the lock; the lock is released when the coroutine ends.
asio::awaitable<bool> lock_and_release(AsyncMutex& mutex) {
  auto guard = co_await mutex.lock();
  co_return guard.owns_lock();
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndTheNextWaiterGetsTheLock) {
  Runtime runtime;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);

  // The first waiter gives up after 50 ms, and the second, queued behind it, waits with no limit.
  auto gives_up = runtime.spawn(lock_or_give_up(mutex, 50ms));
  wait_for_waiters(mutex, 1);
  auto patient = runtime.spawn(lock_and_release(mutex));
  wait_for_waiters(mutex, 2);

  EXPECT_FALSE(Runtime::await(gives_up));
  // The cancelled waiter must have left the queue, so only the patient one remains.
  EXPECT_EQ(mutex.waiter_count(), 1u);

  holder->unlock();
  EXPECT_TRUE(Runtime::await(patient));
  EXPECT_TRUE(mutex.try_lock()) << "the lock leaked to a dead waiter";
}

// Returns how long lock_for took to succeed, or nullopt if it gave up.
asio::awaitable<std::optional<std::chrono::steady_clock::duration>> timed_lock(AsyncMutex& mutex,
                                                                                std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  auto guard = co_await mutex.lock_for(timeout);
  if (!guard) co_return std::nullopt;
  co_return std::chrono::steady_clock::now() - start;
}

TEST(AsyncMutex, LockForWaitsAtMostItsTimeout) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> held_for;  // nullopt: free; else released after this
    std::chrono::milliseconds timeout;
    bool locks;
  };
  // A zero timeout still locks a free mutex but fails at once on a held one; in the last case the
  // release at about 30 ms falls well inside 5000 ms.
  const Case cases[] = {
      {"free lock with zero timeout", std::nullopt, 0ms, true},
      {"held past the timeout", 300ms, 40ms, false},
      {"held with zero timeout", 100ms, 0ms, false},
      {"released within the timeout", 30ms, 5000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime;
    AsyncMutex mutex;
    std::thread releaser;
    if (c.held_for) {
      // The init-capture moves the guard out of try_lock's result into the thread, which releases
      // the lock after held.
      releaser = std::thread([guard = *mutex.try_lock(), held = *c.held_for]() mutable {
        std::this_thread::sleep_for(held);
        guard.unlock();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    auto result = runtime.spawn(timed_lock(mutex, c.timeout));
    const auto waited = Runtime::await(result);
    EXPECT_EQ(waited.has_value(), c.locks);
    // A failed lock must have waited at least the full timeout, and a success against a held mutex
    // must have come before it.
    if (!c.locks) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, c.timeout);
    } else if (c.held_for) {
      EXPECT_LT(*waited, c.timeout);
    }
    // Each case, won or timed out, must leave no waiter queued.
    EXPECT_EQ(mutex.waiter_count(), 0u);
    if (releaser.joinable()) releaser.join();
  }
}

TEST(AsyncMutex, GuardOwnershipFollowsMoves) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());

  AsyncMutexGuard moved = std::move(*first);
  first.reset();  // the moved-from guard must not unlock
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_FALSE(mutex.try_lock());

  moved.unlock();
  EXPECT_FALSE(moved.owns_lock());
  auto second = mutex.try_lock();
  ASSERT_TRUE(second);

  // Assigning over a guard releases what it held.
  AsyncMutex other;
  AsyncMutexGuard holder = std::move(*second);
  holder = *other.try_lock();
  EXPECT_TRUE(mutex.try_lock());
  // holder now owns other's lock, so other is still held.
  EXPECT_FALSE(other.try_lock());
}

// Shared by every contender. inside marks a current holder and overlaps counts entries that found
// it already set. counter is a plain int, so counter equal to acquisitions at the end shows no
// updates were lost under the lock.
struct Contention {
  AsyncMutex mutex;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  int counter = 0;  // guarded by `mutex`
  std::atomic<int> acquisitions{0};

  void enter() {
    if (inside.exchange(true)) ++overlaps;
    ++counter;
    ++acquisitions;
  }
  void leave() { inside = false; }
};

// Timed contenders use limits from 200 to 800 µs (200 + 100 * (i % 7)) and skip any round whose
// lock timed out, so they may acquire fewer than rounds times.
asio::awaitable<void> contend(Contention& shared, bool with_time_limit, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    std::optional<AsyncMutexGuard> guard;
    if (with_time_limit) {
      guard = co_await shared.mutex.lock_for(std::chrono::microseconds(200 + 100 * (i % 7)));
      if (!guard) continue;
    } else {
      guard = co_await shared.mutex.lock();
    }
    shared.enter();
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);  // hold across a suspension
    shared.leave();
  }
}

TEST(AsyncMutex, ExcludesUnderContentionWithTimeoutsAndBlockedThreads) {
  Runtime runtime;
  Contention shared;
  std::vector<std::future<void>> tasks;
  // Even indices take the timed path, giving four timed and four untimed coroutines, plus two
  // blocking threads below.
  for (int i = 0; i < 8; ++i) tasks.push_back(runtime.spawn(contend(shared, i % 2 == 0, 150)));
  std::vector<std::thread> blocked;
  for (int i = 0; i < 2; ++i) {
    blocked.emplace_back([&shared] {
      for (int round = 0; round < 150; ++round) {
        auto guard = shared.mutex.lock_blocking();
        shared.enter();
        shared.leave();
      }
    });
  }
  for (auto& task : tasks) Runtime::await(task, 60s);
  for (auto& thread : blocked) thread.join();

  EXPECT_EQ(shared.overlaps.load(), 0);
  EXPECT_EQ(shared.counter, shared.acquisitions.load());
  // Only untimed contenders are sure to acquire every round: 4 * 150 from coroutines plus 2 * 150
  // from threads gives at least 900.
  EXPECT_GE(shared.acquisitions.load(), 4 * 150 + 2 * 150);
  // Once every contender has finished, no waiter may remain queued.
  EXPECT_EQ(shared.mutex.waiter_count(), 0u);
  EXPECT_TRUE(shared.mutex.try_lock());
}

}  // namespace
