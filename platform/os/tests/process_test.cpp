/*
 * Tests run_process with ordinary shell tools: output capture, signals and timeouts, literal
 * argument passing, missing programs, large pipes, stdin, environment and working directory, and
 * grandchildren that keep pipes open. run_ok turns a failed launch into a test failure and returns
 * an empty result, so the checks that follow still run.
 */
#include "zelk/os/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>

namespace zelk::os {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ProcessResult run_ok(ProcessRequest request) {
  auto result = run_process(request);
  EXPECT_TRUE(result.has_value()) << result.error();
  return result.value_or(ProcessResult{});
}

TEST(RunProcess, CollectsStdoutStderrAndExitCode) {
  auto echoed = run_ok({.program = "echo", .args = {"hello", "world"}});
  EXPECT_EQ(echoed.stdout_text, "hello world\n");
  EXPECT_EQ(echoed.stderr_text, "");
  EXPECT_EQ(echoed.exit_code, 0);
  EXPECT_EQ(echoed.signal, std::nullopt);
  EXPECT_FALSE(echoed.timed_out);

  auto failed = run_ok({.program = "/bin/sh", .args = {"-c", "echo out; echo oops >&2; exit 3"}});
  EXPECT_EQ(failed.stdout_text, "out\n");
  EXPECT_EQ(failed.stderr_text, "oops\n");
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_FALSE(failed.succeeded());
}

TEST(RunProcess, ReportsTheSignalThatEndedTheChild) {
  // $$ is the shell's own pid, so the shell kills itself; ended by a signal, the child has no exit
  // code.
  auto killed = run_ok({.program = "sh", .args = {"-c", "kill -KILL $$"}});
  EXPECT_EQ(killed.exit_code, std::nullopt);
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_FALSE(killed.timed_out);
}

TEST(RunProcess, ArgumentsArePassedLiterally) {
  // Each string is one a shell would alter. printf reuses its format for every argument, so the
  // output shows each one exactly as given, with the empty one as [].
  const std::vector<std::string> args = {"a b", "\"quoted\"", "'single'", "x; echo injected", "$HOME",
                                         "*", "`id`", "", "back\\slash"};
  std::vector<std::string> printf_args = {"[%s]\\n"};
  printf_args.insert(printf_args.end(), args.begin(), args.end());
  auto result = run_ok({.program = "printf", .args = printf_args});
  std::string expected;
  for (const auto& arg : args) {
    expected += "[" + arg + "]\n";
  }
  EXPECT_EQ(result.stdout_text, expected);
}

TEST(RunProcess, MissingProgramIsAnErrorNamingIt) {
  for (std::string program : {"zelk-no-such-program", "/nonexistent/zelk-tool"}) {
    auto result = run_process({.program = program});
    ASSERT_FALSE(result.has_value()) << program;
    EXPECT_NE(result.error().find(program), std::string::npos) << result.error();
  }
}

TEST(RunProcess, KillsAtTheTimeLimitAndEscalatesWhenTermIsIgnored) {
  auto start = Clock::now();
  // sleep ends on SIGTERM, so the time limit stops it with that signal, and the result reports
  // both the timeout and SIGTERM.
  auto polite = run_ok({.program = "sleep", .args = {"5"}, .time_limit = 200ms});
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(polite.timed_out);
  EXPECT_EQ(polite.exit_code, std::nullopt);
  EXPECT_EQ(polite.signal, SIGTERM);

  start = Clock::now();
  // The shell ignores TERM, so only the SIGKILL sent after kill_grace ends it; the output written
  // before the limit is still returned.
  auto stubborn = run_ok({.program = "sh",
                          .args = {"-c", "trap '' TERM; echo ready; sleep 5"},
                          .time_limit = 200ms,
                          .kill_grace = 200ms});
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(stubborn.timed_out);
  EXPECT_EQ(stubborn.signal, SIGKILL);
  EXPECT_EQ(stubborn.stdout_text, "ready\n");
}

TEST(RunProcess, LargeOutputOnBothStreamsAndLargeInputDoNotDeadlock) {
  constexpr std::size_t megabyte = 1 << 20;
  // stderr first: a reader that drains stdout to its end before stderr hangs.
  auto both = run_ok({.program = "sh",
                      .args = {"-c", "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero"},
                      .time_limit = 20s});
  EXPECT_FALSE(both.timed_out);
  EXPECT_EQ(both.stdout_text.size(), megabyte);
  EXPECT_EQ(both.stderr_text.size(), megabyte);

  std::string input(megabyte, 'z');
  input += "end";
  // cat writes back as it reads, so more than a megabyte must flow both ways at once; the "end"
  // tail shows nothing was cut off.
  auto echoed = run_ok({.program = "cat", .time_limit = 20s, .stdin_text = input});
  EXPECT_FALSE(echoed.timed_out);
  EXPECT_EQ(echoed.stdout_text, input);
}

TEST(RunProcess, ChildThatStopsReadingInputDoesNotHurtUs) {
  // true exits without reading its 4 MiB of input, and writing to that closed pipe must not end or
  // stall the test process.
  auto result = run_ok({.program = "true", .time_limit = 10s, .stdin_text = std::string(4 << 20, 'x')});
  EXPECT_EQ(result.exit_code, 0);
}

TEST(RunProcess, StdinIsNeverInherited) {
  // cat ends only when its input ends, so an empty result inside the limit shows it got no
  // inherited input.
  auto result = run_ok({.program = "cat", .time_limit = 5s});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.stdout_text, "");
}

TEST(RunProcess, EnvironmentOverridesAndWorkingDirectory) {
  // The variable is set in the test's own environment so that the nullopt override must remove an
  // inherited one; ${VAR-unset} prints "unset" only when the variable is absent, not when it is
  // empty.
  ASSERT_EQ(setenv("ZELK_PROCESS_TEST_REMOVED", "present", 1), 0);
  const auto dir = std::filesystem::temp_directory_path();
  auto result = run_ok({.program = "sh",
                        .args = {"-c", "echo \"$ZELK_PROCESS_TEST_SET:${ZELK_PROCESS_TEST_REMOVED-unset}\"; pwd -P"},
                        .env_overrides = {{"ZELK_PROCESS_TEST_SET", "a value"}, {"ZELK_PROCESS_TEST_REMOVED", std::nullopt}},
                        .working_dir = dir});
  unsetenv("ZELK_PROCESS_TEST_REMOVED");
  // pwd -P resolves symlinks, so it is compared with the canonical form of the temp path.
  EXPECT_EQ(result.stdout_text, "a value:unset\n" + std::filesystem::canonical(dir).string() + "\n");
}

TEST(RunProcess, DoesNotWaitForOutputHeldByGrandchildren) {
  const auto start = Clock::now();
  // The background sleep inherits the output pipe and holds it for 3 s; finishing under 2 s shows
  // run_process returns when the shell exits rather than at end of file.
  auto result = run_ok({.program = "sh", .args = {"-c", "sleep 3 & echo started"}, .time_limit = 10s});
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_text, "started\n");
}

}  // namespace
}  // namespace zelk::os
