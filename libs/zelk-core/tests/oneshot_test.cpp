/*
 * Tests a single-use channel from make_oneshot, which carries one value from sender to receiver.
 * The receiver takes it by coroutine, with or without a time limit, or by a blocking call. Async
 * receives run through TestRuntime's multi-threaded io_context, while senders often act from a
 * separate std::thread after a short sleep. The tests fix the errors: closed once the value is
 * taken or the sender is dropped, timed_out when a limit passes, and a timed-out or cancelled wait
 * leaves the channel usable.
 */
#include "zelk/core/oneshot.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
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
using zelk::core::make_oneshot;
using zelk::core::OneShotError;
using zelk::core::OneShotReceiver;
using zelk::core::OneShotSender;

using Runtime = zelk::core::testing::TestRuntime;

// Wraps the receive in an awaitable, so TestRuntime::run can spawn it on a strand and wait for its
// result.
template <class T>
asio::awaitable<std::expected<T, OneShotError>> receive(OneShotReceiver<T>& rx) {
  co_return co_await rx.receive();
}

template <class T>
asio::awaitable<std::expected<T, OneShotError>> receive_for(OneShotReceiver<T>& rx, std::chrono::milliseconds limit) {
  co_return co_await rx.receive_for(limit);
}

TEST(OneShot, DeliversAValueSentFromAnotherThread) {
  Runtime runtime;
  auto [tx, rx] = make_oneshot<std::unique_ptr<std::string>>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);  // let the receive park first
    EXPECT_TRUE(tx.send(std::make_unique<std::string>("pong")));
  });
  auto reply = runtime.run(receive(rx));
  sender.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(**reply, "pong");

  // Taken once; the pair is spent afterwards.
  auto again = runtime.run(receive(rx));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), OneShotError::closed);
}

TEST(OneShot, DroppingTheSenderClosesTheReply) {
  Runtime runtime;
  {
    auto [tx, rx] = make_oneshot<int>();
    std::thread dropper([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      // The sender dies at this lambda's end, on another thread, while the receive is parked, and
      // that must wake the receive with closed.
      OneShotSender<int> gone = std::move(tx);
    });
    auto reply = runtime.run(receive(rx));
    dropper.join();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), OneShotError::closed);
    EXPECT_EQ(zelk::core::to_string(reply.error()), "reply channel closed");
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { OneShotSender<int> gone = std::move(tx); }
    auto reply = rx.receive_blocking();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), OneShotError::closed);
  }
}

TEST(OneShot, SendReportsWhetherTheReplyCanArrive) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_TRUE(tx.is_open());
  EXPECT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.is_open());
  EXPECT_FALSE(tx.send(2)) << "a second send must fail";
  EXPECT_EQ(rx.receive_blocking(), 1);

  auto [tx2, rx2] = make_oneshot<int>();
  { OneShotReceiver<int> gone = std::move(rx2); }
  // Dropping the receiver also ends the channel: is_open turns false, and send reports that the
  // value cannot arrive.
  EXPECT_FALSE(tx2.is_open());
  EXPECT_FALSE(tx2.send(3));
}

TEST(OneShot, BlockingReceiveTimesOutAndKeepsALaterValue) {
  auto [tx, rx] = make_oneshot<int>();
  const auto start = std::chrono::steady_clock::now();
  // With nothing sent, the wait must run the whole 30ms before it reports timed_out.
  auto early = rx.receive_blocking(30ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), OneShotError::timed_out);

  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(7);
  });
  // The time-out did not spend the channel, and 5s is only a ceiling.
  EXPECT_EQ(rx.receive_blocking(5s), 7);
  sender.join();
}

TEST(OneShot, AsyncReceiveWithTimeLimit) {
  Runtime runtime;
  auto [tx, rx] = make_oneshot<int>();
  auto late = runtime.run(receive_for(rx, 30ms));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), OneShotError::timed_out);

  // The timed-out wait is gone; the value waits for the next receive.
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(runtime.run(receive_for(rx, 5s)), 5);
}

// Races a receive against a 20ms timer with the awaitable || operator, which cancels the loser.
// Index 0 of the resulting variant means the receive finished first.
asio::awaitable<bool> receive_or_give_up(OneShotReceiver<int>& rx) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  auto race = rx.receive() || timer.async_wait(asio::use_awaitable);
  auto winner = co_await std::move(race);
  co_return winner.index() == 0;
}

TEST(OneShot, CancelledReceiveLeavesTheValueForTheNextOne) {
  Runtime runtime;
  auto [tx, rx] = make_oneshot<int>();
  // Nothing was sent, so the timer wins and the receive is cancelled. The value sent afterwards
  // must still reach a fresh receive.
  EXPECT_FALSE(runtime.run(receive_or_give_up(rx)));
  ASSERT_TRUE(tx.send(9));
  EXPECT_EQ(runtime.run(receive(rx)), 9);
}

}  // namespace
