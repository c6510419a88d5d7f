/*
 * Tests Broadcast, where every subscribed BroadcastReceiver gets each value sent after it
 * subscribed, held in a buffer of the given capacity. send returns how many receivers were
 * subscribed. A receiver that falls more than capacity values behind gets one lagged error
 * counting what it missed, then continues from the oldest value still kept. The channel closes on
 * close or once the last Broadcast copy is gone. take and follow read results, errors included, so
 * whole sequences can be compared.
 */
#include "zelk/core/broadcast.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zelk::core::Broadcast;
using zelk::core::BroadcastError;
using zelk::core::BroadcastReceiver;

using Runtime = zelk::core::testing::TestRuntime;

using Result = std::expected<int, BroadcastError>;

// Collects exactly count results in order, with an error filling a slot just as a value does; it
// suspends while nothing is ready.
asio::awaitable<std::vector<Result>> take(BroadcastReceiver<int>& rx, int count) {
  std::vector<Result> seen;
  for (int i = 0; i < count; ++i) seen.push_back(co_await rx.receive());
  co_return seen;
}

Result lagged(std::uint64_t missed) { return std::unexpected(BroadcastError::lagged(missed)); }
Result closed() { return std::unexpected(BroadcastError::closed()); }

TEST(Broadcast, SubscribersSeeOnlyValuesSentAfterSubscribing) {
  Runtime runtime;
  Broadcast<int> events(8);
  EXPECT_EQ(events.send(0), 0u) << "nobody listening yet";
  auto early = events.subscribe();
  EXPECT_EQ(events.send(1), 1u);
  auto late = events.subscribe();
  EXPECT_EQ(events.send(2), 2u);

  // early subscribed before 1 and sees 1 and 2; late subscribed after 1 and sees only 2.
  EXPECT_EQ(runtime.run(take(early, 2)), (std::vector<Result>{1, 2}));
  EXPECT_EQ(runtime.run(take(late, 1)), (std::vector<Result>{2}));

  { auto gone = std::move(late); }
  // Destroying the moved-to receiver unsubscribed it, so the next send reaches one.
  EXPECT_EQ(events.receiver_count(), 1u);
  EXPECT_EQ(events.send(3), 1u);
}

TEST(Broadcast, SlowReceiverReportsLagThenContinuesWithTheNewest) {
  Runtime runtime;
  // With capacity 3, after sends 1..5 the buffer keeps 3, 4 and 5, so slow, which read nothing,
  // has lost 1 and 2 and first gets lagged(2).
  Broadcast<int> events(3);
  auto slow = events.subscribe();
  auto fast = events.subscribe();
  for (int i = 1; i <= 5; ++i) {
    events.send(i);
    // fast reads each value right after it is sent and so never lags.
    EXPECT_EQ(runtime.run(take(fast, 1)), (std::vector<Result>{i}));
  }
  EXPECT_EQ(runtime.run(take(slow, 4)), (std::vector<Result>{lagged(2), 3, 4, 5}));
  EXPECT_EQ(lagged(2).error().message(), "receiver lagged by 2 values");

  // Caught up: a parked receive gets the next value.
  auto parked = runtime.spawn(take(slow, 1));
  // The pause lets the spawned receive park before the send, so the wake-up path is what gets
  // tested.
  std::this_thread::sleep_for(20ms);
  events.send(6);
  EXPECT_EQ(Runtime::await(parked), (std::vector<Result>{6}));
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAndReceiversDrainFirst) {
  Runtime runtime;
  std::optional<Broadcast<int>> events(std::in_place, 4);
  auto rx = events->subscribe();
  auto parked_rx = events->subscribe();
  auto parked = runtime.spawn(take(parked_rx, 1));
  std::this_thread::sleep_for(20ms);

  // Copying the Broadcast adds a sender, and the channel stays open until both copies are gone.
  std::optional<Broadcast<int>> copy = *events;
  events.reset();
  // Two receivers are subscribed, rx and parked_rx.
  EXPECT_EQ(copy->send(1), 2u) << "a copy keeps the channel open";
  EXPECT_EQ(Runtime::await(parked), (std::vector<Result>{1}));

  auto parked_again = runtime.spawn(take(parked_rx, 2));
  std::this_thread::sleep_for(20ms);
  copy.reset();
  // parked_rx had read everything, so closure reaches it at once and is reported again on the next
  // receive.
  EXPECT_EQ(Runtime::await(parked_again), (std::vector<Result>{closed(), closed()}));
  // rx had not read 1 yet, and values still queued come before the closed error.
  EXPECT_EQ(runtime.run(take(rx, 2)), (std::vector<Result>{1, closed()}));
}

