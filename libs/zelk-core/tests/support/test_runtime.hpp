// A multi-threaded io_context for the async primitive tests: several threads
// run it, so hand-offs between threads are really exercised.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace zelk::core::testing {

struct TestRuntime {
  explicit TestRuntime(int thread_count = 4) {
    for (int i = 0; i < thread_count; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~TestRuntime() {
    work.reset();
    for (auto& thread : threads) thread.join();
  }

  // Starts `task` on a strand of its own.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(ctx), std::move(task), boost::asio::use_future);
  }

  template <class T>
  static T await(std::future<T>& result, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (result.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
    return result.get();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto result = spawn(std::move(task));
    return await(result);
  }

  boost::asio::io_context ctx;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{ctx.get_executor()};
  std::vector<std::thread> threads;
};

}  // namespace zelk::core::testing
