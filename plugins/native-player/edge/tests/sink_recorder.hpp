#pragma once
// The process-wide event sink can be filled once, so every test of this program shares one
// installed callable that hands each event to the recorder of the running test.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/native_player_edge/engine_events.hpp"

namespace zelk::native_player_edge::testing {

struct SentEvent {
  std::string name;
  std::string payload;  // the text exactly as the sink got it
  friend bool operator==(const SentEvent&, const SentEvent&) = default;
};

// Records what reaches the process-wide sink while it lives. One at a time.
class SinkRecorder {
 public:
  SinkRecorder() {
    static const bool installed = event_sink().install([](std::string_view name, std::string_view payload) {
      std::lock_guard lock(current_mutex());
      if (SinkRecorder* r = current()) r->record(name, payload);
    });
    (void)installed;
    std::lock_guard lock(current_mutex());
    current() = this;
  }
  ~SinkRecorder() {
    std::lock_guard lock(current_mutex());
    current() = nullptr;
  }
  SinkRecorder(const SinkRecorder&) = delete;
  SinkRecorder& operator=(const SinkRecorder&) = delete;

  std::vector<SentEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  // True once `count` events called `name` arrived.
  bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const auto& e : events_) n += e.name == name ? 1 : 0;
      return n >= count;
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  static std::mutex& current_mutex() {
    static std::mutex m;
    return m;
  }
  static SinkRecorder*& current() {
    static SinkRecorder* r = nullptr;
    return r;
  }
  void record(std::string_view name, std::string_view payload) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), std::string(payload)});
    }
    arrived_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<SentEvent> events_;  // guarded by mutex_
};

}  // namespace zelk::native_player_edge::testing
