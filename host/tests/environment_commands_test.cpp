/*
 * Tests the environment commands inside an in-process app: the platform report and crash-marker
 * handling, the UI mode, and read_file_base64 with its file-type and size refusals and its log
 * lines. It also tests the helpers read_regular_file, native_playback_enabled and the plugin
 * folder paths directly. Fixture tests write their files first and call run() afterwards, so the
 * app starts with those files in place; the fixture supplies data_dir, dirs_ and call.
 */
#include "environment/environment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/plugin_fixtures.hpp"
#include "zelk/core/json/writer.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/os/platform.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host::environment {
namespace {

using nlohmann::ordered_json;

using test::write_text;

class EnvironmentCommands : public test::AppCommandsTest {
 protected:
  // Only makes the app; each test calls run() itself once its files are prepared.
  void SetUp() override { make_app({.worker_threads = 2, .blocking_threads = 1}); }
};

TEST_F(EnvironmentCommands, EnvironmentReportsThisPlatformAndConsumesTheCrashMarkerOnce) {
  // An empty marker still counts as a crash left behind, so the first report turns native playback
  // off.
  write_text(data_dir() / "native-player-linux.active-session", "");
  run();
  auto first = call("get_app_environment");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(core::json::write_compact(*first),
            std::string(R"({"platform":"linux","arch":")") + std::string(os::HostPlatform::arch) +
                R"(","identifier":")" + std::string(os::HostPlatform::identifier) +
                R"(","buildFlavor":"standalone","isTelevision":false,"deviceClass":"desktop",)"
                R"("pluginLoading":"dynamic","bundledPlugins":[],"nativePlaybackEnabled":false,)"
                R"("updaterEnabled":true,"canInstallPlugins":true,"appVersion":"1.5.3"})");
  // The first report consumes the marker, which is why the second answers true.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "native-player-linux.active-session"));

  auto second = call("get_app_environment");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["nativePlaybackEnabled"], true);

  auto mode = call("get_device_ui_mode");
  ASSERT_TRUE(mode) << mode.error();
  EXPECT_EQ(core::json::write_compact(*mode), R"({"ui_mode_type":"normal","is_television":false})");
}

