/*
 * Tests the application's panic hook with options that write to an in-memory stream, cut the
 * settle time to one millisecond and swap in a process lookup that always fails. A fixture
 * attaches a capturing log sink for each test and keeps only the records whose target is
 * `Zelk::initialize`. Direct calls check the stream text and log records for named and unnamed
 * threads. The installed hook is checked for zelk::panic throws and for exceptions escaping named
 * threads. Death tests check that an uncaught exception and a fatal signal end the process with
 * the report.
 */
#include "panic/panic_hook.hpp"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zelk/core/logging.hpp"
#include "zelk/os/threads.hpp"

#include "support/memory_stream.hpp"

namespace zelk::host {
namespace {

using MemoryStream = testing::MemoryStream;

// Simulates a system without pgrep, so nothing real is ever searched or stopped.
DownloadHelperCleanup cleanup_without_pgrep() {
  DownloadHelperCleanup cleanup;
  // Every program fails with "not found", so the emergency clean-up reports that it could not
  // check for helpers instead of running anything.
  cleanup.run_command = [](std::string_view program, const std::vector<std::string>&)
      -> std::expected<CommandOutput, std::string> { return std::unexpected(std::string(program) + ": not found"); };
  return cleanup;
}

class PanicHook : public ::testing::Test {
 protected:
  // The sink is added per test and removed in TearDown, so records from one test do not reach the
  // next.
  void SetUp() override { core::add_sink(sink_); }
  void TearDown() override { core::remove_sink(sink_); }

  static PanicHookOptions options(MemoryStream& stream) {
    PanicHookOptions options;
    options.timings.settle = std::chrono::milliseconds(1);
    options.error_stream = stream.file();
    options.cleanup = cleanup_without_pgrep();
    return options;
  }
  std::vector<core::CapturedRecord> hook_records() {
    std::vector<core::CapturedRecord> records;
    for (auto& record : sink_->records())
      if (record.target == "Zelk::initialize") records.push_back(std::move(record));
    return records;
  }

