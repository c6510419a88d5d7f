#pragma once

// AsyncMutex: a fair (FIFO) mutex for coroutines and, when needed, plain threads.
//
// Waiters are served strictly in arrival order, whether they wait in a coroutine
// (lock(), lock_for()) or block an OS thread (lock_blocking()). Unlocking hands the
// lock straight to the next waiter, so nobody can barge in between. A coroutine
// waiting in lock() can be cancelled through Asio's per-operation cancellation
// (for example `co_await (m.lock() || timer.async_wait(use_awaitable))`): its wait
// leaves the queue and it never takes the lock; a lock granted at the same moment
// as the cancellation lives in a guard that the loser drops, which passes it on.
// Race lock() against a timer only from a coroutine on a strand (or on a
// one-thread context): Asio's cancellation signals are not thread-safe.
// lock_for() takes care of that itself and may be called from any coroutine.
//
// Every member may be called from any thread. The mutex must outlive the calls
// made on it; guards keep what they need alive on their own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "zelk/core/detail/async_wait.hpp"

namespace zelk::core {

namespace detail {
struct AsyncMutexState;
}

// Ownership of an AsyncMutex. Move-only; releasing it (unlock() or destruction)
// hands the lock to the next waiter. May be moved to and released on any thread.
class [[nodiscard]] AsyncMutexGuard {
 public:
  // Owns nothing.
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept = default;
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }

  bool owns_lock() const noexcept { return state_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }
  // Releases early; a no-op on an empty guard.
  void unlock() noexcept;

 private:
  friend struct detail::AsyncMutexState;
  explicit AsyncMutexGuard(std::shared_ptr<detail::AsyncMutexState> state) noexcept : state_(std::move(state)) {}

  std::shared_ptr<detail::AsyncMutexState> state_;
};

namespace detail {

// Guarded by `mutex` (a leaf lock: nothing is called while it is held, least of all a waiter).
struct AsyncMutexState : std::enable_shared_from_this<AsyncMutexState> {
  using LockWaiter = WaiterPtr<boost::system::error_code, AsyncMutexGuard>;

  std::mutex mutex;
  bool locked = false;
  std::uint64_t next_id = 0;
  // Keyed by arrival; a non-empty queue implies `locked`.
  std::map<std::uint64_t, LockWaiter> waiters;

  AsyncMutexGuard make_guard() { return AsyncMutexGuard(shared_from_this()); }

  template <class Handler>
  void start_lock(Handler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiter = make_handler_waiter<boost::system::error_code, AsyncMutexGuard>(std::forward<Handler>(handler));
    {
      std::lock_guard lock(mutex);
      if (locked) {
        const auto id = next_id++;
        waiters.emplace(id, std::move(waiter));
        hook_cancellation(slot, shared_from_this(), id);
        return;
      }
      locked = true;
    }
    waiter->complete({}, make_guard());
  }

  void unlock() noexcept;
  void cancel(std::uint64_t id);
};

}  // namespace detail

class AsyncMutex {
 public:
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Any Asio completion token; signature void(error_code, AsyncMutexGuard).
  template <class CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, AsyncMutexGuard)>(
        [](auto handler, std::shared_ptr<detail::AsyncMutexState> state) { state->start_lock(std::move(handler)); },
        token, state_);
  }

  // Waits its turn; a free lock is taken at once, without a trip through the
  // executor. Cancellation (per-operation slot) completes a wait with
  // operation_aborted, which use_awaitable throws as boost::system::system_error.
  [[nodiscard]] boost::asio::awaitable<AsyncMutexGuard> lock();

  // Waits at most `timeout`; nullopt when it ran out (the wait then left the queue).
  // Takes a free lock at once even with a zero timeout.
  [[nodiscard]] boost::asio::awaitable<std::optional<AsyncMutexGuard>> lock_for(std::chrono::steady_clock::duration timeout);

  // Blocks the calling OS thread in the same FIFO queue. Never call it on a thread
  // of an io_context whose handlers the holder needs to make progress towards
  // unlocking (e.g. a one-thread context running the holder's coroutine): that
  // deadlocks. Meant for non-async callers.
  [[nodiscard]] AsyncMutexGuard lock_blocking();

  // Takes the lock only if it is free and nobody waits; never waits.
  [[nodiscard]] std::optional<AsyncMutexGuard> try_lock();

  // Number of queued waiters; a snapshot for diagnostics and tests.
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<detail::AsyncMutexState> state_;
};

}  // namespace zelk::core
