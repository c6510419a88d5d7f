/*
 * Checks the crash dump handler end to end. The fault tests fork a child that sets a chosen
 * earlier SIGSEGV/SIGABRT handler, installs the dump handler twice and then crashes. The parent
 * reads the verdict from the child's wait status and from the files left in temporary directories.
 * Exit codes 10 and 11 mean an install step went wrong, 12 that the crash returned, and 42 to 45
 * come from the earlier handlers. Each dump found is read back with parse_crash_dump, whose format
 * and exact error messages are also checked against hand-written text.
 */
#include "zelk/os/crash_dump.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zelk::os {
namespace {

// Makes a fresh, uniquely named directory under the system temp path, so each test and each child
// writes dumps where nothing else does, and removes it with all its contents at scope end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelk-os-dump-XXXXXX").string();
    // mkdtemp rewrites the trailing X's in the buffer in place, which is why the string's own data
    // is passed and then taken as the path.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Lists entries in directory iteration order, which is unspecified; callers only count them or use
// the one entry when exactly one exists.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  return files;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Calling str() on the moved-from stream hands over its buffer, so the whole file text is
  // returned without another copy.
  return std::move(text).str();
}

// What the handler found before it; it checks it got the signal's own details.
extern "C" void previous_handler(int signal, siginfo_t* info, void*) {
  // Exits 42 only when the siginfo it receives still says SIGSEGV at address 0x10, as
  // fault_at_0x10 produced it; any mismatch gives 43, so the parent can tell whether the dump
  // handler forwarded the original details.
  _exit(signal == SIGSEGV && info != nullptr && reinterpret_cast<std::uintptr_t>(info->si_addr) == 0x10 ? 42 : 43);
}

// A handler of the older kind, as the host's panic hook installs.
extern "C" void plain_previous_handler(int signal) { _exit(signal == SIGSEGV ? 44 : 45); }

// Writes through address 0x10, in the lowest page, which a process normally has unmapped, so the
// kernel raises SIGSEGV with si_addr 0x10.
void fault_at_0x10() {
  volatile std::uintptr_t address = 0x10;  // read at run time, so no compiler sees a constant null access
  *reinterpret_cast<volatile int*>(address) = 1;
}

// Which earlier handler the child installs under the dump handler, so each test can see where the
// chain goes after the dump is written.
enum class Previous { SigInfoHandler, PlainHandler, None };

// Runs `crash` in a child that installed the handler over `previous` into
// `dir`; answers the child's wait status.
int run_child(const std::filesystem::path& dir, const std::filesystem::path& second_dir, Previous previous,
              void (*crash)()) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Core files are turned off so a crashing child leaves only the dump behind and spends no time
    // writing a core.
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // Value-initialised, so the flags stay zero for the one-argument and default cases and only
    // the siginfo case sets SA_SIGINFO.
    struct sigaction before {};
    sigemptyset(&before.sa_mask);
    if (previous == Previous::SigInfoHandler) {
      before.sa_sigaction = previous_handler;
      before.sa_flags = SA_SIGINFO;
    } else if (previous == Previous::PlainHandler) {
      before.sa_handler = plain_previous_handler;
    } else {
      // With the default disposition the chain ends in the signal's own default action, so the
      // child is expected to die by that signal.
      before.sa_handler = SIG_DFL;
    }
    // Replaces the sanitizer's handler too, so the chain ends where the test says.
    ::sigaction(SIGSEGV, &before, nullptr);
    ::sigaction(SIGABRT, &before, nullptr);
    // The first install must report Installed and the query must agree; the second, aimed at
    // another directory, must report AlreadyInstalled, and the first test later checks that
    // directory stayed empty.
    auto first = install_crash_dump_handler({dir, "native-player-", ".dmp"});
    if (!first || *first != CrashDumpInstall::Installed || !crash_dump_handler_installed()) _exit(10);
    auto second = install_crash_dump_handler({second_dir, "other-", ".dmp"});
    if (!second || *second != CrashDumpInstall::AlreadyInstalled) _exit(11);
    // Reaching the next line means the crash returned instead of ending the process, which exit
    // code 12 marks.
    crash();
    _exit(12);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(CrashDump, AFaultLeavesADumpAndTheEarlierHandlerStillRuns) {
  TempDir dir, second_dir;
  // The times taken just before and after the child bound the dump's timestamp, and the file name
  // must carry that same number.
  const auto before = std::time(nullptr);
  const int status = run_child(dir.path(), second_dir.path(), Previous::SigInfoHandler, fault_at_0x10);
  const auto after = std::time(nullptr);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 42) << "the earlier handler ran with the same signal details";

  EXPECT_TRUE(files_in(second_dir.path()).empty()) << "a second install changes nothing";
  const auto files = files_in(dir.path());
  ASSERT_EQ(files.size(), 1u);
  const auto name = files[0].filename().string();
  ASSERT_TRUE(name.starts_with("native-player-") && name.ends_with(".dmp")) << name;
  auto dump = parse_crash_dump(read_file(files[0]));
  ASSERT_TRUE(dump) << dump.error();
  EXPECT_EQ(name, "native-player-" + std::to_string(dump->unix_seconds) + ".dmp");
  EXPECT_EQ(dump->signal, SIGSEGV);
  EXPECT_GT(dump->code, 0) << "raised by the kernel";
  EXPECT_EQ(dump->address, 0x10u);
  EXPECT_GT(dump->pid, 0);
  // In a single-threaded child the main thread's id equals the process id.
  EXPECT_EQ(dump->thread, dump->pid) << "the child's main thread";
  EXPECT_GE(dump->unix_seconds, before);
  EXPECT_LE(dump->unix_seconds, after);
  EXPECT_GE(dump->frames.size(), 2u);
}

