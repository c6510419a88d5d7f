#pragma once
// The ring of the most recent events fed to a playback core, each with the time
// it was fed, dumped for diagnostics and replays. Owned by its core; not
// thread-safe on its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zelk/playback/records.hpp"

namespace zelk::playback {

struct RecordedEvent {
  std::uint64_t at = 0;
  Event event;
};

class TraceRing {
 public:
  static constexpr std::size_t capacity = 512;

  // Appends; when full the oldest entry goes and `dropped` counts it.
  void record(std::uint64_t at, const Event& event);
  // {"dropped":N,"events":[{"at":T,"event":{...}},...]}, compact, oldest first.
  [[nodiscard]] std::string dump_json() const;

  [[nodiscard]] const std::vector<RecordedEvent>& events() const { return events_; }
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }

 private:
  std::vector<RecordedEvent> events_;  // oldest first, at most `capacity`
  std::uint64_t dropped_ = 0;
};

}  // namespace zelk::playback
