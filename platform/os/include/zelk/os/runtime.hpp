#pragma once

// The host's asynchronous runtime.
//
// One multi-threaded io_context carries every coroutine, timer and socket of
// the host; it is run by N named worker threads ("zelk-rt-0", ...). Work that
// blocks (file system walks, child processes, libraries with blocking calls)
// goes to a separate pool of named threads ("zelk-blocking-0", ...) through
// `spawn_blocking`, so it never stalls the workers.
//
// The process entry builds the Runtime, drives its top-level coroutine with
// `block_on`, and drops it at exit: the destructor stops both pools and joins
// their threads. Coroutines still suspended then are destroyed unfinished.
//
// No exception leaves a runtime thread: one escaping a handler goes to the
// thread panic handler (see threads.hpp) and the thread keeps serving.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelk/os/threads.hpp"

namespace zelk::os {

struct RuntimeOptions {
  std::optional<std::size_t> worker_threads;    // default: hardware threads clamped to [2, 8]
  std::optional<std::size_t> blocking_threads;  // default: 16
};

namespace detail {

template <class R, class F>
std::expected<R, std::string> invoke_catching(F& f) noexcept {
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (...) {
    return std::unexpected(current_exception_text());
  }
}

// One job on the blocking pool. It completes its handler exactly once, on the
// handler's own executor: with f's outcome when it ran, or with an error when
// the pool dropped it unrun (stopped).
template <class R, class F, class Handler>
class BlockingTask {
 public:
  using Result = std::expected<R, std::string>;

  BlockingTask(F f, Handler handler)
      : f_(std::move(f)), work_(boost::asio::make_work_guard(handler)), handler_(std::move(handler)) {}
  BlockingTask(BlockingTask&& other) noexcept
      : f_(std::exchange(other.f_, std::nullopt)),
        work_(std::exchange(other.work_, std::nullopt)),
        handler_(std::exchange(other.handler_, std::nullopt)) {}
  BlockingTask& operator=(BlockingTask&&) = delete;
  ~BlockingTask() {
    if (handler_) {
      complete(std::unexpected(std::string("the blocking pool stopped before the task ran")));
    }
  }

  void operator()() { complete(invoke_catching<R>(*f_)); }

 private:
  void complete(Result result) {
    auto handler = std::move(*handler_);
    handler_.reset();
    auto executor = work_->get_executor();
    boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
    work_.reset();
  }

  std::optional<F> f_;
  std::optional<boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>>> work_;
  std::optional<Handler> handler_;
};

template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task,
                                    std::shared_ptr<std::promise<std::expected<T, std::string>>> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value({});
    } else {
      promise->set_value(co_await std::move(task));
    }
  } catch (...) {
    promise->set_value(std::unexpected(current_exception_text()));
  }
}

}  // namespace detail

class Runtime {
 public:
  // Starts both pools; fails when the system refuses a thread.
  [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, std::string> create(RuntimeOptions options = {});

  // Stops and joins. Never destroy the runtime on one of its own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The workers' executor. Any thread; valid for the runtime's lifetime.
  [[nodiscard]] boost::asio::any_io_executor executor() noexcept { return io_.get_executor(); }
  // The blocking pool's executor, for code that posts blocking jobs itself.
  [[nodiscard]] boost::asio::any_io_executor blocking_executor() noexcept { return blocking_.get_executor(); }
  [[nodiscard]] boost::asio::io_context& io_context() noexcept { return io_; }

  // Runs `f` on the blocking pool and resumes the awaiting coroutine on its
  // own executor with f's value, or with the error text of what f threw, or
  // with an error when the pool is stopped. Call from a coroutine on any
  // executor; the runtime must outlive the await.
  template <class F>
  auto spawn_blocking(F f) -> boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>>;

  // Runs `task` on the workers and blocks the calling thread until it ends:
  // its value, or the text of the exception it ended with. For the process
  // entry and tests; refused on the runtime's own threads (it would wait on
  // itself) and once the runtime is stopped.
  template <class T>
  [[nodiscard]] std::expected<T, std::string> block_on(boost::asio::awaitable<T> task);

  // Stops both pools: queued work is dropped, running handlers finish. Joins
  // the threads unless called on one of them (then the destructor joins).
  // Any thread; idempotent.
  void stop();
  [[nodiscard]] bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

  [[nodiscard]] std::size_t worker_count() const noexcept { return worker_count_; }
  [[nodiscard]] std::size_t blocking_thread_count() const noexcept { return blocking_count_; }

  // Whether the calling thread is one of this runtime's threads.
  [[nodiscard]] bool on_runtime_thread() const noexcept;

 private:
  Runtime() = default;
  void run_thread(boost::asio::io_context& context);
  void join_threads();

  // Declared before the threads so that the threads are joined first, and
  // the blocking pool before the workers' context: a job dropped by the pool
  // posts its error to a context that still exists.
  boost::asio::io_context io_;
  boost::asio::io_context blocking_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> io_work_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> blocking_work_;
  std::atomic<bool> stopping_{false};  // claimed by the first stop()
  std::atomic<bool> stopped_{false};   // set once both contexts are stopped
  std::size_t worker_count_ = 0;
  std::size_t blocking_count_ = 0;
  std::mutex join_mutex_;  // serialises joins; guards threads_
  std::vector<NamedThread> threads_;
};

template <class F>
auto Runtime::spawn_blocking(F f) -> boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> {
  using R = std::invoke_result_t<F&>;
  using Result = std::expected<R, std::string>;
  auto pool = blocking_.get_executor();
  const bool pool_stopped = stopped() || blocking_.stopped();
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
      [pool, pool_stopped](auto handler, F task) {
        detail::BlockingTask<R, F, decltype(handler)> job(std::move(task), std::move(handler));
        if (!pool_stopped) {
          boost::asio::post(pool, std::move(job));
        }
        // A job not posted completes with the stopped-pool error as it dies.
      },
      boost::asio::use_awaitable, std::move(f));
}

template <class T>
std::expected<T, std::string> Runtime::block_on(boost::asio::awaitable<T> task) {
  if (on_runtime_thread()) {
    return std::unexpected(std::string("block_on called on a runtime thread"));
  }
  if (stopped()) {
    return std::unexpected(std::string("the runtime is stopped"));
  }
  auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(io_, detail::fulfil(std::move(task), std::move(promise)), boost::asio::detached);
  // A task dropped by stop() never completes; the flag ends the wait.
  while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (stopped()) {
      return std::unexpected(std::string("the runtime stopped before the task finished"));
    }
  }
  return future.get();
}

}  // namespace zelk::os
