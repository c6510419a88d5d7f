#pragma once

// Broadcast: every subscriber sees every value sent after it subscribed.
//
//   Broadcast<Event> events(64);            // at most 64 unread values per subscriber
//   auto rx = events.subscribe();
//   events.send(e);                         // returns how many subscribers got it
//   auto next = co_await rx.receive();      // std::expected<Event, BroadcastError>
//
// A subscriber that falls more than `capacity` values behind loses the oldest
// ones: its next receive reports lagged(n) with the number lost, and the receives
// after that continue with the newest values it still holds. The channel closes
// when close() is called or the last Broadcast handle is gone; subscribers drain
// what they hold and then get closed. T must be copyable (one copy per subscriber).
// Every member may be called from any thread; each handle object is used by one
// thread at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "zelk/core/detail/async_wait.hpp"
#include "zelk/core/detail/counted_handle.hpp"

namespace zelk::core {

struct BroadcastError {
  enum class Kind { closed, lagged };
  Kind kind = Kind::closed;
  std::uint64_t missed = 0;  // values lost before this receive (lagged only)

  static constexpr BroadcastError closed() { return {Kind::closed, 0}; }
  static constexpr BroadcastError lagged(std::uint64_t count) { return {Kind::lagged, count}; }
  constexpr bool is_lagged() const { return kind == Kind::lagged; }
  std::string message() const {
    return is_lagged() ? "receiver lagged by " + std::to_string(missed) + " values" : "broadcast channel closed";
  }
  friend constexpr bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

namespace detail {

// Guarded by `mutex` (a leaf lock).
template <class T>
struct BroadcastState : std::enable_shared_from_this<BroadcastState<T>> {
  using Result = std::expected<T, BroadcastError>;
  using ReceiveWaiter = WaiterPtr<boost::system::error_code, Result>;

  struct Subscriber {
    std::deque<T> unread;  // at most `capacity`
    std::uint64_t missed = 0;
    ReceiveWaiter waiter;  // only while `unread` is empty and nothing was missed
    std::uint64_t wait_id = 0;
  };

  explicit BroadcastState(std::size_t capacity_) : capacity(capacity_ == 0 ? 1 : capacity_) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool closed = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Subscriber> subscribers;

  std::size_t send(T value) {
    std::vector<std::pair<ReceiveWaiter, T>> woken;
    std::vector<T> evicted;
    std::size_t reached = 0;
    {
      std::lock_guard lock(mutex);
      if (closed) return 0;
      reached = subscribers.size();
      std::size_t index = 0;
      for (auto& entry : subscribers) {
        Subscriber& sub = entry.second;
        T copy = ++index == reached ? std::move(value) : value;
        if (sub.waiter) {
          woken.emplace_back(std::move(sub.waiter), std::move(copy));
          continue;
        }
        sub.unread.push_back(std::move(copy));
        if (sub.unread.size() > capacity) {
          evicted.push_back(std::move(sub.unread.front()));
          sub.unread.pop_front();
          ++sub.missed;
        }
      }
    }
    for (auto& [waiter, copy] : woken) waiter->complete({}, Result(std::move(copy)));
    return reached;
  }

  std::uint64_t subscribe() {
    std::lock_guard lock(mutex);
    const auto id = next_id++;
    subscribers.emplace(id, Subscriber{});
    return id;
  }

  void unsubscribe(std::uint64_t id) {
    std::optional<Subscriber> gone;
    std::lock_guard lock(mutex);
    auto found = subscribers.find(id);
    if (found == subscribers.end()) return;
    gone.emplace(std::move(found->second));  // destroyed after the lock is released
    subscribers.erase(found);
  }

  // Called with `mutex` held: a result, or nothing yet.
  std::optional<Result> ready_locked(Subscriber& sub) {
    if (sub.missed > 0) {
      const auto missed = sub.missed;
      sub.missed = 0;
      return Result(std::unexpected(BroadcastError::lagged(missed)));
    }
    if (!sub.unread.empty()) {
      Result next(std::move(sub.unread.front()));
      sub.unread.pop_front();
      return next;
    }
    if (closed) return Result(std::unexpected(BroadcastError::closed()));
    return std::nullopt;
  }

