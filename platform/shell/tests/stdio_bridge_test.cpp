#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "test_runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/shell/stdio_bridge.hpp"

extern char** environ;

namespace zelk::shell {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Reads `fd` to its end, giving up after `limit`.
std::string read_all(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct ProgramRun {
  std::vector<std::string> lines;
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
  std::string program = ZELK_BINARY;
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
  run.lines = lines_of(read_all(out[0], 20s));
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
  ASSERT_EQ(run.lines.size(), 6u);
  EXPECT_EQ(run.lines[0], R"({"id":1,"err":"Command nope not found"})");
  EXPECT_TRUE(run.lines[1].starts_with(R"({"id":null,"err":"invalid request: parse error)")) << run.lines[1];
  EXPECT_EQ(run.lines[2], R"({"id":"x","err":"invalid request: missing `cmd`"})");
  EXPECT_EQ(run.lines[3], R"({"id":[2],"err":"Command plugin:ghost|cmd not found"})");
  EXPECT_EQ(run.lines[4], R"({"id":3,"err":"invalid request: `args` must be an object"})");
  EXPECT_EQ(run.lines[5], R"({"id":4,"err":"Command last not found"})");
}

TEST(StdioBridgeProgram, EmptyInputExitsZeroSilently) {
  auto run = run_zelk("");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.lines.empty());
}

// The same bridge in process, with commands that emit events and answer late.
TEST(StdioBridge, WritesEventsAndOwedRepliesBeforeExiting) {
  testing::TestRuntime rt;
  App app(rt.executor());
  CommandSet commands;
  commands.add_sync("emit_two", [](const Invoke& c) -> CommandResult {
    if (auto r = c.app().emit("plugin:state_changed", {{"id", c.args().value("id", "")}}); !r) return std::unexpected(r.error());
    if (auto r = c.app().emit("plugin-system-ready"); !r) return std::unexpected(r.error());
    return ordered_json{{"emitted", 2}};
  });
  commands.add_async("slow", [](Invoke) -> boost::asio::awaitable<CommandResult> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return ordered_json("late");
  });
  ASSERT_TRUE(app.add_commands(std::move(commands)));

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto bridge = StdioBridge::start(app.handle(), in[0], out[1]);
  ASSERT_TRUE(bridge) << bridge.error();
  std::optional<std::expected<RunOutcome, std::string>> outcome;
  {
    HeadlessRunner runner(app);
    std::string input = "{\"id\":7,\"cmd\":\"emit_two\",\"args\":{\"id\":\"p\\u00e9\"}}\n{\"id\":8,\"cmd\":\"slow\"}\n";
    ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    outcome = runner.wait_exit();
  }
  bridge->reset();
  ::close(out[1]);
  auto lines = lines_of(read_all(out[0], 5s));
  ::close(out[0]);
  ::close(in[0]);

  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->exit_code, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"plugin:state_changed","payload":{"id":"pé"}})",
                                             R"({"event":"plugin-system-ready","payload":null})",
                                             R"({"id":7,"ok":{"emitted":2}})", R"({"id":8,"ok":"late"})"}));
}

}  // namespace
}  // namespace zelk::shell
