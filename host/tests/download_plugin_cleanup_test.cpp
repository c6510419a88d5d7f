/*
 * Exercises the download-helper cleanup routines: parsing process-id lists, finding helpers by
 * name for the emergency and normal shutdowns, stopping them politely and then by force, and
 * checking ports to find and stop leftover helpers. Most cases swap run_command and is_helper for
 * FakeSystem's table. Each external command becomes one recorded string with a canned answer, so a
 * test can assert the exact command sequence. Other cases use a real listening socket and real
 * children spawned under a pattern unique to this test process. A fixture-owned capture sink
 * collects the cleanup's log records so tests can assert on exact messages.
 */
#include "shutdown/download_plugin_cleanup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "zelk/core/logging.hpp"

// Declared so posix_spawn can hand the children this test's environment.
extern char** environ;

#include "support/memory_stream.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;

// Answers commands from a table and records every call as "program arg...".
// A program missing from the table cannot be started.
struct FakeSystem {
  // Keys are the program and its arguments joined by single spaces, exactly as run_command builds
  // them below, e.g. "pgrep -f librqbit" or "kill -0 21".
  std::map<std::string, std::expected<CommandOutput, std::string>> answers;  // by the whole command line
  // Kept in call order, so tests can assert the full sequence, including the kill -0 probes
  // between a TERM and a possible KILL.
  std::vector<std::string> calls;
  // The ids the fake is_helper accepts; every other id counts as a stranger.
  std::vector<std::uint32_t> helpers;

  // Both lambdas capture this, so the FakeSystem must outlive the returned cleanup; the 1ms grace
  // and settle keep the tests from waiting.
  DownloadHelperCleanup cleanup(std::vector<std::uint16_t> ports = {52837}) {
    DownloadHelperCleanup result;
    result.ports = std::move(ports);
    result.term_grace = 1ms;
    result.port_settle = 1ms;
    result.run_command = [this](std::string_view program, const std::vector<std::string>& args)
        -> std::expected<CommandOutput, std::string> {
      const std::string line = fmt::format("{} {}", program, fmt::join(args, " "));
      calls.push_back(line);
      if (const auto it = answers.find(line); it != answers.end()) return it->second;
      // An unlisted kill runs but reports failure, so a "kill -0 <id>" probe without an entry
      // means the process already ended and no KILL follows.
      if (program == "kill") return CommandOutput{false, ""};
      // This error text is what shutdown_download_helpers passes through when pgrep is absent,
      // e.g. "pgrep: not found".
      return std::unexpected(fmt::format("{}: not found", program));
    };
    result.is_helper = [this](std::uint32_t pid) { return std::ranges::find(helpers, pid) != helpers.end(); };
    return result;
  }
};

using ErrorStream = testing::MemoryStream;

// Routes log records into a capture sink and raises the Zelk::shutdown target to debug, so the
// cleanup's detailed messages can be asserted.
class DownloadHelperCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT here stops the test if the level specification is rejected.
    ASSERT_TRUE(core::set_levels("info,Zelk::shutdown=debug"));
    core::add_sink(sink_);
  }
  // Removing the sink and restoring plain "info" keeps this capture from leaking into later tests.
  void TearDown() override {
    core::remove_sink(sink_);
    ASSERT_TRUE(core::set_levels("info"));
  }
  // Keeps only records whose target is exactly the cleanup module's, in the order they were
  // logged.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& record : sink_->records())
      if (record.target == "Zelk::shutdown::download_plugin_cleanup") out.push_back(record.message);
    return out;
  }
  // Matches a whole message, not a substring.
  bool logged(std::string_view message) {
    const auto all = messages();
    return std::ranges::find(all, message) != all.end();
  }

  std::shared_ptr<core::CaptureSink> sink_ = std::make_shared<core::CaptureSink>();
};

// Traced: "12" kept; the blank line and "abc" skipped; "+7\r" and " 42 \t" accepted despite sign
// and whitespace; "-3" rejected; 4294967296 overflows uint32 and is dropped while 4294967295 is
// kept; "1 2" skipped because a line must hold exactly one id.
TEST(ProcessIds, ParsesOneIdPerLineAndSkipsTheRest) {
  EXPECT_EQ(parse_process_ids("12\n\n  abc\n+7\r\n 42 \t\n-3\n4294967296\n4294967295\n1 2\n"),
            (std::vector<std::uint32_t>{12, 7, 42, 4294967295u}));
  // Empty input gives an empty list, not an error.
  EXPECT_EQ(parse_process_ids(""), std::vector<std::uint32_t>{});
}

