#pragma once
// Replaying recorded steps through a fresh core: the `playback-replay` tool and
// the scenario tests share this code path.
//
// Input: one JSON object a line, {"now":N,"event":{...}} (the event in its JSON
// form); blank lines are skipped. Output: one line per step, the compact JSON
// array of that step's effects. A line that does not read is answered
// {"error":TEXT} with the reader's text and the replay goes on with the next.
//
// Built natively and with emscripten; no threads, no clock.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "zelk/playback/core.hpp"

namespace zelk::playback {

struct ReplayLine {
  std::string text;  // the output line, without its line break
  bool ok = true;    // false: the input did not read
};

[[nodiscard]] ReplayLine replay_line(PlaybackCore& core, std::string_view line);

// The whole stream with the native host's tuning; 0 when every line read, 1 otherwise.
int replay_stream(std::istream& in, std::ostream& out);

}  // namespace zelk::playback
