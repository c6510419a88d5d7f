#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace zelk::shell {

// The main thread's work queue. Open from construction until `close`; work posted before
// `run` waits for it.
class MainLoop {
 public:
  using Task = std::function<void()>;

  // Any thread; false once closed.
  bool post(Task task);
  // The main thread: runs tasks in order until `stop`. Tasks' exceptions are logged.
  void run();
  // Any thread; `run` returns after the task in progress.
  void stop();
  // Refuses further posts and hands back what was still queued, for the caller to destroy
  // outside the lock (destroying a task may answer a command).
  std::deque<Task> close();

 private:
  std::mutex mutex_;  // leaf lock: nothing else is locked or called while held
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  bool closed_ = false;
};

}  // namespace zelk::shell
