#pragma once
// Running the app without a display: `App::run` on a thread of its own, driven by a test or a
// tool from the outside.

#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <thread>

#include "zelk/shell/app.hpp"

namespace zelk::shell {

class HeadlessRunner {
 public:
  // Starts `app.run(handler)` on a new thread, which becomes the main thread. `app` must
  // outlive the runner.
  explicit HeadlessRunner(App& app, RunEventHandler handler = {});
  // Asks for exit(0) when still running, then joins.
  ~HeadlessRunner();
  HeadlessRunner(const HeadlessRunner&) = delete;
  HeadlessRunner& operator=(const HeadlessRunner&) = delete;

  const AppHandle& handle() const { return handle_; }
  std::thread::id main_thread_id() const { return thread_.get_id(); }

  // True once Ready was delivered; false on time-out or when run failed first.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The run's result once it has returned; none on time-out. Any thread; may be called again.
  std::optional<std::expected<RunOutcome, std::string>> wait_exit(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Invokes and waits for the reply; an error "timed out waiting for {cmd}" on time-out.
  CommandResult invoke(InvokeRequest request, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  AppHandle handle_;
  std::promise<bool> ready_;  // true on Ready, false when run returned without it
  std::shared_future<bool> ready_future_;
  std::atomic<bool> ready_sent_{false};
  std::shared_future<std::expected<RunOutcome, std::string>> outcome_;
  std::thread thread_;
};

}  // namespace zelk::shell
