// Start-up time of `zelk --headless --stdio-bridge`: spawn to the
// `plugin-system-ready` event, with no plugins and with twenty trivial ones,
// beside a minimal Asio program printing the same line (the floor).
// Prints medians and ratios; a figure, never a pass mark.
//
//   startup_bench [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPlugins = 20;

// Milliseconds from spawn to the ready event; negative when it never came.
double one_start(const fs::path& program, const zelk::testing::TempXdgDirs& dirs) {
  zelk::testing::BridgeOptions options;
  options.executable = program;
  options.env = dirs.env();
  const auto start = Clock::now();
  auto process = zelk::testing::BridgeProcess::start(options);
  if (!process) {
    fmt::print(stderr, "start failed: {}\n", process.error());
    return -1;
  }
  const bool ready = (*process)->wait_event("plugin-system-ready", std::chrono::seconds(60)).has_value();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  (*process)->close_stdin();
  (void)(*process)->wait_exit(std::chrono::seconds(30));
  if (!ready) fmt::print(stderr, "no ready event:\n{}\n", (*process)->stderr_text());
  return ready ? ms : -1;
}

// The median of `runs` timed starts after one untimed start (which sets up the data folder).
double median_start(const fs::path& program, const zelk::testing::TempXdgDirs& dirs, int runs) {
  (void)one_start(program, dirs);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(one_start(program, dirs));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  auto empty = zelk::testing::TempXdgDirs::create();
  auto full = zelk::testing::TempXdgDirs::create();
  if (!empty || !full) {
    fmt::print(stderr, "temporary folders: {}\n", empty ? full.error() : empty.error());
    return 1;
  }
  for (int i = 0; i < kPlugins; ++i) {
    const auto dir = full->data_home() / "zelk" / "plugins" / fmt::format("bench-trivial-{:02}", i);
    fs::create_directories(dir);
    fs::copy_file(ZELK_TRIVIAL_PLUGIN, dir / "plugin.so", fs::copy_options::overwrite_existing);
  }

  const double floor = median_start(ZELK_FLOOR_PROGRAM, *empty, runs);
  const double none = median_start(ZELK_PROGRAM, *empty, runs);
  const double twenty = median_start(ZELK_PROGRAM, *full, runs);
  fmt::print("startup_bench (median of {} starts, ms)\n", runs);
  fmt::print("  floor (asio, one line)   {:9.2f}\n", floor);
  fmt::print("  zelk, no plugins         {:9.2f}\n", none);
  fmt::print("  zelk, {} plugins         {:9.2f}\n", kPlugins, twenty);
  fmt::print("  ratio no plugins / floor     {:6.2f}x\n", none / floor);
  fmt::print("  ratio {} plugins / no plugins {:6.2f}x\n", kPlugins, twenty / none);
  return floor < 0 || none < 0 || twenty < 0 ? 1 : 0;
}
