#pragma once
// An interface sink for tests: records what reaches the interface and can be told to fail.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/shell/events.hpp"

namespace zelk::shell {

// Every entry is safe from any thread.
class RecordingInterfaceSink : public InterfaceSink {
 public:
  std::expected<void, std::string> deliver(const Event& event) override;

  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  // Waits until at least `count` events named `name` were recorded.
  bool wait_for(std::string_view name, std::chrono::milliseconds timeout, std::size_t count = 1) const;
  // While set, deliveries fail with `text` and record nothing.
  void fail_with(std::optional<std::string> text);

 private:
  mutable std::mutex mutex_;  // guards everything below; no other lock is taken while held
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::optional<std::string> failure_;
};

}  // namespace zelk::shell
