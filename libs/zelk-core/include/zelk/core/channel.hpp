#pragma once

// Channel: an unbounded multi-producer, multi-consumer queue of T.
//
//   auto [tx, rx] = make_channel<Msg>();
//   tx.send(msg);                          // never blocks; false once closed
//   while (auto m = co_await rx.receive()) // nullopt once closed and drained
//
// Senders and receivers are handles to one shared queue; copies of either share
// it. The channel closes when close() is called on any handle, when the last
// Sender is gone (receivers still drain what was sent), or when the last
// Receiver is gone (what was queued is dropped at once). Each value goes to one
// receiver; waiting receivers are served in arrival order. Every member may be
// called from any thread; each handle object is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "zelk/core/detail/async_wait.hpp"
#include "zelk/core/detail/counted_handle.hpp"

namespace zelk::core {

namespace detail {

// Guarded by `mutex` (a leaf lock).
template <class T>
struct ChannelState : std::enable_shared_from_this<ChannelState<T>> {
  using ReceiveWaiter = WaiterPtr<boost::system::error_code, std::optional<T>>;

  std::mutex mutex;
  std::deque<T> queue;
  // Keyed by arrival; non-empty only while `queue` is empty.
  std::map<std::uint64_t, ReceiveWaiter> waiters;
  std::uint64_t next_id = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;

  bool send(T&& value) {
    ReceiveWaiter receiver;
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      if (waiters.empty()) {
        queue.push_back(std::move(value));
        return true;
      }
      auto first = waiters.begin();
      receiver = std::move(first->second);
      waiters.erase(first);
    }
    receiver->complete({}, std::optional<T>(std::move(value)));
    return true;
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex);
    if (queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue.front()));
    queue.pop_front();
    return value;
  }

  template <class Handler>
  void start_receive(Handler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiter = make_handler_waiter<boost::system::error_code, std::optional<T>>(std::forward<Handler>(handler));
    std::optional<T> value;
    {
      std::lock_guard lock(mutex);
      if (!queue.empty()) {
        value.emplace(std::move(queue.front()));
        queue.pop_front();
      } else if (!closed) {
        const auto id = next_id++;
        waiters.emplace(id, std::move(waiter));
        hook_cancellation(slot, this->shared_from_this(), id);
        return;
      }
    }
    waiter->complete({}, std::move(value));
  }

  void cancel(std::uint64_t id) {
    ReceiveWaiter waiter;
    {
      std::lock_guard lock(mutex);
      auto found = waiters.find(id);
      if (found == waiters.end()) return;
      waiter = std::move(found->second);
      waiters.erase(found);
    }
    waiter->complete(boost::asio::error::operation_aborted, std::nullopt);
  }

  // Closes; with `drop_queued` the unread values go too (no receiver is left).
  void close(bool drop_queued) {
    std::map<std::uint64_t, ReceiveWaiter> woken;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex);
      closed = true;
      woken.swap(waiters);
      if (drop_queued) dropped.swap(queue);
    }
    for (auto& entry : woken) entry.second->complete({}, std::nullopt);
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
    if (last) close(false);
  }
  void add_receiver() {
    std::lock_guard lock(mutex);
    ++receivers;
  }
  void drop_receiver() {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      last = --receivers == 0;
    }
    if (last) close(true);
  }
};

}  // namespace detail

template <class T>
struct Channel;
template <class T>
Channel<T> make_channel();

// A sending handle. Copyable; the channel closes when the last copy is gone.
template <class T>
class Sender {
 public:
  Sender() = default;

  // Queues the value; never blocks. False once the channel is closed (value dropped).
  bool send(T value) const { return state_ && state_->send(std::move(value)); }
  // Closes for every handle; queued values stay readable.
  void close() const {
    if (state_) state_->close(false);
  }
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  template <class U>
  friend Channel<U> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  detail::CountedHandle<detail::ChannelState<T>, &detail::ChannelState<T>::add_sender,
                        &detail::ChannelState<T>::drop_sender>
      state_;
};

// A receiving handle. Copyable (each value still reaches one receiver); queued
// values are dropped when the last copy is gone.
template <class T>
class Receiver {
 public:
  Receiver() = default;

  // Any Asio completion token; signature void(error_code, std::optional<T>).
  template <class CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<detail::ChannelState<T>> state) {
          if (!state) {
            auto waiter = detail::make_handler_waiter<boost::system::error_code, std::optional<T>>(std::move(handler));
            waiter->complete({}, std::nullopt);
            return;
          }
          state->start_receive(std::move(handler));
        },
        token, state_.shared());
  }

  // The next value; nullopt once closed and drained. Cancellation completes it
  // with operation_aborted (thrown by use_awaitable). A value handed over at the
  // very moment of cancellation is lost with the cancelled wait. Race it against
  // a timer only from a coroutine on a strand (cancellation signals are not
  // thread-safe).
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> receive() { return async_receive(boost::asio::use_awaitable); }

  // The next value if one is queued; never waits.
  [[nodiscard]] std::optional<T> try_receive() const { return state_ ? state_->try_receive() : std::nullopt; }

  // Stops further sends; queued values stay readable.
  void close() const {
    if (state_) state_->close(false);
  }

 private:
  template <class U>
  friend Channel<U> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  detail::CountedHandle<detail::ChannelState<T>, &detail::ChannelState<T>::add_receiver,
                        &detail::ChannelState<T>::drop_receiver>
      state_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

// A fresh open channel; `auto [tx, rx] = make_channel<T>();`.
template <class T>
Channel<T> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace zelk::core
