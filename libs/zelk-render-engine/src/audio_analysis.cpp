#include "zelk/render_engine/audio_analysis.hpp"

#include <mutex>

namespace zelk::render_engine {

SpectrumSnapshot SpectrumStore::read() const {
  for (;;) {
    const std::uint8_t which = selector_.load(std::memory_order_acquire) & 1u;
    const Slot& slot = slots_[which];
    std::shared_lock lock(slot.lock);
    // A reader that took the selector just before a flip may hold the slot being refilled: it
    // would read a record newer than the current one, and an older one on its next read.
    if ((selector_.load(std::memory_order_acquire) & 1u) == which) return slot.record;
  }
}

void SpectrumStore::publish(const SpectrumSnapshot& snapshot) {
  std::lock_guard producer(publish_);
  const std::uint8_t current = selector_.load(std::memory_order_acquire) & 1u;
  Slot& spare = slots_[current ^ 1u];
  {
    std::unique_lock lock(spare.lock);
    spare.record = snapshot;
  }
  selector_.store(current ^ 1u, std::memory_order_release);
}

}  // namespace zelk::render_engine
