#pragma once
// Events sent to the interface and heard by the host.
//
// An event is a name and a JSON payload, optionally aimed at one window. The app hands every
// emitted event to its host listeners (on the emitting thread) and then to each interface sink:
// the stdio bridge, a web view, or a test recorder. Sinks must be safe to call from any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelk::shell {

struct Event {
  std::string name{};
  nlohmann::ordered_json payload{};     // null when the sender gave none
  std::optional<std::string> target{};  // window label for emit_to; none for a broadcast
};

using ListenerId = std::uint64_t;
using SinkId = std::uint64_t;

// Host-side listener; runs on the thread that emitted, must not block for long.
using EventHandler = std::function<void(const Event&)>;

// Where events leave the process (or the test). `deliver` is called from any thread, possibly
// concurrently; its error text is what `emit` reports.
class InterfaceSink {
 public:
  virtual ~InterfaceSink() = default;
  virtual std::expected<void, std::string> deliver(const Event& event) = 0;
};

// Accepts names made only of alphanumerics, '-', '/', ':' and '_'.
[[nodiscard]] std::expected<void, std::string> validate_event_name(std::string_view name);

}  // namespace zelk::shell
