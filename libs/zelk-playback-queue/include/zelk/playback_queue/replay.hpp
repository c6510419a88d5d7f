#pragma once
// The line protocol of the `queue-replay` tool, kept here so tests drive the
// same code the tool runs.
//
// One input line gives one output line:
//   - a queue event (JSON text)      -> the step's effects as a compact array,
//                                       or {"error":"queue dispatch parse: ..."}
//   - `restore <snapshot JSON>`      -> null, or {"error":"queue restore parse: ..."}
//   - `snapshot`                     -> the current snapshot
// Blank lines and annotation lines (starting with `#` or `=`) give no output,
// so a scenario file with its expectations can be fed to the tool whole.
//
// Pure; one owner; built natively and with em++.

#include <optional>
#include <string>
#include <string_view>

#include "zelk/playback_queue/core.hpp"

namespace zelk::playback_queue {

class QueueReplay {
 public:
  // The output line for `line` (without its line break), or none.
  [[nodiscard]] std::optional<std::string> feed(std::string_view line);
  [[nodiscard]] const QueueCore& core() const { return core_; }

 private:
  QueueCore core_;
};

}  // namespace zelk::playback_queue
