#pragma once
// The signal that stops a connection's WebSocket listener: a watched boolean
// with one sending end, kept by the connection manager, and one receiving end,
// owned by the listener. Sending true asks the listener to stop; destroying
// the sending end (the manager going away) ends it as well.
//
//   auto [stop, watch] = make_shutdown_signal();   // false at first
//   stop.send(true);                               // any thread, never blocks
//   auto change = co_await watch.changed();        // the new value, or none once the sender is gone
//
// Every send wakes a waiting `changed()`, also a send of the value it already
// had (false wakes the listener to no effect); sends made while nobody waits
// coalesce into at least one wake-up. The last value stays readable after the
// sender is gone. Each end is used by one thread at a time.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "zelk/core/broadcast.hpp"

namespace zelk::client {

namespace detail {
struct ShutdownState {
  std::atomic<bool> stop{false};
  std::atomic<bool> sender_alive{true};
};
}  // namespace detail

class ShutdownReceiver;

class ShutdownSender {
 public:
  ShutdownSender(ShutdownSender&& other) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&&) = delete;
  ~ShutdownSender();

  // Any thread.
  void send(bool stop) const;

 private:
  friend std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal();
  ShutdownSender(std::shared_ptr<detail::ShutdownState> state, core::Broadcast<bool> changes)
      : state_(std::move(state)), changes_(std::move(changes)) {}

  std::shared_ptr<detail::ShutdownState> state_;
  core::Broadcast<bool> changes_;  // closes when this end goes
};

class ShutdownReceiver {
 public:
  ShutdownReceiver() = default;  // a signal whose sender is already gone
  ShutdownReceiver(ShutdownReceiver&&) noexcept = default;
  ShutdownReceiver& operator=(ShutdownReceiver&&) noexcept = default;

  // The current value (the last one sent, false if none).
  [[nodiscard]] bool stop_requested() const;
  // Whether the sending end has been destroyed.
  [[nodiscard]] bool sender_gone() const;
  // Waits for the next send: the value then current, or none once the sending
  // end is gone and every send before it was seen.
  [[nodiscard]] boost::asio::awaitable<std::optional<bool>> changed();

 private:
  friend std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal();
  ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state, core::BroadcastReceiver<bool> changes)
      : state_(std::move(state)), changes_(std::move(changes)) {}

  std::shared_ptr<detail::ShutdownState> state_;
  core::BroadcastReceiver<bool> changes_;
};

[[nodiscard]] std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal();

}  // namespace zelk::client
