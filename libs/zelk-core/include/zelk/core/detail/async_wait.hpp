#pragma once

// Parked waits shared by the asynchronous primitives of zelk-core.
//
// Each primitive keeps its waits in its own state under its own std::mutex and
// completes them from whichever thread makes progress (an unlock, a send, a
// dropped sender). Completing never runs the waiter inline: an Asio handler is
// posted to its own associated executor, a blocked OS thread is woken through
// a condition variable. A wait keeps its handler's executor busy (outstanding
// work) until it completes, as Asio's own operations do.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace zelk::core::detail {

// A wait that is completed at most once, from any thread.
template <class... Args>
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;
  // Any thread; never call it with a primitive's lock held.
  virtual void complete(Args... args) = 0;
};

template <class... Args>
using WaiterPtr = std::shared_ptr<Waiter<Args...>>;

// An Asio completion handler parked until complete(); resumes on the handler's executor.
template <class Handler, class... Args>
class HandlerWaiter final : public Waiter<Args...> {
 public:
  explicit HandlerWaiter(Handler handler)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void complete(Args... args) override {
    boost::asio::post(work_, [handler = std::move(handler_), ... values = std::move(args)]() mutable {
      std::move(handler)(std::move(values)...);
    });
  }

 private:
  using Work = decltype(boost::asio::prefer(
      boost::asio::get_associated_executor(std::declval<Handler&>()),
      boost::asio::execution::outstanding_work.tracked));
  Work work_;
  Handler handler_;
};

template <class... Args, class Handler>
WaiterPtr<Args...> make_handler_waiter(Handler&& handler) {
  return std::make_shared<HandlerWaiter<std::decay_t<Handler>, Args...>>(std::forward<Handler>(handler));
}

// An OS thread blocked until complete().
template <class... Args>
class BlockingWaiter final : public Waiter<Args...> {
 public:
  void complete(Args... args) override {
    {
      std::lock_guard lock(mutex_);
      result_.emplace(std::move(args)...);
    }
    ready_.notify_one();
  }

  std::tuple<Args...> wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return result_.has_value(); });
    return std::move(*result_);
  }

  // False when the deadline passed first; the wait is then still parked.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return ready_.wait_until(lock, deadline, [this] { return result_.has_value(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<std::tuple<Args...>> result_;
};

inline bool is_cancel_request(boost::asio::cancellation_type_t type) {
  using boost::asio::cancellation_type;
  return (type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) !=
         cancellation_type::none;
}

// Hooks a wait's cancellation slot (taken from its handler before the handler
// moved into a waiter) to `state->cancel(id)`. Call it with the state's lock held,
// so a completion cannot run before the hook is in place. The hook holds the
// state weakly: it may outlive both the wait and the state.
template <class Slot, class State>
void hook_cancellation(Slot& slot, const std::shared_ptr<State>& state, std::uint64_t id) {
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<State>(state), id](boost::asio::cancellation_type_t type) {
    if (!is_cancel_request(type)) return;
    if (auto strong = weak.lock()) strong->cancel(id);
  });
}

}  // namespace zelk::core::detail
