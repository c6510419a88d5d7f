/*
 * Keeps a bounded log of timestamped events, dropping the oldest once full and counting the drops,
 * and writes it as one JSON object holding the drop count and the events in order.
 */
#include "zelk/playback/trace.hpp"

#include "zelk/core/json/writer.hpp"

namespace zelk::playback {

void TraceRing::record(std::uint64_t at, const Event& event) {
  if (events_.size() >= capacity) {
    events_.erase(events_.begin());
    ++dropped_;
  }
  events_.push_back(RecordedEvent{at, event});
}

std::string TraceRing::dump_json() const {
  std::string out = "{\"dropped\":" + std::to_string(dropped_) + ",\"events\":[";
  bool first = true;
  for (const RecordedEvent& e : events_) {
    if (!first) out += ',';
    first = false;
    out += "{\"at\":" + std::to_string(e.at) + ",\"event\":";
    core::json::append_compact(out, to_json(e.event));
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace zelk::playback
