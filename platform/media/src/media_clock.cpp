#include "zelk/media/media_clock.hpp"

#include <algorithm>

namespace zelk::media {

ManualMediaClock::time_point ManualMediaClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualMediaClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                  time_point deadline) {
  {
    std::lock_guard own(mutex_);
    if (now_ >= deadline) return;
    waiters_.push_back({lock.mutex(), &cv});
    waiters_changed_.notify_all();
  }
  // The caller's lock is held from registration to the wait, and `advance` takes it before
  // notifying, so an advance in between cannot be missed.
  cv.wait(lock);
  std::lock_guard own(mutex_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.cv == &cv; });
  if (it != waiters_.end()) waiters_.erase(it);
}

void ManualMediaClock::advance(std::chrono::nanoseconds by) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard own(mutex_);
    now_ += std::chrono::duration_cast<time_point::duration>(by);
    // Everyone is woken and must register again, so wait_for_waiters sees only real sleepers.
    waiters.swap(waiters_);
  }
  for (const auto& w : waiters) {
    { std::lock_guard theirs(*w.mutex); }
    w.cv->notify_all();
  }
}

bool ManualMediaClock::wait_for_waiters(std::size_t count, std::chrono::milliseconds real_timeout) {
  std::unique_lock own(mutex_);
  return waiters_changed_.wait_for(own, real_timeout, [&] { return waiters_.size() >= count; });
}

}  // namespace zelk::media
