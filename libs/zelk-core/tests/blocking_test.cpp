/*
 * Tests run_blocking, which runs a job on a given executor and resumes the awaiting coroutine with
 * a std::expected holding the job's result or an error text. SingleThread gives each side one
 * dedicated thread so tests can compare thread ids. run_on drives a coroutine on one of them and
 * waits up to 20 s for its result. The cases cover where the job runs and resumes, how thrown
 * exceptions become text, void and move-only results, a stopped or destroyed pool, and an empty
 * executor.
 */
#include "zelk/core/blocking.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zelk::core::run_blocking;

// One io_context run by one thread, so "which thread" is a clear question.
struct SingleThread {
  // Members are built in declaration order, so ctx and work exist before the thread starts running
  // ctx.
  SingleThread() : thread([this] { ctx.run(); }) {}
  ~SingleThread() { stop(); }
  // Drops the work guard and stops ctx so run returns, then joins; a second call, such as the
  // destructor's after an explicit stop, skips the join.
  void stop() {
    work.reset();
    ctx.stop();
    if (thread.joinable()) thread.join();
  }
  [[nodiscard]] std::thread::id id() const { return thread.get_id(); }

  asio::io_context ctx;
  // Keeps run from returning while no work is queued, until stop resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ctx.get_executor()};
  std::thread thread;
};

template <class T>
T run_on(asio::io_context& ctx, asio::awaitable<T> task) {
  // use_future carries the coroutine's result or exception, and get rethrows any exception the
  // coroutine let escape.
  auto done = asio::co_spawn(ctx, std::move(task), asio::use_future);
  if (done.wait_for(20s) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
  return done.get();
}

struct Threads {
  std::thread::id job;
  std::thread::id resumed;
};

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  SingleThread caller;
  SingleThread pool;
  auto task = [&]() -> asio::awaitable<std::expected<Threads, std::string>> {
    // The job reports its own thread id, and the code after the co_await reports the thread it
    // resumed on.
    auto ran = co_await run_blocking(pool.ctx.get_executor(), [] { return std::this_thread::get_id(); });
    if (!ran) co_return std::unexpected(ran.error());
    co_return Threads{*ran, std::this_thread::get_id()};
  };
  auto threads = run_on(caller.ctx, task());
  ASSERT_TRUE(threads.has_value()) << threads.error();
  EXPECT_EQ(threads->job, pool.id());
  EXPECT_EQ(threads->resumed, caller.id());
}

TEST(RunBlocking, ThrownExceptionsBecomeTheErrorText) {
  SingleThread caller;
  SingleThread pool;
  struct Case {
    const char* name;
    std::function<int()> job;
    std::expected<int, std::string> want;
  };
  // The error text is what() for a std::exception, the string itself when a std::string is thrown,
  // and "unknown exception" for anything else, such as the int 42.
  const std::vector<Case> cases = {
      {"value", [] { return 7; }, 7},
      {"std::exception", []() -> int { throw std::runtime_error("disk full"); }, std::unexpected("disk full")},
      {"thrown text", []() -> int { throw std::string("bad path"); }, std::unexpected("bad path")},
      {"anything else", []() -> int { throw 42; }, std::unexpected("unknown exception")},
  };
  for (const auto& c : cases) {
    auto got = run_on(caller.ctx, run_blocking(pool.ctx.get_executor(), c.job));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(RunBlocking, VoidJobsAndMoveOnlyResults) {
  SingleThread caller;
  SingleThread pool;
  int calls = 0;
  // A void job yields an expected with no value, which still tells success from failure.
  auto done = run_on(caller.ctx, run_blocking(pool.ctx.get_executor(), [&calls] { ++calls; }));
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(calls, 1);
  auto failed = run_on(caller.ctx, run_blocking(pool.ctx.get_executor(), [] { throw std::logic_error("no"); }));
  EXPECT_EQ(failed, std::unexpected(std::string("no")));
  // A unique_ptr result can only come back to the caller by being moved.
  auto boxed = run_on(caller.ctx, run_blocking(pool.ctx.get_executor(), [] { return std::make_unique<int>(5); }));
  ASSERT_TRUE(boxed.has_value());
  EXPECT_EQ(**boxed, 5);
}

TEST(RunBlocking, AStoppedPoolAnswersAnErrorWithoutRunningTheJob) {
  SingleThread caller;
  SingleThread pool;
  // The pool is stopped before the call, so run_blocking must answer kBlockingPoolStopped and
  // leave ran false.
  pool.stop();
  bool ran = false;
  auto got = run_on(caller.ctx, run_blocking(pool.ctx.get_executor(), [&ran] {
                      ran = true;
                      return 1;
                    }));
  EXPECT_EQ(got, std::unexpected(std::string(zelk::core::kBlockingPoolStopped)));
  EXPECT_FALSE(ran);
}

TEST(RunBlocking, AJobDroppedUnrunAnswersAnError) {
  SingleThread caller;
  auto pool = std::make_unique<asio::io_context>();  // never run: the job waits in its queue
  auto done = asio::co_spawn(caller.ctx, run_blocking(pool->get_executor(), [] { return 1; }), asio::use_future);
  // The caller's single thread runs the coroutine up to its wait (the job queued) before this.
  asio::post(caller.ctx, asio::use_future).wait();
  // The job is queued but not run, so no answer may arrive yet.
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  pool.reset();  // destroys the queued job, and the reply's sender with it
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get(), std::unexpected(std::string(zelk::core::kBlockingPoolStopped)));
}

TEST(RunBlocking, AnEmptyExecutorRunsInline) {
  SingleThread caller;
  // A default-constructed any_io_executor has no target, and the test expects the job to run on
  // the awaiting coroutine's own thread.
  auto got = run_on(caller.ctx, run_blocking(asio::any_io_executor{}, [] { return std::this_thread::get_id(); }));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, caller.id());
}

}  // namespace
