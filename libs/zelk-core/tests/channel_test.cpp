/*
 * Tests the channel from make_channel, whose Sender and Receiver copies share one queue. A receive
 * yields nullopt once the channel is closed and the queue is drained. The channel closes on an
 * explicit close from either side or when the last Sender goes. When the last Receiver goes it
 * closes too and queued values are dropped. drain and collect read until the end. The tests check
 * order per producer, delivery of each value to exactly one receiver, wake-up of a parked
 * receiver, and that a cancelled receive leaves the next value queued.
 */
#include "zelk/core/channel.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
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
using zelk::core::make_channel;
using zelk::core::Receiver;
using zelk::core::Sender;

using Runtime = zelk::core::testing::TestRuntime;

// A value tagged with its producer and its place in that producer's sequence.
struct Item {
  int producer;
  int sequence;
};

// Takes the receiver by value, so this coroutine's copy keeps the receiving side alive while it
// reads.
asio::awaitable<std::vector<Item>> drain(Receiver<Item> rx) {
  std::vector<Item> seen;
  while (auto item = co_await rx.receive()) seen.push_back(*item);
  co_return seen;
}

TEST(Channel, ClosesWhenTheLastSenderGoesAfterDeliveringEverythingInOrder) {
  Runtime runtime;
  auto [tx, rx] = make_channel<Item>();
  auto consumer = runtime.spawn(drain(std::move(rx)));

  constexpr int producers = 4;
  constexpr int per_producer = 500;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    // Each thread gets its own Sender copy, so the channel stays open until the last thread's
    // lambda, and the copy in it, is destroyed.
    threads.emplace_back([copy = tx, p] {
      for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(copy.send(Item{p, i}));
    });
  }
  { Sender<Item> last_local = std::move(tx); }  // the threads' copies keep it open
  for (auto& thread : threads) thread.join();

  // drain returns only after every sender is gone, so this also checks that the channel closed.
  const auto seen = Runtime::await(consumer);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(producers * per_producer));
  std::vector<int> next(producers, 0);
  for (const auto& item : seen) {
    // 2000 items from 4 producers; order is checked within each producer only.
    ASSERT_EQ(item.sequence, next[item.producer]) << "producer " << item.producer << " out of order";
    ++next[item.producer];
  }
}

asio::awaitable<std::vector<int>> collect(Receiver<int> rx) {
  std::vector<int> seen;
  while (auto value = co_await rx.receive()) seen.push_back(*value);
  co_return seen;
}

TEST(Channel, EachValueReachesExactlyOneOfSeveralReceivers) {
  Runtime runtime;
  auto [tx, rx] = make_channel<int>();
  std::vector<std::future<std::vector<int>>> consumers;
  // Each of the three coroutines takes its own Receiver copy, so all compete for the same queue.
  for (int i = 0; i < 3; ++i) consumers.push_back(runtime.spawn(collect(rx)));
  { Receiver<int> local = std::move(rx); }

  constexpr int count = 3000;
  for (int i = 0; i < count; ++i) ASSERT_TRUE(tx.send(i));
  // After close, consumers drain what is queued and then get nullopt.
  tx.close();
  EXPECT_FALSE(tx.send(count)) << "send after close";

  std::vector<int> all;
  for (auto& consumer : consumers) {
    auto seen = Runtime::await(consumer);
    // Each consumer's share comes out sorted because values leave the queue in send order.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    all.insert(all.end(), seen.begin(), seen.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(count));
  // After sorting, all[i] == i for all 3000 entries means each value reached exactly one consumer.
  for (int i = 0; i < count; ++i) ASSERT_EQ(all[i], i);
}

TEST(Channel, TryReceiveAndExplicitClose) {
  auto [tx, rx] = make_channel<int>();
  // An empty queue gives nullopt without waiting.
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  tx.send(1);
  tx.send(2);
  // Closing from the receiving side also closes the channel for the sender.
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(3));
  // What was queued before the close stays readable.
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

// Takes the receiver by reference, so the caller's rx must outlive the receive.
asio::awaitable<std::optional<int>> receive_one(Receiver<int>& rx) {
  co_return co_await rx.receive();
}

TEST(Channel, CloseWakesAParkedReceiver) {
  Runtime runtime;
  auto [tx, rx] = make_channel<int>();
  auto parked = runtime.spawn(receive_one(rx));
  // Lets the receive park before the close.
  std::this_thread::sleep_for(20ms);
  tx.close();
  EXPECT_EQ(Runtime::await(parked), std::nullopt);
}

TEST(Channel, DroppingTheLastReceiverRefusesSendsAndDropsQueuedValues) {
  // use_count counts the local pointer plus one per copy still held in the queue.
  auto tracked = std::make_shared<int>(0);
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.send(tracked));
  Receiver<std::shared_ptr<int>> copy = rx;
  { auto gone = std::move(rx); }
  EXPECT_EQ(tracked.use_count(), 2) << "a receiver copy is still alive";
  { auto gone = std::move(copy); }
  // The last receiver going destroyed the queued copy, leaving only the local one.
  EXPECT_EQ(tracked.use_count(), 1);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(tracked));
}

// Returns whether a value arrived within 20 ms; otherwise the timer wins and the receive is
// cancelled.
asio::awaitable<bool> receive_or_give_up(Receiver<int>& rx) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  auto race = rx.receive() || timer.async_wait(asio::use_awaitable);
  auto winner = co_await std::move(race);
  co_return winner.index() == 0;
}

TEST(Channel, CancelledReceiveDoesNotSwallowTheNextValue) {
  Runtime runtime;
  auto [tx, rx] = make_channel<int>();
  EXPECT_FALSE(runtime.run(receive_or_give_up(rx)));
  ASSERT_TRUE(tx.send(7));
  // The cancelled receive took nothing, so 7 stays queued for try_receive.
  EXPECT_EQ(rx.try_receive(), 7);
}

}  // namespace
