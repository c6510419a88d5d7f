/*
 * Tests the actor from zelk/core/actor.hpp, whose handles send messages to a handler coroutine
 * that owns the actor's state. A Log state and its handler record appends, answer snapshots, keep
 * or drop reply senders and throw on Boom. A busy flag counts any handler call that starts while
 * another is still running. The tests check order under concurrent senders, an ask failing by
 * timeout and by a dropped reply, destruction of the state on the actor's strand once the last
 * handle goes, and an exception ending the actor.
 */
#include "zelk/core/actor.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zelk::core::ActorHandle;
using zelk::core::OneShotError;
using zelk::core::OneShotSender;
using zelk::core::spawn_actor;

using Runtime = zelk::core::testing::TestRuntime;

// Records which sender thread produced the entry and its index in that thread's sequence, so order
// can be checked per producer.
struct Append {
  int producer;
  int sequence;
};
struct Snapshot {
  OneShotSender<std::vector<Append>> reply;
};
struct Ignore {  // keeps the reply without answering
  OneShotSender<int> reply;
};
struct Forget {  // drops the reply without answering
  OneShotSender<int> reply;
};
struct Boom {};
using Msg = std::variant<Append, Snapshot, Ignore, Forget, Boom>;

// State owned by the actor. overlaps must point at a live counter before spawning, because handle
// dereferences it whenever busy is already set.
struct Log {
  std::vector<Append> entries;
  // Senders taken from Ignore messages are parked here, so their asks end only by time limit or by
  // the actor going away.
  std::vector<OneShotSender<int>> unanswered;
  std::atomic<int>* overlaps = nullptr;
  bool busy = false;
};

