#pragma once
// A clock that moves only when the test says so. Code that takes its time from
// a clock function (steady or wall) and sleeps through one can be driven
// through hours of waiting in microseconds of real time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace zelk::testing {

// Every member may be called from any thread.
class VirtualClock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;

  // Defaults: wall time 2024-01-01T00:00:00Z, steady time one hour past the epoch.
  explicit VirtualClock(SystemTime system_start = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1},
                        SteadyTime steady_start = SteadyTime{std::chrono::hours(1)});

  SteadyTime now() const;
  SystemTime system_now() const;

  // Moves both clocks forward and wakes every sleeper whose deadline has been reached.
  void advance(std::chrono::nanoseconds by);
  // Sets the wall clock alone, as a clock change would; the steady clock and sleepers do not move.
  void set_system_time(SystemTime time);

  // Blocks until the virtual steady time reaches `deadline`: true. False when `real_limit`
  // of real time passes first, so a test that forgets to advance fails instead of hanging.
  bool sleep_until(SteadyTime deadline, std::chrono::milliseconds real_limit = std::chrono::seconds(10));
  bool sleep_for(std::chrono::nanoseconds duration, std::chrono::milliseconds real_limit = std::chrono::seconds(10));

  // Threads blocked in sleep_until right now.
  std::size_t sleepers() const;
  // Blocks until at least `count` threads sleep (so an advance will reach them); false on time-out.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const;

  // Clock functions bound to this clock, for code written against `std::function<time_point()>`;
  // the clock must outlive them.
  std::function<SteadyTime()> steady_source();
  std::function<SystemTime()> system_source();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_.
  SteadyTime steady_;
  SystemTime system_;
  std::size_t sleepers_ = 0;
};

}  // namespace zelk::testing
