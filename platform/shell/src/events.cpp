/*
 * Checks event names against a fixed character set, and implements a sink that records every
 * delivered event under a mutex. Waiters are woken through a condition variable after each
 * delivery. A failure text set with fail_with makes later deliveries return that text without
 * recording anything.
 */
#include "zelk/shell/events.hpp"

#include <algorithm>

#include "zelk/shell/recording_interface_sink.hpp"

namespace zelk::shell {

std::expected<void, std::string> validate_event_name(std::string_view name) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  };
  // An empty name passes, since all_of over no characters is true.
  if (!std::all_of(name.begin(), name.end(), allowed))
    return std::unexpected(std::string("only alphanumeric, '-', '/', ':', '_' permitted for event names"));
  return {};
}

std::expected<void, std::string> RecordingInterfaceSink::deliver(const Event& event) {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    events_.push_back(event);
  }
  // Notifying after the lock is released lets woken waiters take it at once.
  changed_.notify_all();
  return {};
}

std::vector<Event> RecordingInterfaceSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> RecordingInterfaceSink::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

// Counts every recorded event with this name, including those from before the call. It returns
// false if the count is still below `count` when the timeout ends.
bool RecordingInterfaceSink::wait_for(std::string_view name, std::chrono::milliseconds timeout,
                                      std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                  [&](const Event& e) { return e.name == name; })) >= count;
  });
}

// Passing nullopt clears the failure, and deliveries are recorded again.
void RecordingInterfaceSink::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

}  // namespace zelk::shell
