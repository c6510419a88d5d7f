/*
 * Starts the real zelk executable that sits beside the test binary, with temporary XDG
 * directories, and drives its playback-queue plugin over the bridge process's request and event
 * channel. The test dispatches a startFrom event, reads the snapshot and checks a table of refused
 * requests. It then restores a snapshot and changes the repeat mode, and closes stdin so the
 * program exits. Last, it checks the queue file saved under the data home. The steps depend on
 * their order, since the final dispatch is counted on top of the restored revision.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Builds one queue entry whose other fields derive from `id`. For example, entry("a") has mediaId
// "m-a" and card title "a".
ordered_json entry(const std::string& id) {
  return {{"id", id}, {"item", {{"kind", "track"}, {"mediaId", "m-" + id}}}, {"card", {{"title", id}}},
          {"origin", "context"}};
}

// Reads the whole file as bytes. A missing file yields an empty string, which the later JSON parse
// rejects by throwing.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Through the real program, as the interface reaches the queue.
TEST(PlaybackQueueBridge, CommandsDriveTheQueueAndTheLastChangeIsSavedAtExit) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs);
  testing::BridgeOptions options;
  // Reading /proc/self/exe ties this lookup to Linux.
  options.executable = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelk";
  options.env = dirs->env();
  auto started = testing::BridgeProcess::start(options);
  ASSERT_TRUE(started) << started.error();
  auto& zelk = **started;
  // No request is sent until the plugin system reports ready; on timeout, the program's stderr is
  // printed.
  ASSERT_TRUE(zelk.wait_event("plugin-system-ready", 30s)) << zelk.stderr_text();

  const ordered_json start = {{"type", "startFrom"}, {"context", nullptr}, {"entries", {entry("a"), entry("b")}}};
  auto reply = zelk.request("plugin:playback-queue|queue_dispatch", {{"event", start}});
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->contains("ok")) << reply->dump();
  const ordered_json& effects = (*reply)["ok"];
  ASSERT_TRUE(effects.is_array());
  // Only the first, second and fourth effects are checked by type; the third is left
  // unconstrained.
  ASSERT_GE(effects.size(), 4U);
  EXPECT_EQ(effects[0]["type"], "emitSnapshot");
  EXPECT_EQ(effects[1]["type"], "cursorMoved");
  EXPECT_EQ(effects[3]["type"], "loadItem");
  auto loaded = zelk.wait_event("plugin:playback-queue:load-item", 10s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["entry"]["id"], "a");

  auto snapshot = zelk.request("plugin:playback-queue|queue_snapshot");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["ok"]["cursor"], 0) << snapshot->dump();
  EXPECT_EQ((*snapshot)["ok"]["revision"], 2);

  // Each refusal must come back as a reply carrying an exact "err" string. A reply without "err"
  // compares null against the string and fails.
  const struct {
    const char* what;
    std::string cmd;
    ordered_json args;
    std::string error;
  } refusals[] = {
      {"no event", "plugin:playback-queue|queue_dispatch", ordered_json::object(),
       "invalid args `event` for command `queue_dispatch`: command queue_dispatch missing required key event"},
      {"an unreadable event", "plugin:playback-queue|queue_dispatch", {{"event", {{"type", "move"}, {"to", 1}}}},
       "invalid args `event` for command `queue_dispatch`: missing field `from`"},
      {"no snapshot", "plugin:playback-queue|queue_restore", ordered_json::object(),
       "invalid args `snapshot` for command `queue_restore`: command queue_restore missing required key snapshot"},
      // The permission gate knows no such command, so it refuses before any look-up.
      {"a name with a trailing blank", "plugin:playback-queue|queue_snapshot ", ordered_json::object(),
       "Command plugin:playback-queue|queue_snapshot  not allowed by ACL"},
  };
  for (const auto& r : refusals) {
    auto refused = zelk.request(r.cmd, r.args);
    ASSERT_TRUE(refused) << r.what;
    EXPECT_EQ(refused->value("err", ordered_json()), r.error) << r.what << ": " << refused->dump();
  }

  // Cursor 2 points at entry "z", and revision 30 is the base the saved file is checked against.
  const ordered_json restored = {{"entries", {entry("x"), entry("y"), entry("z")}}, {"userQueue", ordered_json::array()},
                                 {"cursor", 2}, {"order", {{"type", "linear"}}}, {"repeat", "off"}, {"revision", 30}};
  auto restore = zelk.request("plugin:playback-queue|queue_restore", {{"snapshot", restored}});
  ASSERT_TRUE(restore);
  // The request id varies, so it is spliced in from the reply itself. ordered_json keeps key
  // order, so the dump also requires "id" to come before "ok".
  EXPECT_EQ(restore->dump(), R"({"id":)" + (*restore)["id"].dump() + R"(,"ok":null})");

  // Inside the write window of the restore: only the exit's flush can save it.
  auto last = zelk.request("plugin:playback-queue|queue_dispatch",
                           {{"event", {{"type", "setRepeat"}, {"repeat", "all"}}}});
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->contains("ok")) << last->dump();

  // Closing stdin is what makes the program exit, and with it the exit-time save.
  zelk.close_stdin();
  auto code = zelk.wait_exit(10s);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  // Revision 31 is the restored 30 plus the one setRepeat dispatch. The three restored entries
  // survive unchanged.
  const auto saved = ordered_json::parse(read_text(dirs->data_home() / "zelk" / "playback-queue.json"));
  EXPECT_EQ(saved["repeat"], "all");
  EXPECT_EQ(saved["revision"], 31);
  EXPECT_EQ(saved["entries"].size(), 3U);
}

}  // namespace
}  // namespace zelk::host