TEST(NativePlayback, DependsOnThePlatformText) {
  auto runtime = os::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  ASSERT_TRUE(runtime);
  // No data directory can be resolved: the desktop platforms assume a clean run.
  shell::App app((*runtime)->executor(),
                 shell::AppOptions{.environment = [](std::string_view) { return std::optional<std::string>(); }});
  struct Case {
    std::string platform;
    bool enabled;
  };
  // The five named desktop and mobile platforms enable playback; an unknown name and the empty
  // string do not.
  const Case cases[] = {{"ios", true}, {"macos", true}, {"android", true}, {"windows", true},
                        {"linux", true}, {"freebsd", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(native_playback_enabled(c.platform, app.handle()), c.enabled) << c.platform;
}

TEST_F(EnvironmentCommands, ReadFileBase64ReadsRegularFilesOnly) {
  const auto root = dirs_->root() / "files";
  // Seven bytes including a NUL and 0xFF check that binary content survives; the length
  // constructor keeps the embedded NUL.
  write_text(root / "hello.bin", std::string("hello\0\xFF", 7));
  write_text(root / "empty", "");
  std::filesystem::create_directories(root / "folder");
  // Links to a file are followed; links to a folder or to nothing are refused like their targets.
  std::filesystem::create_symlink(root / "hello.bin", root / "link-to-file");
  std::filesystem::create_symlink(root / "folder", root / "link-to-folder");
  std::filesystem::create_symlink(root / "gone", root / "dangling");
  // A FIFO must be refused without being opened, since opening it for reading would block with no
  // writer.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  {
    // Sparse: one byte over the limit costs no disk.
    const int fd = ::open((root / "huge").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The size is set one byte past kReadFileLimitBytes with no data written, so only a check of
    // the reported size can refuse it without reading.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kReadFileLimitBytes + 1)), 0);
    ::close(fd);
  }
  run();

  struct Case {
    std::filesystem::path path;
    std::optional<std::string> base64;  // none: refused with `reason`
    std::string reason;
  };
  // "hello\0\xFF" is 7 bytes: two full groups of three plus one leftover byte, giving
  // "aGVsbG8A/w==" with two padding characters.
  const Case cases[] = {
      {root / "hello.bin", "aGVsbG8A/w==", ""},
      {root / "empty", "", ""},
      {root / "link-to-file", "aGVsbG8A/w==", ""},
      {root / "missing", std::nullopt, "No such file or directory"},
      {root / "dangling", std::nullopt, "No such file or directory"},
      {root / "folder", std::nullopt, "Is a directory"},
      {root / "link-to-folder", std::nullopt, "Is a directory"},
      {root / "pipe", std::nullopt, "not a regular file"},  // would block on open if opened
      {"/dev/zero", std::nullopt, "not a regular file"},
      {root / "huge", std::nullopt, "file exceeds the size limit of 256 MiB"},
      {"", std::nullopt, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto reply = call("read_file_base64", {{"path", c.path.string()}});
    if (c.base64) {
      ASSERT_TRUE(reply) << c.path << ": " << reply.error();
      EXPECT_EQ(*reply, *c.base64) << c.path;
    } else {
      ASSERT_FALSE(reply) << c.path << " answered " << reply->dump();
      // Every refusal has the form "Failed to read file '<path>': <reason>".
      EXPECT_EQ(reply.error(), "Failed to read file '" + c.path.string() + "': " + c.reason);
    }
  }

  // A non-text path fails argument decoding before the command runs, naming the argument, the
  // command and the type mismatch.
  auto untyped = call("read_file_base64", {{"path", 3}});
  ASSERT_FALSE(untyped);
  EXPECT_EQ(untyped.error(),
            "invalid args `path` for command `read_file_base64`: invalid type: integer `3`, expected a string");
}

TEST_F(EnvironmentCommands, ReadFileBase64LogsTheSizesOfWhatItRead) {
  const auto file = dirs_->root() / "empty.txt";
  write_text(file, "");
  run();
  auto sink = std::make_shared<core::CaptureSink>();
  // Added after run() and removed straight after the call, the sink captures only this call's
  // lines.
  core::add_sink(sink);
  auto reply = call("read_file_base64", {{"path", file.string()}});
  core::remove_sink(sink);
  ASSERT_TRUE(reply) << reply.error();
  std::vector<std::string> lines;
  for (const auto& record : sink->records())
    if (record.target == "Zelk::utils") lines.push_back(record.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"📁 Reading file as base64: " + file.string(),
                                             "📁 Successfully read file as base64, size: 0 bytes -> 0 chars"}));
}

TEST(ReadRegularFile, StopsAtTheLimitEvenWhenTheFileGrows) {
  auto dir = testing::TempDir::create();
  ASSERT_TRUE(dir);
  write_text(dir->path() / "ten", "0123456789");
  // A file exactly at the limit is read; nine, one byte below its size, is refused.
  auto exact = read_regular_file(dir->path() / "ten", 10);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(*exact, "0123456789");
  auto over = read_regular_file(dir->path() / "ten", 9);
  ASSERT_FALSE(over);
  // /proc files say size 0 and hold more: only the bytes read count.
  auto proc = read_regular_file("/proc/self/status", 4);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error(), "file exceeds the size limit of 4 bytes");
  // With the default limit the whole status file is read despite its reported size of zero.
  auto status = read_regular_file("/proc/self/status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
}

TEST(PluginFolders, JoinTheirNamesUnderTheBase) {
  const std::filesystem::path base = "/data/zelk";
  // plugins_dir and plugins_dir_from give the same path for the same base.
  EXPECT_EQ(plugins_dir(base), std::filesystem::path("/data/zelk/plugins"));
  EXPECT_EQ(plugins_dir_from(base), std::filesystem::path("/data/zelk/plugins"));
  // The server folder sits under a nested "data" folder of the base.
  EXPECT_EQ(zelk_server_dir(base), std::filesystem::path("/data/zelk/data/zelk-server"));
}

}  // namespace
}  // namespace zelk::host::environment
