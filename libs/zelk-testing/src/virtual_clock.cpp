/*
 * Manual clock for tests: steady and system time move only when advance() or set_system_time() is
 * called, and sleepers block in real time until the steady time reaches their deadline or a
 * real-time limit runs out. One mutex guards both times and the sleeper count, and one condition
 * variable is signalled on each advance and whenever a sleeper arrives or leaves. That lets a test
 * call wait_for_sleepers() to know the code under test is asleep before it advances the clock.
 */
#include "zelk/testing/virtual_clock.hpp"

namespace zelk::testing {

VirtualClock::VirtualClock(SystemTime system_start, SteadyTime steady_start)
    : steady_(steady_start), system_(system_start) {}

VirtualClock::SteadyTime VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

VirtualClock::SystemTime VirtualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_;
}

void VirtualClock::advance(std::chrono::nanoseconds by) {
  {
    std::lock_guard lock(mutex_);
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(by);
    system_ += std::chrono::duration_cast<SystemTime::duration>(by);
  }
  // Notified after the lock is released; both sleepers and wait_for_sleepers callers wake and
  // recheck their predicates.
  changed_.notify_all();
}

void VirtualClock::set_system_time(SystemTime time) {
  std::lock_guard lock(mutex_);
  // No notification here: sleepers wait only on steady time, which this does not change.
  system_ = time;
}

bool VirtualClock::sleep_until(SteadyTime deadline, std::chrono::milliseconds real_limit) {
  std::unique_lock lock(mutex_);
  ++sleepers_;
  // Wakes wait_for_sleepers callers as soon as this sleeper is counted.
  changed_.notify_all();
  const bool reached = changed_.wait_for(lock, real_limit, [&] { return steady_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
  return reached;
}

bool VirtualClock::sleep_for(std::chrono::nanoseconds duration, std::chrono::milliseconds real_limit) {
  return sleep_until(now() + std::chrono::duration_cast<SteadyTime::duration>(duration), real_limit);
}

std::size_t VirtualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool VirtualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_timeout, [&] { return sleepers_ >= count; });
}

std::function<VirtualClock::SteadyTime()> VirtualClock::steady_source() {
  // Captures this, so the returned function must not be called after the clock is destroyed.
  return [this] { return now(); };
}

std::function<VirtualClock::SystemTime()> VirtualClock::system_source() {
  return [this] { return system_now(); };
}

}  // namespace zelk::testing
