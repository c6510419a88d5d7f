/*
 * Thread-safe record of named JSON events for tests: producers call the sink or its callback, and
 * readers take copies or block until events appear. One mutex guards the list, and a condition
 * variable wakes waiters on each new event.
 */
#include "zelk/testing/recording_sink.hpp"

#include <algorithm>

namespace zelk::testing {

void RecordingEventSink::operator()(std::string_view name, const nlohmann::ordered_json& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(RecordedEvent{std::string(name), payload});
  }
  // Notifies after the lock is released, so woken waiters do not block on it.
  recorded_.notify_all();
}

std::function<void(std::string_view, const nlohmann::ordered_json&)> RecordingEventSink::callback() {
  // Captures this, so the sink must outlive every copy of the callback.
  return [this](std::string_view name, const nlohmann::ordered_json& payload) { (*this)(name, payload); };
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<nlohmann::ordered_json> RecordingEventSink::named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::ordered_json> out;
  for (const auto& event : events_)
    if (event.name == name) out.push_back(event.payload);
  return out;
}

// Returns the earliest event with this name, including ones recorded before the call; returns
// nullopt on timeout.
std::optional<nlohmann::ordered_json> RecordingEventSink::wait_for(std::string_view name,
                                                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::ordered_json> found;
  recorded_.wait_for(lock, timeout, [&] {
    auto it = std::find_if(events_.begin(), events_.end(), [&](const RecordedEvent& e) { return e.name == name; });
    if (it != events_.end()) found = it->payload;
    return found.has_value();
  });
  return found;
}

bool RecordingEventSink::wait_for_count(std::string_view name, std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts all matching events since the last clear, not just new ones.
  return recorded_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                  [&](const RecordedEvent& e) { return e.name == name; })) >= count;
  });
}

void RecordingEventSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace zelk::testing
