/*
 * Owns two Asio io_contexts: one is served by a pool of worker threads and one by a larger pool
 * for blocking calls. Every thread is started through spawn_named_thread and kept in threads_.
 * create sizes both pools, installs work guards so idle threads keep waiting instead of returning,
 * and then starts the threads. stop tears everything down once and joins unless it is called from
 * one of the runtime's own threads. The destructor does both.
 */
#include "zelk/os/runtime.hpp"

#include <algorithm>
#include <thread>

namespace zelk::os {

namespace {

thread_local const Runtime* current_runtime = nullptr;

std::size_t default_worker_count() {
  const std::size_t hardware = std::thread::hardware_concurrency();
  // hardware_concurrency may report 0; the clamp turns that into 2, and a 32-thread machine gets
  // 8.
  return std::clamp<std::size_t>(hardware, 2, 8);
}

constexpr std::size_t default_blocking_threads = 16;

}  // namespace

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(RuntimeOptions options) {
  std::unique_ptr<Runtime> runtime(new Runtime);
  // An explicit 0 still yields one thread.
  runtime->worker_count_ = std::max<std::size_t>(1, options.worker_threads.value_or(default_worker_count()));
  runtime->blocking_count_ = std::max<std::size_t>(1, options.blocking_threads.value_or(default_blocking_threads));
  runtime->io_work_.emplace(runtime->io_.get_executor());
  runtime->blocking_work_.emplace(runtime->blocking_.get_executor());

  auto start = [&](std::string name, boost::asio::io_context& context) -> std::expected<void, std::string> {
    Runtime* self = runtime.get();
    // The lambda holds context by reference. Both contexts are members of the runtime, and the
    // destructor joins every thread before they go away.
    auto thread = spawn_named_thread(std::move(name), [self, &context] { self->run_thread(context); });
    if (!thread) {
      return std::unexpected(thread.error());
    }
    std::lock_guard lock(runtime->join_mutex_);
    runtime->threads_.push_back(std::move(*thread));
    return {};
  };
  for (std::size_t i = 0; i < runtime->worker_count_; ++i) {
    if (auto started = start("zelk-rt-" + std::to_string(i), runtime->io_); !started) {
      return std::unexpected(started.error());  // the destructor stops what did start
    }
  }
  for (std::size_t i = 0; i < runtime->blocking_count_; ++i) {
    if (auto started = start("zelk-blocking-" + std::to_string(i), runtime->blocking_); !started) {
      return std::unexpected(started.error());
    }
  }
  return runtime;
}

Runtime::~Runtime() {
  stop();
  join_threads();
}

void Runtime::run_thread(boost::asio::io_context& context) {
  // Marks the thread so on_runtime_thread can tell when a call is made from inside the pool.
  current_runtime = this;
  for (;;) {
    try {
      context.run();
      return;  // stopped
    } catch (...) {
      // A handler threw; report it and keep serving the rest of the queue.
      report_thread_panic(current_exception_text());
    }
  }
}

void Runtime::stop() {
  if (!stopping_.exchange(true)) {
    // Contexts first, flag second: whoever sees the flag knows that no
    // queued work will start any more.
    io_work_.reset();
    blocking_work_.reset();
    blocking_.stop();
    io_.stop();
    stopped_.store(true, std::memory_order_release);
  }
  // A runtime thread cannot join itself, so a stop issued from inside the pool only signals;
  // joining is left to the destructor or an outside caller.
  if (!on_runtime_thread()) {
    join_threads();
  }
}

void Runtime::join_threads() {
  std::lock_guard lock(join_mutex_);
  for (auto& thread : threads_) {
    thread.join();
  }
}

bool Runtime::on_runtime_thread() const noexcept { return current_runtime == this; }

}  // namespace zelk::os
