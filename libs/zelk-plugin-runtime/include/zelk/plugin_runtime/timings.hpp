#pragma once
// The time limits of plugin invocation and unloading. The defaults are the
// product's values; tests shorten them. Plain value; any thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::plugin_runtime {

struct Timings {
  // An asynchronous command not marked long-running is awaited this long.
  std::chrono::milliseconds invoke_limit{30'000};
  // An unload waits this long for running commands before it parks the library.
  std::chrono::milliseconds drain_limit{10'000};
  // How often the drain looks at the in-flight counter.
  std::chrono::milliseconds drain_poll{10};
  // An update waits this long for the interface to acknowledge the new plugin surface.
  std::chrono::milliseconds surface_wait{15'000};
};

// Test runs of the whole program shorten the limits through the environment:
// ZELK_PLUGIN_INVOKE_LIMIT_MS, ZELK_PLUGIN_DRAIN_LIMIT_MS,
// ZELK_PLUGIN_DRAIN_POLL_MS and ZELK_PLUGIN_SURFACE_WAIT_MS, each a whole number of milliseconds above 0. An
// absent or unreadable value keeps the default. `lookup` defaults to the
// process environment.
using TimingsEnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
[[nodiscard]] Timings timings_from_environment(const TimingsEnvLookup& lookup = {});

}  // namespace zelk::plugin_runtime