// Each case runs the emergency shutdown and then the normal shutdown over the same fake answers.
TEST_F(DownloadHelperCleanupTest, NameSearchOutcomes) {
  struct Case {
    const char* name;
    // nullopt leaves pgrep out of the table, so starting it fails.
    std::optional<std::expected<CommandOutput, std::string>> pgrep;  // none: pgrep missing
    std::vector<std::uint32_t> helpers;
    // What the emergency shutdown prints between its fixed first and last lines.
    std::string emergency_middle;
    std::vector<std::string> emergency_kills;
    // nullopt means shutdown_download_helpers is expected to succeed.
    std::optional<std::string> shutdown_error;
  };
  // A pgrep that ran but reported no match prints the same "Could not check" line as a missing
  // pgrep, while the normal shutdown still succeeds. Id 300 is never a helper, so it is never
  // signalled.
  const Case cases[] = {
      {"pgrep missing", std::nullopt, {}, "⚠️ Emergency shutdown: Could not check for download helper processes\n", {},
       "pgrep: not found"},
      {"nothing matched", CommandOutput{false, ""}, {}, "⚠️ Emergency shutdown: Could not check for download helper processes\n",
       {}, std::nullopt},
      {"only strangers matched", CommandOutput{true, "300\n"}, {},
       "✅ Emergency shutdown: No download helper processes found\n", {}, std::nullopt},
      {"helpers among strangers", CommandOutput{true, "10\n300\n11\n"}, {10, 11},
       "🚨 Found 2 download helper process(es), terminating: [10, 11]\n"
       "✅ Emergency shutdown: Terminated download helper processes\n",
       {"kill -TERM 10", "kill -TERM 11"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    // The key must match the command line the cleanup builds, or the fake treats pgrep as missing.
    if (c.pgrep) system.answers["pgrep -f librqbit"] = *c.pgrep;
    system.helpers = c.helpers;
    ErrorStream err;
    emergency_shutdown_helpers(err.file(), system.cleanup());
    EXPECT_EQ(err.text(), "🚨 Emergency shutdown: Looking for download helper processes to terminate...\n" +
                              c.emergency_middle + "⚠️ Emergency shutdown: mDNS cleanup will happen on daemon drop\n");
    // Only TERM is sent, one per helper in the order pgrep listed them; the emergency path sends
    // no kill -0 probe and no KILL.
    std::vector<std::string> expected_calls = {"pgrep -f librqbit"};
    expected_calls.insert(expected_calls.end(), c.emergency_kills.begin(), c.emergency_kills.end());
    EXPECT_EQ(system.calls, expected_calls);

    // Clearing the sink makes logged() see only the normal shutdown's messages; calls still keeps
    // the emergency run's commands but is not checked again.
    sink_->clear();
    const auto shutdown = shutdown_download_helpers(system.cleanup());
    if (c.shutdown_error) {
      ASSERT_FALSE(shutdown);
      EXPECT_EQ(shutdown.error(), *c.shutdown_error);
    } else {
      EXPECT_TRUE(shutdown);
      // The "none found" line appears exactly when no helper matched, including when pgrep
      // reported nothing at all.
      EXPECT_EQ(logged("✅ No download helper processes found"), c.helpers.empty());
    }
  }
}

// Of ids 20, 99 and 21, id 99 is not a helper and gets no command. 20 is probed after TERM and
// found gone; 21's probe succeeds, so it alone gets KILL. The call order shows each process
// handled fully before the next.
TEST_F(DownloadHelperCleanupTest, ForcedStopOnlyForSurvivors) {
  FakeSystem system;
  system.helpers = {20, 21};
  system.answers["kill -0 21"] = CommandOutput{true, ""};  // 20 ended on the polite stop, 21 did not
  const std::vector<std::uint32_t> ids = {20, 99, 21};
  terminate_process(ids, system.cleanup());
  EXPECT_EQ(system.calls, (std::vector<std::string>{"kill -TERM 20", "kill -0 20", "kill -TERM 21", "kill -0 21",
                                                    "kill -KILL 21"}));
  // Logged with the "(unmanaged)" suffix before each TERM.
  EXPECT_TRUE(logged("🔪 Terminating process 20 (unmanaged)"));
  EXPECT_FALSE(logged("⚠️ Process 20 still running, force killing"));
  EXPECT_TRUE(logged("⚠️ Process 21 still running, force killing"));
}

// A port nobody holds right now.
std::uint16_t free_port() {
  // Binding loopback port 0 makes the kernel choose a port, which getsockname reads back before
  // the socket is closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// No real listener holds this port; it only shapes the lsof command the fake answers.
TEST_F(DownloadHelperCleanupTest, PortHoldersFromTheSearch) {
  const std::uint16_t port = free_port();
  // The exact per-port command line the cleanup is expected to run.
  const std::string lsof = fmt::format("lsof -ti :{} -sTCP:LISTEN", port);
  struct Case {
    const char* name;
    std::optional<std::expected<CommandOutput, std::string>> lsof;
    std::vector<std::uint32_t> helpers;
    std::vector<std::string> kills;
    std::optional<std::string> error;
    const char* last_log;
  };
  // A missing lsof or an empty result both count as "no zombies". In the helper case the output
  // "\n31\nxyz\n" parses to [31], which gets TERM and a probe; the unlisted probe fails, so no
  // KILL. A stranger holding the port gets no signal and makes the call fail, naming the port.
  const Case cases[] = {
      {"lsof missing", std::nullopt, {}, {}, std::nullopt, "✅ No zombie download helper processes found"},
      {"no holder", CommandOutput{false, ""}, {}, {}, std::nullopt, "✅ No zombie download helper processes found"},
      {"helper holds it", CommandOutput{true, "\n31\nxyz\n"}, {31}, {"kill -TERM 31", "kill -0 31"}, std::nullopt,
       "✅ Successfully shut down zombie download helper processes"},
      {"stranger holds it", CommandOutput{true, "32\n"}, {}, {},
       fmt::format("Download helper ports already in use: [{}]", port),
       "❌ Download helper ports are already in use: [{}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->clear();
    FakeSystem system;
    if (c.lsof) system.answers[lsof] = *c.lsof;
    system.helpers = c.helpers;
    // Passing {port} limits the search to this single port.
    const auto outcome = kill_zombie_download_helpers(system.cleanup({port}));
    std::vector<std::string> expected_calls = {lsof};
    expected_calls.insert(expected_calls.end(), c.kills.begin(), c.kills.end());
    EXPECT_EQ(system.calls, expected_calls);
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *c.error);
    } else {
      EXPECT_TRUE(outcome) << outcome.error();
    }
    ASSERT_FALSE(messages().empty());
    // Only the stranger's message has a "{}" to fill; fmt ignores the extra argument for the
    // others.
    EXPECT_EQ(messages().back(), fmt::format(fmt::runtime(c.last_log), port));
    if (!c.helpers.empty()) {
      // A helper on the port also logs a header and a per-port list of the ids found.
      EXPECT_TRUE(logged("🚨 Found zombie processes using download helper port:"));
      EXPECT_TRUE(logged(fmt::format("  Port {}: processes [31]", port)));
    }
  }
}

// Uses a real socket and the real command runner; the pattern contains this test's pid, so no real
// process matches it as a helper.
TEST_F(DownloadHelperCleanupTest, RealListenerIsReportedAndLeftAlone) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // listen() is needed because lsof is asked only for sockets in TCP LISTEN state.
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);

  DownloadHelperCleanup cleanup;
  cleanup.ports = {port};
  cleanup.port_settle = 1ms;
  cleanup.pattern = fmt::format("zelk-fake-helper-{}", ::getpid());
  std::vector<std::string> programs;
  // Wraps the real runner and records each program name.
  cleanup.run_command = [&](std::string_view program, const std::vector<std::string>& args) {
    programs.emplace_back(program);
    return run_system_command(program, args);
  };
  const std::string in_use = fmt::format("Download helper ports already in use: [{}]", port);

  const auto check = check_download_helper_ports(cleanup);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), in_use);
  EXPECT_TRUE(logged(fmt::format("❌ Download helper ports are already in use: [{}]", port)));

  // lsof names this test process as the holder: not the helper, so no kill.
  const auto zombies = kill_zombie_download_helpers(cleanup);
  ASSERT_FALSE(zombies);
  EXPECT_EQ(zombies.error(), in_use);
  // programs covers both calls, so the port check itself ran no external command; only the zombie
  // search ran lsof, once.
  EXPECT_EQ(programs, std::vector<std::string>{"lsof"});

  ::close(listener);
  // Once the listener is closed, the same port passes the check.
  EXPECT_TRUE(check_download_helper_ports(cleanup));
}

