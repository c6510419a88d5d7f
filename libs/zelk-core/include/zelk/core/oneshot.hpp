#pragma once

// One-shot reply: a single value handed from one sender to one receiver.
//
//   auto [tx, rx] = make_oneshot<int>();
//   tx.send(42);                        // any thread, once
//   auto reply = co_await rx.receive(); // std::expected<int, OneShotError>
//
// Dropping the sender without sending closes the reply (OneShotError::closed), so
// a request whose handler goes away never leaves its asker hanging. Both ends may
// live on different threads; each end itself is used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "zelk/core/detail/async_wait.hpp"

namespace zelk::core {

enum class OneShotError {
  closed,     // the sender went away without sending (or the value was already taken)
  timed_out,  // the time limit of the wait ran out
};

constexpr std::string_view to_string(OneShotError error) {
  switch (error) {
    case OneShotError::closed: return "reply channel closed";
    case OneShotError::timed_out: return "timed out waiting for a reply";
  }
  return "reply channel closed";
}

template <class T>
struct OneShot;
template <class T>
OneShot<T> make_oneshot();

namespace detail {

// Guarded by `mutex` (a leaf lock).
template <class T>
struct OneShotState : std::enable_shared_from_this<OneShotState<T>> {
  using Result = std::expected<T, OneShotError>;
  using ReceiveWaiter = WaiterPtr<boost::system::error_code, Result>;

  std::mutex mutex;
  std::optional<T> value;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::uint64_t next_id = 0;
  std::uint64_t waiter_id = 0;
  ReceiveWaiter waiter;

  // Called with `mutex` held: the value, a closed error, or nothing yet.
  std::optional<Result> ready_locked() {
    if (value) {
      // Built in place: g++ 12 at -O3 takes the copy of an expected<monostate> for a read
      // of uninitialised bytes.
      std::optional<Result> result(std::in_place, std::move(*value));
      value.reset();
      return result;
    }
    if (sent || sender_gone) return Result(std::unexpected(OneShotError::closed));
    return std::nullopt;
  }

  template <class Handler>
  void start_receive(Handler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto parked = make_handler_waiter<boost::system::error_code, Result>(std::forward<Handler>(handler));
    std::optional<Result> result;
    {
      std::lock_guard lock(mutex);
      result = ready_locked();
      if (!result) {
        waiter_id = next_id++;
        waiter = std::move(parked);
        hook_cancellation(slot, this->shared_from_this(), waiter_id);
        return;
      }
    }
    parked->complete({}, std::move(*result));
  }

  void cancel(std::uint64_t id) {
    ReceiveWaiter cancelled;
    {
      std::lock_guard lock(mutex);
      if (!waiter || waiter_id != id) return;
      cancelled = std::move(waiter);
    }
    cancelled->complete(boost::asio::error::operation_aborted, Result(std::unexpected(OneShotError::closed)));
  }

  bool send(T&& sent_value) {
    ReceiveWaiter receiver;
    {
      std::lock_guard lock(mutex);
      if (sent || receiver_gone) return false;
      sent = true;
      if (!waiter) {
        value.emplace(std::move(sent_value));
        return true;
      }
      receiver = std::move(waiter);
    }
    receiver->complete({}, Result(std::move(sent_value)));
    return true;
  }

  void drop_sender() {
    ReceiveWaiter receiver;
    {
      std::lock_guard lock(mutex);
      sender_gone = true;
      if (sent || !waiter) return;
      receiver = std::move(waiter);
    }
    receiver->complete({}, Result(std::unexpected(OneShotError::closed)));
  }

  void drop_receiver() {
    std::optional<T> unread;
    std::lock_guard lock(mutex);
    receiver_gone = true;
    unread.swap(value);  // destroyed after the lock is released
  }
};

}  // namespace detail

// The sending end. Move-only; any thread.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // Sends once. False when the receiver is gone or a value was already sent
  // (the value is then dropped).
  bool send(T value) {
    if (!state_) return false;
    return state_->send(std::move(value));
  }

  // True while a send could still reach a receiver.
  bool is_open() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->sent && !state_->receiver_gone;
  }

 private:
  template <class U>
  friend OneShot<U> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (auto state = std::move(state_)) state->drop_sender();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// The receiving end. Move-only; one receive at a time, from any thread.
template <class T>
class OneShotReceiver {
 public:
  using Result = std::expected<T, OneShotError>;

  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // Any Asio completion token; signature void(error_code, std::expected<T, OneShotError>).
  template <class CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return initiate_receive(state_, std::forward<CompletionToken>(token));
  }

  // The value, or closed once the sender is gone (or the value was taken).
  // Cancellation completes it with operation_aborted (thrown by use_awaitable)
  // and leaves a later value for the next receive. For a time limit prefer
  // receive_for(), which may be called from any coroutine.
  [[nodiscard]] boost::asio::awaitable<Result> receive() { return async_receive(boost::asio::use_awaitable); }

  // As receive(), but timed_out once `timeout` runs out. A value sent at the
  // very moment the time runs out may be dropped.
  [[nodiscard]] boost::asio::awaitable<Result> receive_for(std::chrono::steady_clock::duration timeout) {
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    auto timed = boost::asio::co_spawn(strand, receive_or_time_out(state_, timeout), boost::asio::use_awaitable);
    co_return co_await std::move(timed);
  }

  // Blocks the calling OS thread; nullopt timeout waits without limit. Same rule
  // as any blocking call: not on a runtime thread the sender needs.
  [[nodiscard]] Result receive_blocking(std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
    if (!state_) return std::unexpected(OneShotError::closed);
    auto waiter = std::make_shared<detail::BlockingWaiter<boost::system::error_code, Result>>();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (auto ready = state_->ready_locked()) return std::move(*ready);
      id = state_->waiter_id = state_->next_id++;
      state_->waiter = waiter;
    }
    if (timeout && !waiter->wait_until(std::chrono::steady_clock::now() + *timeout)) state_->cancel(id);
    auto [error, result] = waiter->wait();
    if (error) return std::unexpected(OneShotError::timed_out);
    return std::move(result);
  }

 private:
  template <class U>
  friend OneShot<U> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  template <class CompletionToken>
  static auto initiate_receive(std::shared_ptr<detail::OneShotState<T>> state, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, Result)>(
        [](auto handler, std::shared_ptr<detail::OneShotState<T>> target) {
          if (!target) {
            auto waiter = detail::make_handler_waiter<boost::system::error_code, Result>(std::move(handler));
            waiter->complete({}, Result(std::unexpected(OneShotError::closed)));
            return;
          }
          target->start_receive(std::move(handler));
        },
        token, std::move(state));
  }

  // Runs on a strand of its own: the race's cancellation signals are not thread-safe.
  static boost::asio::awaitable<Result> receive_or_time_out(std::shared_ptr<detail::OneShotState<T>> state,
                                                            std::chrono::steady_clock::duration timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
    auto race = initiate_receive(std::move(state), boost::asio::use_awaitable) ||
                timer.async_wait(boost::asio::use_awaitable);
    auto winner = co_await std::move(race);
    if (winner.index() == 0) co_return std::move(std::get<0>(winner));
    co_return Result(std::unexpected(OneShotError::timed_out));
  }

  void release() {
    if (auto state = std::move(state_)) state->drop_receiver();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
struct OneShot {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

// A fresh connected pair; `auto [tx, rx] = make_oneshot<T>();`.
template <class T>
OneShot<T> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return OneShot<T>{OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace zelk::core
