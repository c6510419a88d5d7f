// The whole program through the stdio bridge: the environment after a run that died during
// native playback.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <sstream>
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using Json = nlohmann::ordered_json;
// File names in the zelk data directory; the marker holds the pid of a process in native playback.
constexpr const char* kMarker = "native-player-linux.active-session";
constexpr const char* kPolicy = "native-player-linux.decode-policy.json";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::unique_ptr<testing::BridgeProcess> start_zelk(const testing::TempXdgDirs& dirs) {
  testing::BridgeOptions options;
  options.executable = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelk";
  options.env = dirs.env();
  auto started = testing::BridgeProcess::start(options);
  EXPECT_TRUE(started) << started.error();
  return started ? std::move(*started) : nullptr;
}

// Reads the flag from get_app_environment; an absent flag counts as true, and a reply without "ok"
// gives nullopt, which equals neither true nor false.
std::optional<bool> native_playback(testing::BridgeProcess& zelk) {
  auto reply = zelk.request("get_app_environment");
  EXPECT_TRUE(reply) << reply.error();
  if (!reply || !reply->contains("ok")) return std::nullopt;
  return (*reply)["ok"].value("nativePlaybackEnabled", true);
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // Overwrites any earlier content of the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(EnvironmentBridge, AMarkerLeftByAnotherProcessTurnsNativePlaybackOffOnce) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs) << dirs.error();
  const auto data = dirs->data_home() / "zelk";
  // What a run that died during playback leaves (pid 1 is never this program).
  write_file(data / kMarker, "1");
  // The crash record names the adapter that the policy file then counts as failed once.
  write_file(data / "native-player-linux.last-crash.json",
             R"({"pid":1,"urlKind":"progressive","startedAtUnixMs":1700000000000,"adapterDescription":"Bridge GPU",)"
             R"("decodeTier":"hardware"})");
  auto zelk = start_zelk(*dirs);
  ASSERT_TRUE(zelk);

  // The first query consumes the marker: playback is off, the marker is deleted, the adapter
  // failure is recorded in the policy and a forensic copy is kept under a "crash-" prefixed name.
  EXPECT_EQ(native_playback(*zelk), false);
  EXPECT_FALSE(std::filesystem::exists(data / kMarker));
  EXPECT_EQ(read_file(data / kPolicy), "{\n  \"adapterFails\": {\n    \"Bridge GPU\": 1\n  },\n  \"softwareOnly\": []\n}");
  bool forensic = false;
  // Any file with the crash prefix counts, since the rest of the name is not fixed here.
  for (const auto& entry : std::filesystem::directory_iterator(data))
    forensic = forensic || entry.path().filename().string().starts_with("native-player-linux.crash-");
  EXPECT_TRUE(forensic);
  EXPECT_EQ(native_playback(*zelk), true) << "the marker counts once";

  // This run's own live session: its marker is no crash and stays.
  write_file(data / kMarker, std::to_string(zelk->pid()));
  // A marker holding the live pid is not treated as a crash: playback stays on and the marker is
  // kept.
  EXPECT_EQ(native_playback(*zelk), true);
  EXPECT_TRUE(std::filesystem::exists(data / kMarker));
  // The policy is unchanged, so the adapter's count stays at 1.
  EXPECT_EQ(read_file(data / kPolicy), "{\n  \"adapterFails\": {\n    \"Bridge GPU\": 1\n  },\n  \"softwareOnly\": []\n}");

  zelk->close_stdin();
  // End of input ends the run with code zero.
  auto code = zelk->wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace zelk::host
