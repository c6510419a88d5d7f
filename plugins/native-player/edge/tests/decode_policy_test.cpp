/*
 * Tests the decode policy: which engine error names count as fatal, the policy file's text form,
 * and demote_adapter, which counts crashes per adapter description in a policy file in the data
 * directory and lists an adapter as software-only once its count reaches 2.
 * decode_tier_for_adapter reads the same file and answers hardware or software. Saves never write
 * through the existing file, a damaged file reads as an empty policy, and a leftover .tmp file is
 * ignored.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "captured_log.hpp"
#include "zelk/native_player_edge/decode_policy.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::native_player_edge {
namespace {

// Only the exact names for no error and aborted are benign; a trailing space, lower case, an extra
// letter, the empty string and any other name are fatal.
TEST(IsFatalEngineError, OnlyTheTwoBenignNamesWholeAreBenign) {
  EXPECT_FALSE(is_fatal_engine_error("MF_MEDIA_ENGINE_ERR_NOERROR"));
  EXPECT_FALSE(is_fatal_engine_error("MF_MEDIA_ENGINE_ERR_ABORTED"));
  for (const char* name : {"MF_MEDIA_ENGINE_ERR_DECODE", "MF_MEDIA_ENGINE_ERR_ABORTED ", "mf_media_engine_err_noerror",
                           "MF_MEDIA_ENGINE_ERR_NOERRORS", "", "GPU_DEVICE_LOST"})
    EXPECT_TRUE(is_fatal_engine_error(name)) << name;
}


std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(PolicyFile, PrettyTextAndStrictReading) {
  EXPECT_EQ(write_policy_file({}), "{\n  \"adapterFails\": {},\n  \"softwareOnly\": []\n}");
  // The software list keeps its given order, B before A, and the writer indents two spaces per
  // level.
  const PolicyFile policy{{{"A", 1}, {"B", 4294967295u}}, {"B", "A"}};
  EXPECT_EQ(write_policy_file(policy),
            "{\n  \"adapterFails\": {\n    \"A\": 1,\n    \"B\": 4294967295\n  },\n  \"softwareOnly\": [\n"
            "    \"B\",\n    \"A\"\n  ]\n}");
  EXPECT_EQ(read_policy_file(write_policy_file(policy)), policy);
  // The reader also takes a two-element array, skips unknown keys and defaults missing fields to
  // empty; it refuses duplicate keys, negative counts, counts above 4294967295, text that is not
  // JSON and trailing text.
  EXPECT_EQ(read_policy_file(R"([{"A":2},["A"]])"), (PolicyFile{{{"A", 2}}, {"A"}}));
  EXPECT_EQ(read_policy_file(R"({"other":1,"softwareOnly":["x"]})"), (PolicyFile{{}, {"x"}}));
  for (const char* refused : {R"({"softwareOnly":[],"softwareOnly":[]})", R"({"adapterFails":{"A":-1}})",
                              R"({"adapterFails":{"A":4294967296}})", "not json", R"({} {})"})
    EXPECT_FALSE(read_policy_file(refused)) << refused;
}

TEST(DecodePolicy, TwoDetectedCrashesMoveAnAdapterToSoftware) {
  auto temp = testing::TempDir::create();
  ASSERT_TRUE(temp) << temp.error();
  const auto dir = temp->path() / "data";
  const auto file = dir / kDecodePolicyFile;
  test::CapturedLog log;

  // No description: nothing is read or written.
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // A missing or empty description yields hardware without touching the disk.
    EXPECT_EQ(demote_adapter(dir, none), "hardware");
    EXPECT_EQ(decode_tier_for_adapter(dir, none), "hardware");
  }
  EXPECT_FALSE(std::filesystem::exists(dir));

  // The first demotion creates the directory and file with a count of 1; below the threshold the
  // tier stays hardware.
  EXPECT_EQ(demote_adapter(dir, "GPU"), "hardware");
  EXPECT_EQ(read_file(file), "{\n  \"adapterFails\": {\n    \"GPU\": 1\n  },\n  \"softwareOnly\": []\n}");
  EXPECT_EQ(demote_adapter(dir, "gpu"), "hardware") << "descriptions differing in case are separate";
  EXPECT_TRUE(log.lines().empty());
  // The second crash for GPU reaches 2, adds it to the software list and logs the only warning.
  EXPECT_EQ(demote_adapter(dir, "GPU"), "software");
  EXPECT_EQ(load_decode_policy(dir), (PolicyFile{{{"GPU", 2}, {"gpu", 1}}, {"GPU"}}));
  EXPECT_EQ(decode_tier_for_adapter(dir, "GPU"), "software");
  EXPECT_EQ(decode_tier_for_adapter(dir, "gpu"), "hardware");
  EXPECT_EQ(log.lines(), (std::vector<std::pair<core::LogLevel, std::string>>{
                             {core::LogLevel::warn,
                              "[native-player] linux adapter 'GPU' hit 2 dirty crashes — marking software-prefer tier "
                              "(MF software path not yet wired; see decode_policy docs)"}}));

  // Once listed, a demotion neither counts nor writes.
  const auto written = read_file(file);
  // The write time is compared too, so a rewrite with identical text would still be caught.
  const auto stamp = std::filesystem::last_write_time(file);
  EXPECT_EQ(demote_adapter(dir, "GPU"), "software");
  EXPECT_EQ(read_file(file), written);
  EXPECT_EQ(std::filesystem::last_write_time(file), stamp);
}

TEST(DecodePolicy, HandEditedAndDamagedFiles) {
  auto temp = testing::TempDir::create();
  ASSERT_TRUE(temp) << temp.error();
  const auto& dir = temp->path();
  const auto file = dir / kDecodePolicyFile;
  test::CapturedLog log;

  // Listed without a count: software, file untouched.
  write_file(file, R"({"softwareOnly":["GPU"]})");
  // Being listed alone makes an adapter software, and a demotion then leaves the file exactly as
  // written.
  EXPECT_EQ(decode_tier_for_adapter(dir, "GPU"), "software");
  EXPECT_EQ(demote_adapter(dir, "GPU"), "software");
  EXPECT_EQ(read_file(file), R"({"softwareOnly":["GPU"]})");

  // A count past the threshold but not listed: counted on, listed, the warning names the threshold.
  write_file(file, R"({"adapterFails":{"GPU":5}})");
  // 5 becomes 6 and the adapter is listed; the warning still names the threshold of 2, not the
  // count.
  EXPECT_EQ(demote_adapter(dir, "GPU"), "software");
  EXPECT_EQ(load_decode_policy(dir), (PolicyFile{{{"GPU", 6}}, {"GPU"}}));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].second.find("hit 2 dirty crashes"), std::string::npos);

  // Saturates instead of wrapping.
  write_file(file, R"({"adapterFails":{"GPU":4294967295}, "softwareOnly":[]})");
  std::filesystem::remove(dir / (std::string(kDecodePolicyFile) + ".bak"));
  EXPECT_EQ(demote_adapter(dir, "GPU"), "software");
  EXPECT_EQ(load_decode_policy(dir).adapter_fails.at("GPU"), 4294967295u);

  // Not JSON and no earlier version: the empty policy, replaced by the next demotion.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove(entry.path());
  write_file(file, "garbage");
  // Unparseable text reads as the empty policy, giving hardware.
  EXPECT_EQ(decode_tier_for_adapter(dir, "GPU"), "hardware");
  EXPECT_EQ(demote_adapter(dir, "Other"), "hardware");
  EXPECT_EQ(load_decode_policy(dir), (PolicyFile{{{"Other", 1}}, {}}));
}

TEST(DecodePolicy, ASaveNeverRewritesThePolicyInPlace) {
  auto temp = testing::TempDir::create();
  ASSERT_TRUE(temp) << temp.error();
  const auto& dir = temp->path();
  const auto file = dir / kDecodePolicyFile;
  EXPECT_EQ(demote_adapter(dir, "GPU"), "hardware");
  const auto first = read_file(file);
  // A second name for the file as it is now: a write in place would change it too.
  std::filesystem::create_hard_link(file, dir / "held");
  // This save writes a new file and replaces the directory entry, so the hard link keeps the first
  // text whole.
  EXPECT_EQ(demote_adapter(dir, "GPU"), "software");
  EXPECT_EQ(read_file(dir / "held"), first) << "a crash during the save would have found the earlier policy whole";
  EXPECT_EQ(decode_tier_for_adapter(dir, "GPU"), "software");

  // What a save cut off half way leaves beside the document is never trusted.
  write_file(dir / (std::string(kDecodePolicyFile) + ".tmp"), "{\n  \"adapterFails\": {\n    \"GP");
  // The partial .tmp file is ignored and the saved policy is read.
  EXPECT_EQ(load_decode_policy(dir), (PolicyFile{{{"GPU", 2}}, {"GPU"}}));
}

}  // namespace
}  // namespace zelk::native_player_edge
