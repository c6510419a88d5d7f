// The real program behind its standard-input bridge, line by line: what it answers to
// well-formed and broken requests, and that end of input ends it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/plugin_fixtures.hpp"
#include "zelk/shell/stdio_bridge.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/fd_reader.hpp"
#include "zelk/testing/temp_dirs.hpp"

extern char** environ;

namespace zelk::host {
namespace {

using namespace std::chrono_literals;

std::filesystem::path zelk_program() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelk";
}

bool is_event_line(std::string_view line) {
  auto value = nlohmann::ordered_json::parse(line, nullptr, false);
  return value.is_object() && value.contains("event") && value["event"].is_string();
}

struct ProgramRun {
  // Output lines in order, events (`{"event":...}`, sent whenever the program has one)
  // kept apart from the rest.
  std::vector<std::string> events;
  std::vector<std::string> replies;
  int exit_code = -1;
};

// Runs the real program with `input` on its standard input, its data directories in a
// fresh temporary directory.
ProgramRun run_zelk(const std::string& input) {
  auto home = std::filesystem::temp_directory_path() / ("zelk-bridge-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("XDG_") && !std::string_view(*e).starts_with("HOME=")) env_text.push_back(*e);
  env_text.push_back("HOME=" + home.string());
  for (const char* var : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_DOWNLOAD_DIR"})
    env_text.push_back(std::string(var) + "=" + (home / var).string());
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = zelk_program().string();
  std::vector<char*> argv{program.data(), const_cast<char*>("--headless"), const_cast<char*>("--stdio-bridge"), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ProgramRun run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    ::close(in[1]);
    ::close(out[0]);
    return run;
  }
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  std::istringstream lines(zelk::testing::read_until_eof(out[0], 20s));
  for (std::string line; std::getline(lines, line);) (is_event_line(line) ? run.events : run.replies).push_back(line);
  ::close(out[0]);
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(50'000);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "zelk did not exit at end of input";
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::filesystem::remove_all(home);
  return run;
}

TEST(StdioBridgeProgram, AnswersEachLineAndExitsAtEndOfInput) {
  auto run = run_zelk(
      "{\"id\":1,\"cmd\":\"nope\"}\n"
      "not json\n"
      "\n"
      "{\"id\":\"x\",\"args\":{}}\n"
      "{\"id\":[2],\"cmd\":\"plugin:ghost|cmd\",\"args\":{\"a\":1}}\n"
      "{\"id\":3,\"cmd\":\"nope\",\"args\":5}\n"
      "{\"id\":4,\"cmd\":\"last\"}");  // no newline before end of input
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.replies.size(), 6u);
  EXPECT_EQ(run.replies[0], R"({"id":1,"err":"Command nope not found"})");
  EXPECT_TRUE(run.replies[1].starts_with(R"({"id":null,"err":"invalid request: parse error)")) << run.replies[1];
  EXPECT_EQ(run.replies[2], R"({"id":"x","err":"invalid request: missing `cmd`"})");
  EXPECT_EQ(run.replies[3], R"({"id":[2],"err":"Command plugin:ghost|cmd not allowed by ACL"})");
  EXPECT_EQ(run.replies[4], R"({"id":3,"err":"invalid request: `args` must be an object"})");
  EXPECT_EQ(run.replies[5], R"({"id":4,"err":"Command last not found"})");
}

// Start-up may still send its own events (plugin-system-ready) before the exit; no
// request means no reply and nothing else on standard output.
TEST(StdioBridgeProgram, EmptyInputExitsZeroWithoutReplies) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs) << dirs.error();
  auto process = testing::BridgeProcess::start(test::bridge_options(*dirs));
  ASSERT_TRUE(process) << process.error();
  (*process)->close_stdin();
  auto code = (*process)->wait_exit(20s);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ((*process)->other_lines(), std::vector<std::string>{});
}

// `levels` arrays, one inside the other.
std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Lines the bridge cannot read are answered with a null id and the program goes on: JSON nested
// deeper than the strict reader reads, which used to overflow the stack and end the program
// without a word, and a line over the cap.
TEST(StdioBridgeProgram, RefusesDeepAndOverlongLinesAndGoesOn) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs) << dirs.error();
  auto process = testing::BridgeProcess::start(test::bridge_options(*dirs));
  ASSERT_TRUE(process) << process.error();
  auto& zelk = **process;

  // The object grows around its deep member: that copy was what overflowed.
  ASSERT_TRUE(zelk.write_line(R"({"id":"deep","cmd":"verify_plugin_signature","args":{"signature":)" + arrays(100'000) +
                              R"(,"pluginPath":"/nowhere.zpk"}})"));
  ASSERT_TRUE(zelk.write_line(std::string(shell::kMaxRequestLine + 1, 'x'), 60s));
  auto reply = zelk.request("nope");
  ASSERT_TRUE(reply) << reply.error() << zelk.stderr_text();
  EXPECT_EQ((*reply)["err"], "Command nope not found");
  EXPECT_EQ(zelk.other_lines(),
            (std::vector<std::string>{R"({"id":null,"err":"invalid request: recursion limit exceeded"})",
                                      R"({"id":null,"err":"invalid request: line longer than 16777216 bytes"})"}));

  zelk.close_stdin();
  auto code = zelk.wait_exit(20s);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
}

// Settings documents nested too deep to read are unreadable ones: the program starts with the
// defaults instead of crashing at this and every later start.
TEST(StdioBridgeProgram, StartsWithDeeplyNestedSettingsFiles) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs) << dirs.error();
  const auto data = dirs->data_home() / "zelk";
  test::write_text(data / "zelk-native-settings.json", R"({"x":)" + arrays(100'000) + R"(,"closeToTray":true})");
  test::write_text(data / "appearance-settings.json",
                   R"({"x":)" + arrays(100'000) + R"(,"theme":"light","colorScheme":"ocean-depths"})");

  std::unique_ptr<testing::BridgeProcess> zelk;
  test::start_until_ready(test::bridge_options(*dirs), zelk);
  ASSERT_TRUE(zelk);
  // Close-to-tray reads as off: no tray icon.
  auto trays = zelk->request("__shell:trays");
  ASSERT_TRUE(trays) << trays.error() << zelk->stderr_text();
  EXPECT_EQ((*trays)["ok"], nlohmann::ordered_json::array());

  zelk->close_stdin();
  auto code = zelk->wait_exit(20s);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace zelk::host
