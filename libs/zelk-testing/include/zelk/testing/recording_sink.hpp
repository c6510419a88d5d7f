#pragma once
// Records events as an event emitter would send them to the interface, so a
// test can assert on what was emitted and wait for an event from another thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::testing {

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

// Every member may be called from any thread.
class RecordingEventSink {
 public:
  void operator()(std::string_view name, const nlohmann::ordered_json& payload);
  // A callable that records into this sink; the sink must outlive it.
  std::function<void(std::string_view, const nlohmann::ordered_json&)> callback();

  std::vector<RecordedEvent> events() const;
  // Payloads of the events called `name`, in order.
  std::vector<nlohmann::ordered_json> named(std::string_view name) const;
  // Payload of the first event called `name` (already recorded or arriving); none on time-out.
  std::optional<nlohmann::ordered_json> wait_for(std::string_view name, std::chrono::milliseconds timeout) const;
  // Blocks until `count` events called `name` were recorded; false on time-out.
  bool wait_for_count(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<RecordedEvent> events_;  // guarded by mutex_
};

}  // namespace zelk::testing