  template <class Handler>
  void start_receive(std::uint64_t subscriber, Handler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiter = make_handler_waiter<boost::system::error_code, Result>(std::forward<Handler>(handler));
    std::optional<Result> result;
    {
      std::lock_guard lock(mutex);
      auto found = subscribers.find(subscriber);
      if (found == subscribers.end()) {
        result.emplace(std::unexpected(BroadcastError::closed()));
      } else {
        result = ready_locked(found->second);
        if (!result) {
          found->second.wait_id = next_id++;
          found->second.waiter = std::move(waiter);
          hook_cancellation(slot, this->shared_from_this(), found->second.wait_id);
          return;
        }
      }
    }
    waiter->complete({}, std::move(*result));
  }

  void cancel(std::uint64_t wait_id) {
    ReceiveWaiter waiter;
    {
      std::lock_guard lock(mutex);
      for (auto& entry : subscribers) {
        if (entry.second.waiter && entry.second.wait_id == wait_id) {
          waiter = std::move(entry.second.waiter);
          break;
        }
      }
    }
    if (waiter) waiter->complete(boost::asio::error::operation_aborted, Result(std::unexpected(BroadcastError::closed())));
  }

  void close() {
    std::vector<ReceiveWaiter> woken;
    {
      std::lock_guard lock(mutex);
      closed = true;
      for (auto& entry : subscribers) {
        if (entry.second.waiter) woken.push_back(std::move(entry.second.waiter));
      }
    }
    for (auto& waiter : woken) waiter->complete({}, Result(std::unexpected(BroadcastError::closed())));
  }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }
  void drop_sender() {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      last = --senders == 0;
    }
    if (last) close();
  }
};

}  // namespace detail

template <class T>
class Broadcast;

// One subscription. Move-only; one receive at a time, from any thread.
template <class T>
class BroadcastReceiver {
 public:
  using Result = std::expected<T, BroadcastError>;

  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), id_(other.id_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      id_ = other.id_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // Any Asio completion token; signature void(error_code, std::expected<T, BroadcastError>).
  template <class CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, Result)>(
        [](auto handler, std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t id) {
          if (!state) {
            auto waiter = detail::make_handler_waiter<boost::system::error_code, Result>(std::move(handler));
            waiter->complete({}, Result(std::unexpected(BroadcastError::closed())));
            return;
          }
          state->start_receive(id, std::move(handler));
        },
        token, state_, id_);
  }

  // The next value, lagged(n) after losing n values, or closed once the channel
  // is closed and this subscriber drained. Cancellation completes it with
  // operation_aborted (thrown by use_awaitable); a value handed over at that
  // very moment is lost with the cancelled wait. Race it against a timer only
  // from a coroutine on a strand (cancellation signals are not thread-safe).
  [[nodiscard]] boost::asio::awaitable<Result> receive() { return async_receive(boost::asio::use_awaitable); }

 private:
  friend class Broadcast<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)), id_(state_->subscribe()) {}

  void release() {
    if (auto state = std::move(state_)) state->unsubscribe(id_);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t id_ = 0;
};

// A sending handle. Copyable; the channel closes when the last copy is gone.
template <class T>
class Broadcast {
 public:
  // Each subscriber holds at most `capacity` unread values (at least 1).
  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}

  // Copies the value to every current subscriber; never blocks. Returns how many
  // subscribers it reached (0 once closed).
  std::size_t send(T value) const { return state_ ? state_->send(std::move(value)) : 0; }

  // A subscription that sees values sent from now on (closed at once if the
  // channel is closed).
  [[nodiscard]] BroadcastReceiver<T> subscribe() const { return state_ ? BroadcastReceiver<T>(state_.shared()) : BroadcastReceiver<T>(); }

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->subscribers.size();
  }

  // Closes for every handle; subscribers still drain what they hold.
  void close() const {
    if (state_) state_->close();
  }

 private:
  detail::CountedHandle<detail::BroadcastState<T>, &detail::BroadcastState<T>::add_sender,
                        &detail::BroadcastState<T>::drop_sender>
      state_;
};

}  // namespace zelk::core
