/*
 * Tests the shared shuffle sequence and the replay line handling, and runs every .scenario file in
 * the ZELK_QUEUE_SCENARIOS directory through QueueReplay. Each = line is checked against the
 * output before it with a partial pattern match, and each file becomes its own parameterised test
 * case.
 */
#include "zelk/playback_queue/core.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelk/playback_queue/replay.hpp"

namespace zelk::playback_queue {
namespace {

TEST(ShuffledPermutation, TheSharedSequence) {
  using P = std::vector<std::uint64_t>;
  EXPECT_EQ(shuffled_permutation(2, 1), (P{1, 0}));
  EXPECT_EQ(shuffled_permutation(5, 1), (P{2, 4, 0, 3, 1}));
  // Seeds 0 and 1, and likewise 2 and 3, must give the same permutation of five items, while 4 and
  // 6 must differ.
  EXPECT_EQ(shuffled_permutation(5, 0), shuffled_permutation(5, 1));
  EXPECT_EQ(shuffled_permutation(5, 2), shuffled_permutation(5, 3));
  EXPECT_NE(shuffled_permutation(5, 4), shuffled_permutation(5, 6));
  EXPECT_EQ(shuffled_permutation(0, 7), P{});
  EXPECT_EQ(shuffled_permutation(1, 7), P{0});
  // The largest seed must still yield 1000 distinct numbers: sorted, they have to read 0 to 999.
  P big = shuffled_permutation(1000, 0xFFFFFFFFFFFFFFFFULL);
  std::sort(big.begin(), big.end());
  for (std::uint64_t i = 0; i < big.size(); ++i) ASSERT_EQ(big[i], i);
}

// ----- scenario files -----
//
// A scenario is fed to the replay code line by line, exactly as `queue-replay`
// reads it. A line `= PATTERN` checks the output of the line before it:
// objects match when every key of the pattern matches (other keys are not
// looked at), arrays when they have the same length and their elements match,
// everything else when equal. `= ERROR text` checks an error output exactly.

bool matches(const nlohmann::ordered_json& pattern, const nlohmann::ordered_json& actual, std::string& where) {
  // Recursive; on failure, where holds a path built as the recursion unwinds. For example, a wrong
  // id in the first element of entries gives entries.[0].value ... not ....
  if (pattern.is_object()) {
    if (!actual.is_object()) return false;
    for (const auto& [key, value] : pattern.items()) {
      if (!actual.contains(key)) {
        where = "missing key " + key;
        return false;
      }
      if (!matches(value, actual[key], where)) {
        where = key + "." + where;
        return false;
      }
    }
    return true;
  }
  if (pattern.is_array()) {
    // A non-array actual is reported with length 0.
    if (!actual.is_array() || actual.size() != pattern.size()) {
      where = "length " + std::to_string(actual.is_array() ? actual.size() : 0) + " not " +
              std::to_string(pattern.size());
      return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (!matches(pattern[i], actual[i], where)) {
        where = "[" + std::to_string(i) + "]." + where;
        return false;
      }
    }
    return true;
  }
  if (pattern != actual) {
    where = "value " + actual.dump() + " not " + pattern.dump();
    return false;
  }
  return true;
}

std::vector<std::string> scenario_files() {
  std::vector<std::string> out;
  // ZELK_QUEUE_SCENARIOS names the directory; only files ending in .scenario are taken, and
  // sorting gives a stable test order.
  for (const auto& f : std::filesystem::directory_iterator(ZELK_QUEUE_SCENARIOS)) {
    if (f.path().extension() == ".scenario") out.push_back(f.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Scenario : public ::testing::TestWithParam<std::string> {};

TEST_P(Scenario, EveryExpectationHolds) {
  std::ifstream in(std::filesystem::path(ZELK_QUEUE_SCENARIOS) / GetParam());
  ASSERT_TRUE(in);
  QueueReplay replay;
  std::string line;
  std::optional<std::string> last;
  int number = 0;
  int checks = 0;
  while (std::getline(in, line)) {
    ++number;
    // Only lines starting with = and a space are checks, and they are never fed; feed itself also
    // ignores any line starting with =.
    if (line.rfind("= ", 0) == 0) {
      ASSERT_TRUE(last) << "line " << number << ": an expectation with no output before it";
      ++checks;
      const std::string expected = line.substr(2);
      if (expected.rfind("ERROR ", 0) == 0) {
        // value falls back to an empty string, so an output without an error key fails against any
        // non-empty ERROR text.
        EXPECT_EQ(nlohmann::ordered_json::parse(*last).value("error", ""), expected.substr(6)) << "line " << number;
        continue;
      }
      std::string where;
      EXPECT_TRUE(matches(nlohmann::ordered_json::parse(expected), nlohmann::ordered_json::parse(*last), where))
          << "line " << number << ": " << where << "\n  output: " << *last;
      continue;
    }
    // last keeps the most recent output, so comments and blank lines may sit between an event and
    // its check, and several checks may test one output.
    if (auto out = replay.feed(line)) last = std::move(out);
  }
  EXPECT_GT(checks, 0) << "a scenario without expectations";
}

INSTANTIATE_TEST_SUITE_P(Files, Scenario, ::testing::ValuesIn(scenario_files()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           // A test name is the file name up to its first dot, with dashes turned
                           // into underscores, e.g. play-next.scenario becomes play_next.
                           std::string name = param.param.substr(0, param.param.find('.'));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(Replay, AnnotationsAndBlankLinesGiveNoOutput) {
  QueueReplay replay;
  EXPECT_FALSE(replay.feed(""));
  EXPECT_FALSE(replay.feed("  \r"));
  EXPECT_FALSE(replay.feed("# note"));
  EXPECT_FALSE(replay.feed("= []"));
  // The trailing \r is stripped; playNext on a fresh queue yields no effects, written as [].
  EXPECT_EQ(replay.feed("{\"type\":\"playNext\"}\r"), "[]");
  // Parse errors carry the reader's message, with its position, after the dispatch prefix.
  EXPECT_EQ(replay.feed("{\"type\""), R"({"error":"queue dispatch parse: EOF while parsing an object at line 1 column 7"})");
  EXPECT_EQ(replay.feed("restore {}"), R"({"error":"queue restore parse: missing field `entries`"})");
}

}  // namespace
}  // namespace zelk::playback_queue
