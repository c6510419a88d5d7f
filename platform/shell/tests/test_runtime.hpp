/*
 * Tests hand executor() to the code under test. The work guard keeps both threads inside run()
 * while no work is queued, and running_here tells whether the caller is one of those two threads.
 */
#pragma once
// A small multi-threaded runtime for tests: one io_context served by two threads.

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zelk::shell::testing {

class TestRuntime {
 public:
  TestRuntime() : guard_(boost::asio::make_work_guard(context_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  // The guard is dropped and the context stopped so run() returns even with handlers pending; then
  // both threads are joined before the context is destroyed.
  ~TestRuntime() {
    guard_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  bool running_here() { return context_.get_executor().running_in_this_thread(); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace zelk::shell::testing
