/*
 * Implements the asynchronous mutex on a shared AsyncMutexState, which holds a `locked` flag and
 * parked waiters keyed by id under a plain std::mutex. A free mutex is taken directly by setting
 * `locked`. A busy one parks a waiter. unlock then passes ownership straight to the waiter at
 * waiters.begin() instead of clearing `locked`. Every waiter is completed after the inner mutex is
 * released, either with a guard or, when cancelled by id, with operation_aborted and an empty
 * guard.
 */
#include "zelk/core/async_mutex.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace zelk::core {

namespace asio = boost::asio;

// Releases any lock this guard holds before taking over the other's, so assigning over a held
// guard never leaks ownership. Self-assignment is skipped because unlocking first would drop the
// lock being kept.
AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutexGuard::unlock() noexcept {
  // Moving state_ out first leaves the guard empty, so a second unlock does nothing.
  if (auto state = std::move(state_)) state->unlock();
}

namespace detail {

void AsyncMutexState::unlock() noexcept {
  LockWaiter next;
  {
    std::lock_guard lock(mutex);
    // With nobody waiting the mutex becomes free. Otherwise `locked` stays true and ownership
    // passes straight to a waiter, so a try_lock between the two steps cannot take it.
    if (waiters.empty()) {
      locked = false;
      return;
    }
    auto first = waiters.begin();
    next = std::move(first->second);
    waiters.erase(first);
  }
  // Completed outside `mutex`, so a handler that runs at once and locks or unlocks again does not
  // deadlock on it.
  next->complete({}, make_guard());
}

void AsyncMutexState::cancel(std::uint64_t id) {
  LockWaiter waiter;
  {
    std::lock_guard lock(mutex);
    auto found = waiters.find(id);
    // A waiter already handed the lock by unlock is gone from the map, so a late cancellation does
    // nothing.
    if (found == waiters.end()) return;
    waiter = std::move(found->second);
    waiters.erase(found);
  }
  waiter->complete(asio::error::operation_aborted, AsyncMutexGuard{});
}

namespace {

// Runs on a strand of its own: the race's cancellation signals are not
// thread-safe, and the caller may sit on a multi-threaded context.
asio::awaitable<std::optional<AsyncMutexGuard>> lock_or_time_out(AsyncMutex& mutex,
                                                                 std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto race = mutex.async_lock(asio::use_awaitable) || timer.async_wait(asio::use_awaitable);
  auto winner = co_await std::move(race);
  // Index 0 is the lock. When the timer wins, the || operator cancels the pending async_lock and
  // nullopt is returned.
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return std::nullopt;
}

}  // namespace
}  // namespace detail

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  // Tries first, so an uncontended lock completes without starting an asynchronous operation.
  if (auto guard = try_lock()) co_return std::move(*guard);
  co_return co_await async_lock(asio::use_awaitable);
}

asio::awaitable<std::optional<AsyncMutexGuard>> AsyncMutex::lock_for(std::chrono::steady_clock::duration timeout) {
  if (auto guard = try_lock()) co_return guard;
  // A zero or negative timeout gives up after the one try_lock instead of starting a timer.
  if (timeout <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto timed = asio::co_spawn(strand, detail::lock_or_time_out(*this, timeout), asio::use_awaitable);
  co_return co_await std::move(timed);
}

AsyncMutexGuard AsyncMutex::lock_blocking() {
  auto waiter = std::make_shared<detail::BlockingWaiter<boost::system::error_code, AsyncMutexGuard>>();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->locked) {
      state_->locked = true;
      return state_->make_guard();
    }
    // No cancellation is hooked, so this thread waits until unlock hands it the guard.
    state_->waiters.emplace(state_->next_id++, waiter);
  }
  return std::get<1>(waiter->wait());
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return state_->make_guard();
}

std::size_t AsyncMutex::waiter_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace zelk::core