TEST(Broadcast, ExplicitCloseStopsSends) {
  Broadcast<int> events(4);
  auto rx = events.subscribe();
  // close shuts the channel while this Broadcast still exists, so later sends reach nobody and a
  // receiver subscribed afterwards sees closed at once.
  events.close();
  EXPECT_EQ(events.send(1), 0u);
  auto after = events.subscribe();
  Runtime runtime;
  EXPECT_EQ(runtime.run(take(after, 1)), (std::vector<Result>{closed()}));
}

// Returns true only if a value arrived within 20 ms; otherwise the timer wins and the receive is
// cancelled.
asio::awaitable<bool> receive_or_give_up(BroadcastReceiver<int>& rx) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  auto race = rx.receive() || timer.async_wait(asio::use_awaitable);
  auto winner = co_await std::move(race);
  co_return winner.index() == 0;
}

TEST(Broadcast, CancelledReceiveKeepsTheSubscription) {
  Runtime runtime;
  Broadcast<int> events(4);
  auto rx = events.subscribe();
  // Nothing has been sent, so the timer wins.
  EXPECT_FALSE(runtime.run(receive_or_give_up(rx)));
  // The cancelled receive left rx subscribed, so the send still counts one receiver and the value
  // is delivered next.
  EXPECT_EQ(events.send(8), 1u);
  EXPECT_EQ(runtime.run(take(rx, 1)), (std::vector<Result>{8}));
}

// Per-follower totals: values received, values reported missed through lag, and whether each value
// was larger than the one before.
struct Tally {
  std::int64_t values = 0;
  std::uint64_t missed = 0;
  bool increasing = true;
};

// Owns its receiver and reads until the first error that is not lag, which here is closed.
asio::awaitable<Tally> follow(BroadcastReceiver<int> rx) {
  Tally tally;
  int last = -1;
  for (;;) {
    auto next = co_await rx.receive();
    if (next) {
      if (*next <= last) tally.increasing = false;
      last = *next;
      ++tally.values;
    } else if (next.error().is_lagged()) {
      tally.missed += next.error().missed;
    } else {
      co_return tally;
    }
  }
}

TEST(Broadcast, EveryValueIsSeenOrCountedAsMissedUnderLoad) {
  Runtime runtime;
  constexpr int total = 5000;
  std::vector<std::future<Tally>> followers;
  {
    // Capacity 16 against 5000 sends lets followers fall behind, so lag is expected and counted
    // rather than avoided.
    Broadcast<int> events(16);
    for (int i = 0; i < 4; ++i) followers.push_back(runtime.spawn(follow(events.subscribe())));
    // All four receivers subscribed before the first send, so every send must reach four.
    for (int i = 0; i < total; ++i) ASSERT_EQ(events.send(i), 4u);
  }
  // Leaving the block destroyed the only Broadcast and closed the channel, which ends each follow.
  for (auto& follower : followers) {
    const auto tally = Runtime::await(follower);
    EXPECT_TRUE(tally.increasing);
    // Each value is either received or counted as missed, so values plus missed must equal 5000.
    EXPECT_EQ(tally.values + static_cast<std::int64_t>(tally.missed), total);
  }
}

}  // namespace
