/*
 * A mutex-guarded FIFO of tasks, run in order on the thread that calls run. stop ends run, and
 * close refuses new tasks and returns the ones still queued.
 */
#include "main_loop.hpp"

#include <exception>

#include "log.hpp"

namespace zelk::shell {

bool MainLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void MainLoop::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      // stop takes priority over pending work: tasks still queued stay there for close to return.
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // A throwing task is logged and the loop moves on to the next one.
    try {
      task();
    } catch (const std::exception& e) {
      shell_log()->error("main-thread task threw: {}", e.what());
    } catch (...) {
      shell_log()->error("main-thread task threw a non-standard exception");
    }
  }
}

void MainLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

std::deque<MainLoop::Task> MainLoop::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  std::deque<Task> left;
  left.swap(tasks_);
  return left;
}

}  // namespace zelk::shell