// A child whose program name holds `name`, reaped by its own thread so that a
// stopped child does not linger as a zombie.
struct Child {
  pid_t pid = 0;
  // Becomes ready only when the child ends; destroying the future before then blocks until the
  // waiting thread returns.
  std::future<int> status;  // the waitpid status
};

Child spawn_child(const std::string& script) {
  const char* argv[] = {"/bin/bash", "-c", script.c_str(), nullptr};
  Child child;
  // const_cast is needed because posix_spawn takes a non-const argument array.
  EXPECT_EQ(::posix_spawn(&child.pid, "/bin/bash", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  child.status = std::async(std::launch::async, [pid = child.pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  });
  return child;
}

// exec -a renames each child so the pattern matches its program name. The stubborn child ignores
// TERM, and an ignored signal stays ignored across exec. The stranger's name never contains the
// pattern.
TEST_F(DownloadHelperCleanupTest, RealHelpersStopPolitelyOrByForce) {
  const std::string pattern = fmt::format("zelk-fake-helper-{}", ::getpid());
  Child polite = spawn_child(fmt::format("exec -a {}-polite sleep 30", pattern));
  Child stubborn = spawn_child(fmt::format("trap '' TERM; exec -a {}-stubborn sleep 30", pattern));
  Child stranger = spawn_child("exec -a zelk-test-stranger sleep 30");
  // Waits up to 10s because each child is only renamed once bash runs exec.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(is_download_helper(polite.pid, pattern) && is_download_helper(stubborn.pid, pattern)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(is_download_helper(polite.pid, pattern));
  EXPECT_FALSE(is_download_helper(stranger.pid, pattern));
  // This test process is not a helper under the pattern "zelk_host".
  EXPECT_FALSE(is_download_helper(static_cast<std::uint32_t>(::getpid()), "zelk_host"));

  DownloadHelperCleanup cleanup;
  cleanup.pattern = pattern;
  // 300ms is the grace time between TERM and the still-running check.
  cleanup.term_grace = 300ms;
  // The stranger's id is handed in directly: it must survive anyway.
  const std::vector<std::uint32_t> stranger_id = {static_cast<std::uint32_t>(stranger.pid)};
  terminate_process(stranger_id, cleanup);
  ASSERT_TRUE(shutdown_download_helpers(cleanup));

  ASSERT_EQ(polite.status.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(stubborn.status.wait_for(5s), std::future_status::ready);
  const int polite_status = polite.status.get();
  const int stubborn_status = stubborn.status.get();
  // The polite child ends by SIGTERM; the stubborn one is ended by SIGKILL after the grace time.
  EXPECT_TRUE(WIFSIGNALED(polite_status) && WTERMSIG(polite_status) == SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(stubborn_status) && WTERMSIG(stubborn_status) == SIGKILL);
  // The ids are logged in ascending order, so the expectation takes min then max.
  EXPECT_TRUE(logged(fmt::format("🚨 Found 2 download helper process(es): [{}, {}]", std::min(polite.pid, stubborn.pid),
                                 std::max(polite.pid, stubborn.pid))));
  EXPECT_FALSE(logged(fmt::format("⚠️ Process {} still running, force killing", polite.pid)));
  EXPECT_TRUE(logged(fmt::format("⚠️ Process {} still running, force killing", stubborn.pid)));

  EXPECT_EQ(stranger.status.wait_for(0s), std::future_status::timeout);
  ::kill(stranger.pid, SIGKILL);
  stranger.status.wait();
}

}  // namespace
}  // namespace zelk::host
