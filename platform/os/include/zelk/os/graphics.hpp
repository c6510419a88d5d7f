#pragma once

// Graphics adapters as the management command line lists them:
//   wmic path win32_VideoController get Name,AdapterRAM,DriverVersion /format:list
// Linux has no "wmic", so the query normally finds nothing and answers an
// empty list; a "wmic" on PATH (a test's fake) is run and its output parsed.
//
// The query blocks its thread for up to its time limit: call it off the
// event loop. Any thread; nothing is cached.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::os {

struct GraphicsAdapter {
  std::string name;
  std::optional<std::string> driver_version;
  std::optional<double> memory_bytes;  // the AdapterRAM line; none when missing or not a number
};

// Blocks of "Key=value" lines separated by empty lines; a block yields an
// adapter only when it has a Name line, and the fields of a block without one
// carry over to the next. The last block needs no empty line after it.
[[nodiscard]] std::vector<GraphicsAdapter> parse_wmic_video_controllers(std::string_view text);

struct GraphicsAdapterQuery {
  // A bare name is looked up on PATH.
  std::string program = "wmic";
  std::chrono::milliseconds time_limit = std::chrono::seconds(2);
};

// Runs the query and parses its standard output (invalid UTF-8 replaced).
// Empty when the program is missing, fails to start, runs past its limit
// (it is killed) or exits with a code other than 0.
[[nodiscard]] std::vector<GraphicsAdapter> query_graphics_adapters(const GraphicsAdapterQuery& query = {});

}  // namespace zelk::os
