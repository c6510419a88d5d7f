#pragma once
// Whether the plugin system has finished starting.

#include <atomic>
#include <string_view>

namespace zelk::host {

// Registered false by set-up (shared state "ready"), set by the plugin-system
// start-up task. Any thread.
struct PluginSystemReady {
  std::atomic<bool> value{false};
};

// The name commands ask for it by.
inline constexpr std::string_view kPluginSystemReadyArg = "ready";

}  // namespace zelk::host
