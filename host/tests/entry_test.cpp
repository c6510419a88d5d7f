/*
 * Runs the built zelk program as a child process over its stdio bridge, with temporary XDG
 * directories as its environment, and checks start-up, logging, exit codes and the failure paths;
 * read_product_name is also checked directly against files in a temporary directory. start_zelk
 * finds the program beside the running test binary and, after recording a failure, answers null,
 * so each test asserts the pointer before using it. Tests that make a directory unusable write a
 * plain file at the path where the program expects that directory.
 */
#include "zelk/host/entry.hpp"

#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;

// The test binary and zelk are expected in the same build directory; reading /proc/self/exe ties
// this to Linux.
std::filesystem::path zelk_program() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelk";
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a missing file gives an empty string because the stream fails
  // at once.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // Parent directories are created first, so callers can write nested paths inside fresh temporary
  // directories.
  std::ofstream(path, std::ios::binary) << text;
}

std::unique_ptr<testing::BridgeProcess> start_zelk(const testing::TempXdgDirs& dirs) {
  testing::BridgeOptions options;
  options.executable = zelk_program();
  options.env = dirs.env();
  auto started = testing::BridgeProcess::start(options);
  EXPECT_TRUE(started) << started.error();
  return started ? std::move(*started) : nullptr;
}

TEST(ReadProductName, FallsBackToApplicationUnlessTheDocumentHasATextName) {
  struct Case {
    const char* what;
    std::optional<std::string> document;
    std::string expected;
  };
  // Every case but the last falls back to "Application": no file, malformed JSON, no key, a
  // non-text value, and a top level that is not an object.
  const Case cases[] = {
      {"no document", std::nullopt, "Application"},
      {"not JSON", "{productName: Zelk", "Application"},
      {"no productName", R"({"identifier":"zelk"})", "Application"},
      {"productName not a text", R"({"productName":7})", "Application"},
      {"not an object", R"(["Zelk"])", "Application"},
      {"a text productName", R"({"identifier":"zelk","productName":"Zelk Media"})", "Zelk Media"},
  };
  for (const auto& c : cases) {
    auto dir = testing::TempDir::create();
    ASSERT_TRUE(dir);
    // The "no document" case writes nothing, so the file is absent.
    if (c.document) write_text(dir->path() / kShellConfigPath, *c.document);
    EXPECT_EQ(read_product_name(dir->path()), c.expected) << c.what;
  }
}

TEST(Entry, StartsLogsToTheFileAnswersAndExitsZeroAtEndOfInput) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs);
  // A stale queue database left in the data directory; the run must log its removal and delete it.
  const auto legacy = dirs->data_home() / "zelk" / "download_queue.db";
  write_text(legacy, "old");

  auto zelk = start_zelk(*dirs);
  ASSERT_TRUE(zelk);
  auto platform = zelk->request("get_platform_info");
  ASSERT_TRUE(platform) << platform.error();
  EXPECT_EQ((*platform)["ok"]["platform"], "linux") << platform->dump();
  // Waiting for the readiness event first means the query that follows sees plugin loading
  // finished.
  ASSERT_TRUE(zelk->wait_event("plugin-system-ready", 20s)) << zelk->stderr_text();
  auto ready = zelk->request("is_plugin_system_ready");
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ((*ready)["ok"], true) << ready->dump();

  // End of input is how the program is told to exit.
  zelk->close_stdin();
  auto code = zelk->wait_exit(20s);
  ASSERT_TRUE(code) << code.error() << "\n" << zelk->stderr_text();
  EXPECT_EQ(*code, 0) << zelk->stderr_text();
  // Any output line that is neither a reply nor an event fails the test; front() is only reached
  // in the failure message, when the list is non-empty.
  EXPECT_TRUE(zelk->other_lines().empty()) << zelk->other_lines().front();

  const auto log = read_text(dirs->state_home() / "zelk" / "logs" / "zelk.log");
  // The start line must begin a line and carry the bracketed date, time, target and level prefix.
  static const std::regex starting(
      R"((^|\n)\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[Zelk::app_builder\]\[INFO\] 🚀 Starting Zelk \(flavor: standalone\)\n)");
  EXPECT_TRUE(std::regex_search(log, starting)) << log;
  const auto started_at = log.find("🚀 Starting Zelk");
  const auto shut_down_at = log.find("[Zelk::app_builder][INFO] ✅ All plugins shut down successfully");
  EXPECT_NE(shut_down_at, std::string::npos) << log;
  // Shutdown must be logged after the start line.
  EXPECT_GT(shut_down_at, started_at);
  EXPECT_NE(log.find("🗑️ Removing legacy queue DB file: \"" + legacy.string() + "\""), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(legacy));
  // The console copy goes to standard error, never into the bridge's output.
  EXPECT_NE(zelk->stderr_text().find("🚀 Starting Zelk (flavor: standalone)"), std::string::npos);
}

TEST(Entry, AnInterruptEndsTheProcessWithCodeZero) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs);
  auto zelk = start_zelk(*dirs);
  ASSERT_TRUE(zelk);
  // Once a command is answered, set-up (and so the listener) is in place.
  ASSERT_TRUE(zelk->request("get_platform_info"));
  ASSERT_EQ(::kill(zelk->pid(), SIGINT), 0);
  // Code zero means the interrupt ends the run in order rather than by the default signal action.
  auto code = zelk->wait_exit(20s);
  ASSERT_TRUE(code) << code.error() << "\n" << zelk->stderr_text();
  EXPECT_EQ(*code, 0);
}

TEST(Entry, AnUnusableLogDirectoryFailsTheBuildWithExitCodeOne) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs);
  // A file at the state path stops the log directory from being created, which the build reports
  // before exiting with code 1.
  write_text(dirs->state_home() / "zelk", "a file where the directory should be");

  auto zelk = start_zelk(*dirs);
  ASSERT_TRUE(zelk);
  auto code = zelk->wait_exit(20s);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 1);
  const auto err = zelk->stderr_text();
  EXPECT_NE(err.find("❌ Failed to start Application: Failed to build and run Application: "), std::string::npos)
      << err;
}

TEST(Entry, AnUnusableDataDirectoryEndsTheProcessThroughThePanicHook) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs);
  write_text(dirs->data_home() / "zelk", "a file where the directory should be");

  auto zelk = start_zelk(*dirs);
  ASSERT_TRUE(zelk);
  auto code = zelk->wait_exit(20s);
  // Only a non-zero or abnormal exit is required; the exact code through the panic hook is not
  // pinned.
  EXPECT_FALSE(code && *code == 0);
  const auto err = zelk->stderr_text();
  EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: Failed to create app data directory: "),
            std::string::npos)
      << err;
  // A data directory failure takes the setup-hook route, not the "Failed to start" message of a
  // failed build.
  EXPECT_EQ(err.find("❌ Failed to start"), std::string::npos) << err;
}

}  // namespace
}  // namespace zelk::host