// busy stays set for the whole message, including across the suspension below, so a call entering
// before the previous one returns is counted as an overlap.
asio::awaitable<void> handle(Log& log, Msg msg) {
  if (log.busy) ++*log.overlaps;
  log.busy = true;
  if (auto* append = std::get_if<Append>(&msg)) {
    log.entries.push_back(*append);
    if (append->sequence % 16 == 0) {  // suspend mid-message now and then
      // Posting to its own executor yields the handler, giving any concurrent dispatch a chance to
      // show up as an overlap; with 300 per producer this happens at sequences 0, 16, ..., 288, 19
      // times each.
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
  } else if (auto* snapshot = std::get_if<Snapshot>(&msg)) {
    snapshot->reply.send(log.entries);
  } else if (auto* ignore = std::get_if<Ignore>(&msg)) {
    log.unanswered.push_back(std::move(ignore->reply));
  } else if (std::holds_alternative<Boom>(msg)) {
    // Cleared before throwing so the flag is not left set when the exception leaves the handler.
    log.busy = false;
    throw std::runtime_error("boom");
  }
  // Forget has no branch, so its sender is destroyed along with msg when the handler returns, and
  // the test expects the asker to see closed.
  log.busy = false;
}

// The factory receives the reply sender and wraps it into the Snapshot message the actor handles.
asio::awaitable<std::expected<std::vector<Append>, OneShotError>> snapshot(ActorHandle<Msg> actor) {
  co_return co_await actor.ask<std::vector<Append>>(
      [](OneShotSender<std::vector<Append>> reply) { return Msg{Snapshot{std::move(reply)}}; });
}

// Request picks Ignore or Forget; limit is passed through to ask unchanged.
template <class Request>
asio::awaitable<std::expected<int, OneShotError>> ask_int(ActorHandle<Msg> actor,
                                                          std::optional<std::chrono::milliseconds> limit) {
  co_return co_await actor.ask<int>([](OneShotSender<int> reply) { return Msg{Request{std::move(reply)}}; }, limit);
}

TEST(Actor, HandlesMessagesOneAtATimeInSendOrder) {
  Runtime runtime;
  std::atomic<int> overlaps{0};
  Log initial;
  initial.overlaps = &overlaps;
  auto actor = spawn_actor<Msg>(runtime.ctx.get_executor(), std::move(initial), handle);

  // Four threads send 1200 appends, each thread through its own handle copy; only order within one
  // producer is fixed, not across producers.
  constexpr int producers = 4;
  constexpr int per_producer = 300;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([actor, p] {
      // A failing ASSERT_TRUE here only leaves this thread's lambda; the size check after the join
      // then fails the test.
      for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(actor.send(Append{p, i}));
    });
  }
  for (auto& thread : threads) thread.join();

  // Every send finished before the join, so the snapshot is queued after all 1200 appends and sees
  // them all.
  auto entries = runtime.run(snapshot(actor));
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), static_cast<std::size_t>(producers * per_producer));
  std::vector<int> next(producers, 0);
  for (const auto& entry : *entries) {
    // next[p] is the sequence expected from producer p, so any gap or swap within one producer
    // fails here.
    ASSERT_EQ(entry.sequence, next[entry.producer]) << "producer " << entry.producer << " out of order";
    ++next[entry.producer];
  }
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(Actor, AskFailsWhenTheActorDoesNotReply) {
  Runtime runtime;
  std::atomic<int> overlaps{0};
  Log initial;
  initial.overlaps = &overlaps;
  // This test hands spawn_actor the io_context itself instead of an executor.
  auto actor = spawn_actor<Msg>(runtime.ctx, std::move(initial), handle);

  const auto start = std::chrono::steady_clock::now();
  // The actor keeps the Ignore sender alive, so the 50 ms limit expires first and the result is
  // timed_out.
  auto ignored = runtime.run(ask_int<Ignore>(actor, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  ASSERT_FALSE(ignored.has_value());
  EXPECT_EQ(ignored.error(), OneShotError::timed_out);

  // With no limit, the ask ends only because the handler lets the Forget sender be destroyed.
  auto forgotten = runtime.run(ask_int<Forget>(actor, std::nullopt));
  ASSERT_FALSE(forgotten.has_value());
  EXPECT_EQ(forgotten.error(), OneShotError::closed);

  // Still serving after both.
  EXPECT_TRUE(runtime.run(snapshot(actor)).has_value());
}

// Remembers the strand it runs on so its destruction can be checked against it.
struct Witness {
  // Set from the handler's executor on Hello; it stays empty if no Hello was handled, which makes
  // the destructor report false.
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  std::promise<bool>* destroyed_on_strand = nullptr;

  Witness() = default;
  // The source gives up the promise pointer so only the last moved-to Witness reports; a second
  // set_value on the same promise would throw.
  Witness(Witness&& other) noexcept : strand(std::move(other.strand)), destroyed_on_strand(other.destroyed_on_strand) {
    other.destroyed_on_strand = nullptr;
  }
  Witness& operator=(Witness&&) = delete;
  ~Witness() {
    if (destroyed_on_strand) destroyed_on_strand->set_value(strand && strand->running_in_this_thread());
  }
};

struct Hello {};
struct Ping {
  OneShotSender<int> reply;
};
using WitnessMsg = std::variant<Hello, Ping>;

asio::awaitable<void> witness(Witness& state, WitnessMsg msg) {
  if (std::holds_alternative<Hello>(msg)) {
    auto executor = co_await asio::this_coro::executor;
    // Assumes the handler runs on a strand of an io_context executor; target returns null for any
    // other executor type.
    state.strand = *executor.target<asio::strand<asio::io_context::executor_type>>();
  } else {
    std::get<Ping>(msg).reply.send(1);
  }
}

asio::awaitable<std::expected<int, OneShotError>> ping(ActorHandle<WitnessMsg> actor) {
  co_return co_await actor.ask<int>([](OneShotSender<int> reply) { return WitnessMsg{Ping{std::move(reply)}}; },
                                    5s);
}

TEST(Actor, EndsWhenTheLastHandleGoesAndDestroysItsStateOnItsStrand) {
  Runtime runtime;
  std::promise<bool> destroyed;
  auto done = destroyed.get_future();
  Witness state;
  state.destroyed_on_strand = &destroyed;
  std::optional<ActorHandle<WitnessMsg>> actor = spawn_actor<WitnessMsg>(runtime.ctx.get_executor(), std::move(state), witness);
  ASSERT_TRUE(actor->send(Hello{}));
  // A reply of 1 means Hello, sent earlier, has already been handled and the strand recorded.
  EXPECT_EQ(runtime.run(ping(*actor)), 1);

  // Copying the optional copies the handle, so resetting the first one must not end the actor.
  auto copy = actor;
  actor.reset();
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "a copy still holds the actor";
  copy.reset();
  // Dropping the last handle ends the actor, and the Witness destructor, run on the strand,
  // resolves the promise with true.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST(Actor, AnEscapingExceptionEndsTheActor) {
  Runtime runtime;
  std::atomic<int> overlaps{0};
  Log initial;
  initial.overlaps = &overlaps;
  auto actor = spawn_actor<Msg>(runtime.ctx.get_executor(), std::move(initial), handle);
  ASSERT_TRUE(actor.send(Boom{}));
  // A live actor would keep this reply and let the ask time out; a dead one drops it.
  auto reply = runtime.run(ask_int<Ignore>(actor, 5s));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), OneShotError::closed);
  // The actor may close a little after the reply is dropped, so is_closed is polled for up to 10 s
  // before the last send is expected to be refused.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!actor.is_closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(actor.send(Append{0, 0}));
}

}  // namespace
