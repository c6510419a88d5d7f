// Recorded sessions replayed through the replay tool's code path, each against
// its expected effect lines (<name>.jsonl in, <name>.expected out). The same
// files drive the WebAssembly comparison (zelk_playback_wasm_replay).

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "zelk/playback/replay.hpp"

namespace zelk::playback {
namespace {

// Reads the whole file in binary mode, so bytes pass unchanged. A missing file fails the test
// through EXPECT_TRUE but still returns an empty string. For the .expected file, the empty-list
// assertion below then stops the test.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// getline drops each newline and keeps a final unterminated line, so outputs compare line by line
// whether or not the text ends with a newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// exit_code is the value replay_stream must return. Only load_direct_and_rate expects 1, and its
// shows text mentions unreadable lines. The shows text is printed when a step differs.
struct Scenario {
  const char* name;
  const char* shows;
  int exit_code = 0;
};

const Scenario scenarios[] = {
    {"load_pending_start", "pending start held until the engine gets within 500 ms; stale and buffering ticks; progress; pause"},
    {"load_direct_and_rate", "direct load emits only the state; rate clamped; superseded and failed loads; unreadable lines", 1},
    {"frozen_playhead", "ready state 3 never counts as frozen; three equal ticks over 1200 ms start stall recovery"},
    {"failed_and_recovered", "fatal error; ticks near the failed position leave it; late settle within 5000 ms"},
    {"adopt_clock_and_stale_server_error", "stale epochs dropped; engine clock adopted; mode and capability notes"},
    {"fast_commit_snapped", "fast mode snaps 5500 to keyframe 4000, tolerant, epsilon 4000; held frame revealed on presenting; a load cancels a pending reveal"},
    {"hybrid_commit_exact", "hybrid commits 5500 exactly (epsilon 42); a landing outside it corrects the display"},
    {"settle_in_place", "a commit within 120 ms of the engine sends no seek"},
    {"ladder_rungs", "lag, re-prime, reload and give-up at 800, 2500, 6000, 12000 ms"},
    {"ladder_slow_source", "slow source moves the rungs to 20000, 60000, 300000; a failed settle waits for them"},
    {"ladder_acked_and_engine_error", "ack of another epoch ignored; quantization overrides the prediction; acked re-commit; engine error reloads"},
    {"tick_confirmation", "two advancing ticks in the window confirm; a buffering or stuck tick resets the count"},
    {"chained_commit", "release while committing only notes; the pending target chains after the settle; stale seek id"},
    {"preview_timeouts_fall_back", "timing sample sets the deadline; second timeout falls back to main-tolerant once; cancel returns"},
    {"preview_deadlines_and_throttle", "preview spacing and flush, notify throttle, deadlines 1000/2000/4000, idle auto-cancel"},
    {"direct_scrub_and_cancel", "direct delivery never notifies the server; old degradations ignored; a new scrub clears the override"},
    {"step_scrub", "virtual step scrub commits itself; a step during a virtual commit starts a new one; a press makes it real"},
};

// Lets gtest print a parameter by its name instead of as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class PlaybackScenario : public testing::TestWithParam<Scenario> {};

TEST_P(PlaybackScenario, ReplaysToItsExpectedEffects) {
  const Scenario& s = GetParam();
  // ZELK_PLAYBACK_SCENARIOS must be defined at compile time as the directory holding each name's
  // .jsonl and .expected pair.
  const std::string base = std::string(ZELK_PLAYBACK_SCENARIOS) + "/" + s.name;
  std::istringstream in(slurp(base + ".jsonl"));
  std::ostringstream out;
  EXPECT_EQ(replay_stream(in, out), s.exit_code);
  const auto got = lines_of(out.str());
  const auto want = lines_of(slurp(base + ".expected"));
  ASSERT_FALSE(want.empty());
  for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    ASSERT_EQ(i < got.size() ? got[i] : "<none>", i < want.size() ? want[i] : "<none>")
        << s.name << " step " << i + 1 << " (" << s.shows << ")";
  }
}

// Each scenario name becomes its test name, so the names have to stay valid gtest names made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, PlaybackScenario, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<Scenario>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zelk::playback
