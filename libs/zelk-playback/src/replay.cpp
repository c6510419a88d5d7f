/*
 * Replays recorded JSON lines, each holding "now" and an "event", through one PlaybackCore. For
 * each line it writes either that call's effect array or an {"error":...} object.
 */
#include "zelk/playback/replay.hpp"

#include <istream>
#include <ostream>

#include "zelk/core/json/writer.hpp"

namespace zelk::playback {

namespace {

struct Step {
  std::uint64_t now = 0;
  Event event;
};

const core::json::Reader<Step>& step_reader() {
  static const auto reader = core::json::RecordSpec<Step>("Step")
                                 .field("now", &Step::now)
                                 .field("event", &Step::event, zelk_json_reader(std::type_identity<Event>{}))
                                 .build();
  return reader;
}

}  // namespace

ReplayLine replay_line(PlaybackCore& core, std::string_view line) {
  auto step = core::json::read_text<Step>(line, step_reader());
  // A line that fails to read reaches no core call, so it leaves core state unchanged.
  if (!step) {
    std::string out = "{\"error\":";
    core::json::append_string(out, step.error());
    out += '}';
    return {std::move(out), false};
  }
  return {effects_json(core.handle(step->event, step->now)), true};
}

int replay_stream(std::istream& in, std::ostream& out) {
  PlaybackCore core{PlaybackTuning{}};
  bool all_ok = true;
  std::string line;
  while (std::getline(in, line)) {
    // Lines of only spaces, tabs or carriage returns are skipped and print nothing.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    ReplayLine r = replay_line(core, line);
    all_ok = all_ok && r.ok;
    out << r.text << '\n';
  }
  out.flush();
  // Reading continues past bad lines; any one of them makes the result 1.
  return all_ok ? 0 : 1;
}

}  // namespace zelk::playback
