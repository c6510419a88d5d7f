/*
 * Counts running start-up tasks under one mutex: enter raises the count and hands out a Ticket
 * unless an exit was requested, and request_exit_and_wait sets that flag and waits on idle_ until
 * the count falls to zero.
 */
#include "shutdown/startup_tasks.hpp"

namespace zelk::host {

StartupTasks::Ticket::~Ticket() { release(); }

StartupTasks::Ticket& StartupTasks::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // Counts out the ticket held before, so replacing a live ticket never leaves its count behind.
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void StartupTasks::Ticket::release() noexcept {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    if (--owner_->running_ == 0) owner_->idle_.notify_all();
  }
  owner_.reset();
}

std::optional<StartupTasks::Ticket> StartupTasks::enter() {
  std::lock_guard lock(mutex_);
  if (exit_requested_) return std::nullopt;
  ++running_;
  return Ticket(shared_from_this());
}

bool StartupTasks::exit_requested() const {
  std::lock_guard lock(mutex_);
  return exit_requested_;
}

bool StartupTasks::request_exit_and_wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  exit_requested_ = true;
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace zelk::host