// Exit 44 proves the one-argument handler ran and received SIGSEGV, after the dump file was
// already in place.
TEST(CrashDump, APlainEarlierHandlerIsCalledWithTheSignal) {
  TempDir dir, second_dir;
  const int status = run_child(dir.path(), second_dir.path(), Previous::PlainHandler, fault_at_0x10);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 44);
  EXPECT_EQ(files_in(dir.path()).size(), 1u) << "the dump is written before the chain";
}

// Both signals end in the default action here: abort gives a dump whose code is not positive
// because the process raised it, then a fault in a second child must kill that child by SIGSEGV.
// The second child writes into the same directory, so only its status is checked.
TEST(CrashDump, WithNoEarlierHandlerTheDefaultActionEndsTheProcess) {
  TempDir dir, second_dir;
  const int status = run_child(dir.path(), second_dir.path(), Previous::None, [] { std::abort(); });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  const auto files = files_in(dir.path());
  ASSERT_EQ(files.size(), 1u);
  auto dump = parse_crash_dump(read_file(files[0]));
  ASSERT_TRUE(dump) << dump.error();
  EXPECT_EQ(dump->signal, SIGABRT);
  EXPECT_LE(dump->code, 0) << "sent by the process itself";

  const int fault = run_child(dir.path(), second_dir.path(), Previous::None, fault_at_0x10);
  ASSERT_TRUE(WIFSIGNALED(fault)) << fault;
  EXPECT_EQ(WTERMSIG(fault), SIGSEGV);
}

TEST(CrashDump, ReaderRefusesWhatTheWriterWouldNotLeave) {
  // A complete ten-line dump; the cut cases below are derived from it.
  const std::string whole =
      "zelk-crash-dump 1\nsignal 11\ncode 1\naddress 0x10\npid 7\nthread 8\ntime 1700000000\n"
      "frame 0x5555deadbeef\nframe 0x1\nend\n";
  auto dump = parse_crash_dump(whole);
  ASSERT_TRUE(dump) << dump.error();
  EXPECT_EQ(dump->signal, 11);
  EXPECT_EQ(dump->code, 1);
  EXPECT_EQ(dump->address, 0x10u);
  EXPECT_EQ(dump->pid, 7);
  EXPECT_EQ(dump->thread, 8);
  EXPECT_EQ(dump->unix_seconds, 1700000000);
  EXPECT_EQ(dump->frames, (std::vector<std::uint64_t>{0x5555deadbeef, 0x1}));
  // An unknown key before the end line is skipped, not refused.
  EXPECT_TRUE(parse_crash_dump("zelk-crash-dump 1\nsignal 6\ncode -6\naddress 0x0\npid 1\nthread 1\ntime 0\n"
                               "later 1\nend\n"))
      << "fields of a later writer are skipped";

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "not a crash dump (version 1)"},
      {"zelk-crash-dump 2\nend\n", "not a crash dump (version 1)"},
      {whole.substr(0, whole.size() - 4), "dump cut short (no end line)"},
      {whole.substr(0, whole.size() - 1), "line 10 has no end"},
      {"zelk-crash-dump 1\nsignal 11\nend\n", "missing code"},
      {"zelk-crash-dump 1\nsignal 11\nsignal 11\n", "duplicate signal on line 3"},
      {"zelk-crash-dump 1\naddress 16\n", "malformed value on line 2"},
      {"zelk-crash-dump 1\npid 7x\n", "malformed value on line 2"},
      {whole + "frame 0x2\n", "text after the end on line 11"},
  };
  for (const auto& c : cases) {
    auto refused = parse_crash_dump(c.text);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace zelk::os
