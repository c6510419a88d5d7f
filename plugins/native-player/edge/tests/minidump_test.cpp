/*
 * Checks that the minidump filter installs only from the first call that can create its folder and
 * writes a dump that parses back with the crashing signal and pid. The handler is process-wide, so
 * the test forks. The child makes the calls, checks the log lines, then raises SIGILL. The parent
 * checks how the child ended and reads the single dump file.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "captured_log.hpp"
#include "zelk/native_player_edge/minidump.hpp"
#include "zelk/os/crash_dump.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::native_player_edge {
namespace {

using Lines = std::vector<std::pair<core::LogLevel, std::string>>;

// In a child, since the handler is process-wide: the exit code names the first
// step that went wrong; a child that got that far dies of SIGILL.
[[noreturn]] void install_then_crash(const std::filesystem::path& root) {
  // A zero core limit stops the system writing a core file of its own when the child raises
  // SIGILL.
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // With a regular file at this path, creating a folder under root/"blocked" fails, which gives
  // the second call its create_dir_all warning.
  std::ofstream(root / "blocked") << "a file where the folder's parent should be";
  {
    test::CapturedLog log;
    install_minidump_filter(std::unexpected(std::string("no home")));
    install_minidump_filter(root / "blocked");
    if (os::crash_dump_handler_installed()) _exit(20);
    install_minidump_filter(root / "data");
    if (!os::crash_dump_handler_installed()) _exit(21);
    // The handler is already installed, so this call must add no log line (the count stays 3) and
    // must create no folder (checked at 47).
    install_minidump_filter(root / "other");
    const auto lines = log.lines();
    if (lines.size() != 3) _exit(22);
    if (lines[0] != std::pair(core::LogLevel::warn, std::string("[native-player] linux minidump: no app_data_dir")))
      _exit(23);
    // Only the prefix is fixed, because the rest of the line is the filesystem's own error text.
    if (lines[1].first != core::LogLevel::warn ||
        !lines[1].second.starts_with("[native-player] linux minidump: create_dir_all failed: "))
      _exit(24);
    if (lines[2] != std::pair(core::LogLevel::info, std::string("[native-player] linux minidump filter installed")))
      _exit(25);
  }
  if (std::filesystem::exists(root / "other")) _exit(26);
  ::raise(SIGILL);
  // Reached only if raise returns. The parent then sees exit code 27 rather than a signal.
  _exit(27);
}

TEST(MinidumpFilter, InstallsOnceFromTheFirstLoadThatCanAndDumpsIntoItsFolder) {
  auto temp = testing::TempDir::create();
  ASSERT_TRUE(temp) << temp.error();
  const pid_t child = ::fork();
  if (child == 0) install_then_crash(temp->path());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGILL);

  const auto folder = temp->path() / "data" / kDumpFolder;
  std::vector<std::filesystem::path> dumps;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) dumps.push_back(entry.path());
  ASSERT_EQ(dumps.size(), 1u);
  std::ifstream in(dumps[0]);
  std::ostringstream text;
  text << in.rdbuf();
  auto dump = os::parse_crash_dump(text.str());
  ASSERT_TRUE(dump) << dump.error();
  // The file name embeds the dump's own unix_seconds, so it is compared with the parsed value
  // rather than with a clock.
  EXPECT_EQ(dumps[0].filename(), "native-player-" + std::to_string(dump->unix_seconds) + ".dmp");
  EXPECT_EQ(dump->signal, SIGILL);
  EXPECT_EQ(dump->pid, child);
}

}  // namespace
}  // namespace zelk::native_player_edge
