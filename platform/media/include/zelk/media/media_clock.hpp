#pragma once
// The clock the engine presents by. Production uses the steady clock; tests drive a
// `ManualMediaClock` so playback reaches its end in as many steps as the test takes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace zelk::media {

class MediaClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MediaClock() = default;
  [[nodiscard]] virtual time_point now() = 0;
  // Waits on `cv` (with `lock` held on entry and on return) until `deadline` or a notify of
  // `cv`, whichever comes first; spurious returns are allowed, callers loop. Any thread.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) = 0;
};

class SteadyMediaClock final : public MediaClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) override {
    cv.wait_until(lock, deadline);
  }
};

// Moves only on `advance`. Every member may be called from any thread.
class ManualMediaClock final : public MediaClock {
 public:
  time_point now() override;
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) override;
  // Moves the time and wakes every waiter.
  void advance(std::chrono::nanoseconds by);
  // Blocks until at least `count` threads wait on this clock; false after `real_timeout`.
  [[nodiscard]] bool wait_for_waiters(std::size_t count, std::chrono::milliseconds real_timeout);

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
  };
  // Lock order: a waiter's own mutex before mutex_.
  std::mutex mutex_;
  std::condition_variable waiters_changed_;
  // Guarded by mutex_.
  time_point now_{std::chrono::hours(1)};
  std::vector<Waiter> waiters_;
};

}  // namespace zelk::media
