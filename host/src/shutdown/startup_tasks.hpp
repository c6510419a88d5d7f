#pragma once
// The start-up work that runs detached from set-up (the plugin-system start, the download
// helper clean-up) and how an exit ends it.
//
// Such a task must neither outlive the application nor be cut off half-way through a boot
// journal, or the next start takes an orderly exit for a crash. So each task holds a
// `Ticket` while it runs, looks at `exit_requested()` at its safe points and stops there, and
// the exit road calls `request_exit_and_wait` before it shuts plugins down. Any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace zelk::host {

class StartupTasks : public std::enable_shared_from_this<StartupTasks> {
 public:
  // Held by one running task; its end (or its destruction with an unfinished coroutine)
  // counts the task out.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<StartupTasks> owner) : owner_(std::move(owner)) {}
    Ticket(Ticket&&) noexcept = default;
    // The ticket held before counts out first, as if it had ended.
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    void release() noexcept;
    std::shared_ptr<StartupTasks> owner_;
  };

  // A ticket for a task about to be spawned; none once an exit was asked for (the task
  // should then not start at all).
  [[nodiscard]] std::optional<Ticket> enter();
  [[nodiscard]] bool exit_requested() const;
  // Marks the exit and waits until every ticket is gone, at most `limit`. Answers whether
  // they all ended in time.
  bool request_exit_and_wait(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;     // guarded by mutex_
  bool exit_requested_ = false;  // guarded by mutex_
};

}  // namespace zelk::host