  std::shared_ptr<core::CaptureSink> sink_ = std::make_shared<core::CaptureSink>();
};

// These are the three lines the emergency clean-up writes when the helper lookup fails. They
// appear only when the panic ends the process.
constexpr const char* kEmergencyWithoutPgrep =
    "🚨 Emergency shutdown: Looking for download helper processes to terminate...\n"
    "⚠️ Emergency shutdown: Could not check for download helper processes\n"
    "⚠️ Emergency shutdown: mDNS cleanup will happen on daemon drop\n";

TEST_F(PanicHook, ReportsThreadLocationAndMessage) {
  struct Case {
    std::optional<std::string> thread;  // none: an unnamed std::thread
    PanicInfo info;
    const char* location;
    const char* description;
  };
  // The cases cover a message with a location, a two-line message without one, and a location
  // without a message. In the last case the description ends right after the location, with no
  // colon.
  const Case cases[] = {
      {"zelk-plugin-dlopen", {"boom", PanicLocation{"src/a.cpp", 3, 14}}, "src/a.cpp:3:14",
       "panicked at src/a.cpp:3:14:\nboom"},
      {std::nullopt, {"two\nlines", std::nullopt}, "unknown location", "panicked at unknown location:\ntwo\nlines"},
      {"zelk-rt-0", {std::nullopt, PanicLocation{"b.cpp", 1, 2}}, "b.cpp:1:2", "panicked at b.cpp:1:2"},
  };
  for (const auto& c : cases) {
    sink_->clear();
    MemoryStream stream;
    const auto hook_options = options(stream);
    const auto body = [&] { app_panic_hook(c.info, PanicOutcome::Unwinds, hook_options); };
    if (c.thread) {
      auto thread = os::spawn_named_thread(*c.thread, body);
      ASSERT_TRUE(thread) << thread.error();
    } else {
      std::thread(body).join();
    }

    // With PanicOutcome::Unwinds, the stream gets only the panic line and the terminating line,
    // with none of the clean-up text.
    EXPECT_EQ(stream.text(),
              fmt::format("CRITICAL: Application panicked! {}\nApplication terminating due to panic\n", c.description));
    const auto records = hook_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    // The first record begins with the thread name (or "unnamed"), the location and the
    // description. It must be longer than that head because a backtrace follows it.
    const std::string head = fmt::format("CRITICAL: panic on thread '{}' at {}: {}\n", c.thread.value_or("unnamed"),
                                         c.location, c.description);
    EXPECT_EQ(records[0].message.substr(0, head.size()), head);
    EXPECT_GT(records[0].message.size(), head.size()) << "no backtrace";
    EXPECT_EQ(records[1].message, "Application terminating due to panic");
  }
}

TEST_F(PanicHook, StopsHelpersOnlyWhenTheProcessEnds) {
  MemoryStream stream;
  // With EndsProcess, the clean-up lines sit between the report and the final line. The hook is
  // called directly here and the test process keeps running afterwards.
  app_panic_hook({"x", std::nullopt}, PanicOutcome::EndsProcess, options(stream));
  EXPECT_EQ(stream.text(), std::string("CRITICAL: Application panicked! panicked at unknown location:\nx\n") +
                               kEmergencyWithoutPgrep + "Application terminating due to panic\n");
}

TEST_F(PanicHook, InstalledHookReportsPanicsAndThreadEscapesOnce) {
  MemoryStream stream;
  // Installing the hook sets process-wide state, which is why default options are reinstalled at
  // the end of the test.
  install_panic_hook(options(stream));

  // zelk::panic records its call site, so the expected line is the one two lines below, where
  // panic is called.
  const int line = __LINE__ + 2;
  try {
    // The hook reports at the throw, and the Panic still reaches this catch with the bare message
    // as what().
    zelk::panic("bad state");
  } catch (const Panic& caught) {
    EXPECT_STREQ(caught.what(), "bad state");
  }
  const std::string written = stream.text();
  EXPECT_TRUE(written.starts_with(fmt::format("CRITICAL: Application panicked! panicked at {}:{}:", __FILE__, line)))
      << written;
  EXPECT_TRUE(written.ends_with(":\nbad state\nApplication terminating due to panic\n")) << written;

  // Escaping a named thread: a zelk::panic is not reported a second time; a
  // payload that is not a text gives the location only.
  struct Case {
    std::function<void()> body;
    std::string text;
  };
  // The first case forms its expected text on the same line as its zelk::panic call, so __LINE__
  // matches the recorded location. A thrown int has no text, so only the location and a newline
  // are written.
  const Case cases[] = {
      {[] { zelk::panic("in thread"); }, fmt::format("panicked at {}:{}:", __FILE__, __LINE__)},
      {[] { throw 42; }, "panicked at unknown location\n"},
      {[] { throw std::runtime_error("escaped"); }, "panicked at unknown location:\nescaped\n"},
  };
  for (const auto& c : cases) {
    sink_->clear();
    // The stream keeps earlier output, so only text written after this size belongs to the current
    // case.
    const std::size_t before = stream.text().size();
    auto thread = os::spawn_named_thread("zelk-plugin-dlopen", c.body);
    ASSERT_TRUE(thread) << thread.error();
    thread->join();
    const std::string text = stream.text().substr(before);
    EXPECT_TRUE(text.starts_with("CRITICAL: Application panicked! " + c.text)) << text;
    // Searching from offset 1 skips the leading CRITICAL. A later one would mean the escape was
    // reported on top of the panic.
    EXPECT_EQ(text.find("CRITICAL", 1), std::string::npos) << "reported twice: " << text;
    EXPECT_TRUE(text.ends_with("\nApplication terminating due to panic\n")) << text;
    const auto records = hook_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].message.starts_with("CRITICAL: panic on thread 'zelk-plugin-dlopen' at ")) << records[0].message;
  }
  // Later panics then no longer write to this test's stream, which is destroyed when the test
  // returns.
  install_panic_hook(PanicHookOptions{});
}

using PanicHookDeathTest = PanicHook;

TEST_F(PanicHookDeathTest, UncaughtExceptionAndFatalSignalEndTheProcessWithTheReport) {
  // The threadsafe style re-runs the test binary for each death statement, so the hook is
  // installed inside the statement, in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto install = [] {
    PanicHookOptions options;
    options.timings.settle = std::chrono::milliseconds(1);
    options.cleanup = cleanup_without_pgrep();
    // The signal case expects "No download helper processes found", so this pattern must match no
    // running process.
    options.cleanup.pattern = "zelk-test-no-such-helper";
    install_panic_hook(std::move(options));
  };
  // An exception escaping a plain std::thread ends the process. The single dot in the pattern
  // stands for the newline after the colon.
  EXPECT_DEATH(
      {
        install();
        std::thread([] { throw std::runtime_error("lost"); }).join();
      },
      "CRITICAL: Application panicked! panicked at unknown location:.uncaught exception: lost.*"
      "Could not check for download helper processes.*Application terminating due to panic");
  // SIGBUS is reported as a fatal signal and, unlike the exception case, reaches the "none found"
  // and mDNS lines before the final line.
  EXPECT_DEATH(
      {
        install();
        std::raise(SIGBUS);
      },
      "CRITICAL: Application panicked! panicked at unknown location:.fatal signal SIGBUS.*"
      "No download helper processes found.*mDNS cleanup.*Application terminating due to panic");
}

}  // namespace
}  // namespace zelk::host
