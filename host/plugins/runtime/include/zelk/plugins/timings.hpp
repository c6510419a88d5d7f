#pragma once
// The time limits of plugin invocation and unloading. The defaults are the
// product's values; tests shorten them. Plain value; any thread.

#include <chrono>

namespace zelk::plugins {

struct Timings {
  // An asynchronous command not marked long-running is awaited this long.
  std::chrono::milliseconds invoke_limit{30'000};
  // An unload waits this long for running commands before it parks the library.
  std::chrono::milliseconds drain_limit{10'000};
  // How often the drain looks at the in-flight counter.
  std::chrono::milliseconds drain_poll{10};
};

}  // namespace zelk::plugins
