#pragma once
// The latest audio analysis, shared by the render engine's AudioViz frames and the player's
// spectrum command.
//
// The record sits in two slots, each behind its own reader-writer lock, and a one-byte selector
// names the slot readers use. A reader picks a slot once and copies that slot's whole record
// under its read lock, so it never sees half a record and readers never block each other. A
// producer writes the slot readers do not use, then flips the selector.
//
// Every member may be called from any thread. One store serves a process; whoever builds the
// engines owns it and hands it out.

#include <array>
#include <atomic>
#include <cstdint>
#include <shared_mutex>

namespace zelk::render_engine {

// Fields in the order of the record's JSON form. Levels, hits and presences are meant in 0..1;
// the clocks (time, curvedTime, beatTime) grow, beatTime by more than 0.5 at a new beat.
struct SpectrumSnapshot {
  std::array<float, 64> bins{};  // lowest band first
  float rms = 0, bass = 0, mid = 0, high = 0;
  float bass_level = 0, mid_level = 0, mid_high_level = 0, high_level = 0;
  float bass_hits = 0, mid_hits = 0, mid_high_hits = 0, high_hits = 0;
  float bass_presence = 0, mid_presence = 0, mid_high_presence = 0, high_presence = 0;
  float bass_time = 0, mid_time = 0, mid_high_time = 0, high_time = 0;
  float presence = 0, time = 0, curved_time = 0, fade_in_out = 0, level = 0, on_beat = 0, beat_time = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const SpectrumSnapshot&, const SpectrumSnapshot&) = default;
};

class SpectrumStore {
 public:
  // A copy of the current record; the all-zero record until something publishes. May wait for a
  // writer of the selected slot, never for anything else.
  [[nodiscard]] SpectrumSnapshot read() const;
  // Makes `snapshot` the current record for every later read.
  void publish(const SpectrumSnapshot& snapshot);

 private:
  struct Slot {
    mutable std::shared_mutex lock;
    SpectrumSnapshot record{};  // guarded by lock
  };
  std::array<Slot, 2> slots_{};
  std::atomic<std::uint8_t> selector_{0};  // bit 0: the slot readers use
  std::mutex publish_;                     // one producer at a time
};

}  // namespace zelk::render_engine
