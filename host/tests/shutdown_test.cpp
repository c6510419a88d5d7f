/*
 * Tests the host's exit path: when an exit is refused so the app stays resident in tray server
 * mode, how the plugin shutdown and native playback stop are bounded by the timings in
 * ShutdownHooks, and how interrupt signals drive a shutdown. The fixture builds a fresh headless
 * App for each case, with its own ShutdownHooks and ServerModeState handed to the app as managed
 * state, and captures log records so tests can match target, level and exact message. Gate holds a
 * hook on its own thread until the test opens it; finished_ counts held hooks that returned, and
 * TearDown waits for them.
 */
#include "shutdown/shutdown.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_lifecycle.hpp"
#include "server_mode/state.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/shell/window.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  // The condition is checked every 5 ms, and once more after the deadline, so a condition met
  // during the last sleep still counts.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A plugin shutdown the test holds until it lets go.
struct Gate {
  // entered counts threads that reached pass(); TearDown compares it with finished_ to know when
  // every held thread has returned.
  std::atomic<int> entered{0};
  std::atomic<bool> open{false};
  void pass() {
    // Counted before waiting, so a test can see that a hook has started while it is still held.
    ++entered;
    while (!open.load()) std::this_thread::sleep_for(2ms);
  }
};

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = os::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
    ASSERT_TRUE(runtime) << runtime.error();
    runtime_ = std::move(*runtime);
    core::add_sink(log_);
    fresh();
  }
  // A new app with fresh state, for each case of a table.
  void fresh() {
    // The runner is reset before the app because it is built over *app_.
    runner_.reset();
    app_.reset();
    log_->clear();
    plugin_shutdowns_ = 0;
    hooks_ = std::make_shared<ShutdownHooks>();
    // The default hook only counts calls; the tests expect 0 or 1.
    hooks_->shutdown_plugins = [this] { ++plugin_shutdowns_; };
    hooks_->timings.plugin_shutdown = 2s;
    server_mode_ = std::make_shared<ServerModeState>();
    // The test keeps its own pointers to both managed objects, so it can set flags before start()
    // and read counters afterwards.
    app_.emplace(runtime_->executor());
    app_->handle().manage(hooks_);
    app_->handle().manage(server_mode_);
  }
  void TearDown() override {
    runner_.reset();
    core::remove_sink(log_);
    // The gate opens before the wait, or a held thread could never reach finished_ and the wait
    // would use its full 5 s.
    gate_.open = true;
    // Let a held shutdown thread finish before the state it touches goes away.
    eventually([&] { return gate_.entered.load() == 0 || finished_.load() == gate_.entered.load(); });
  }

  // handle_run_event handles the app's run events; the case stops here if the app never reaches
  // Ready.
  void start() { runner_.emplace(*app_, &handle_run_event); ASSERT_TRUE(runner_->wait_ready()); }
  void hold_plugin_shutdown() {
    // This replaces the counting hook, so plugin_shutdowns_ stays 0 in tests that hold the
    // shutdown.
    hooks_->shutdown_plugins = [this] {
      gate_.pass();
      ++finished_;
    };
  }

  bool logged(std::string_view target, core::LogLevel level, std::string_view message) {
    for (const auto& r : log_->records())
      if (r.target == target && r.level == level && r.message == message) return true;
    return false;
  }

  std::unique_ptr<os::Runtime> runtime_;
  std::optional<shell::App> app_;
  std::optional<shell::HeadlessRunner> runner_;
  std::shared_ptr<ShutdownHooks> hooks_ = std::make_shared<ShutdownHooks>();
  std::shared_ptr<ServerModeState> server_mode_ = std::make_shared<ServerModeState>();
  std::shared_ptr<core::CaptureSink> log_ = std::make_shared<core::CaptureSink>();
  std::atomic<int> plugin_shutdowns_{0};
  std::atomic<int> finished_{0};
  Gate gate_;
};

TEST_F(ShutdownTest, ExitIsRefusedOnlyWhenResidentWithoutACode) {
  struct Case {
    const char* name;
    bool resident;
    bool quitting;
    bool with_code;  // an exit with code 0 (tray quit) instead of the last window closing
    bool refused;
  };
  // Only the first row is refused: resident, not already quitting and no exit code.
  const Case cases[] = {
      {"last window closed while resident", true, false, false, true},
      {"tray quit while resident", true, false, true, false},
      {"last window closed while already quitting", true, true, false, false},
      {"last window closed, close-to-tray off", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    server_mode_->resident = c.resident;
    server_mode_->quitting = c.quitting;
    start();
    if (c.with_code) {
      runner_->handle().exit(0);
    } else {
      ASSERT_TRUE(runner_->handle().windows().destroy("main"));
    }
    // A refusal shows only as no exit, so refused cases wait just 300 ms; accepted ones get 5 s.
    auto outcome = runner_->wait_exit(c.refused ? 300ms : 5s);
    EXPECT_EQ(outcome.has_value(), !c.refused);
    EXPECT_EQ(logged("Zelk::app_builder", core::LogLevel::info,
                     "🫥 Last window closed; staying resident in tray server mode"),
              c.refused);
    EXPECT_EQ(plugin_shutdowns_.load(), c.refused ? 0 : 1);
    // quitting ends up true exactly when the exit went ahead.
    EXPECT_EQ(server_mode_->quitting.load(), !c.refused);
    if (!c.refused) {
      EXPECT_TRUE(logged("Zelk::app_builder", core::LogLevel::info, "🛑 Exit requested, shutting down plugins..."));
      EXPECT_TRUE(logged("Zelk::app_builder", core::LogLevel::info, "✅ All plugins shut down successfully"));
    }
  }
}

TEST_F(ShutdownTest, HangingPluginShutdownIsCutOffAndTheExitGoesOn) {
  hold_plugin_shutdown();
  // A 150 ms bound is what the time-out line prints as 0.15s.
  hooks_->timings.plugin_shutdown = 150ms;
  hooks_->timings.native_playback_stop = 100ms;
  // The playback stop fails at once, and its text must appear in the server-mode warning while the
  // exit continues.
  hooks_->stop_native_playback = []() -> std::expected<void, std::string> { return std::unexpected("player host gone"); };
  start();
  const auto began = std::chrono::steady_clock::now();
  runner_->handle().exit(0);
  auto outcome = runner_->wait_exit(5s);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->exit_code, 0);
  // Under 3 s shows that the exit did not wait for the held plugin shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  // On a loaded machine the shutdown thread may reach the plugins only after the wait ran out.
  EXPECT_TRUE(eventually([&] { return gate_.entered.load() == 1; }));

  EXPECT_TRUE(logged("Zelk::server_mode", core::LogLevel::warn,
                     "failed to stop native playback for server mode: player host gone"));
  EXPECT_TRUE(logged("Zelk::app_builder", core::LogLevel::err, "Plugin shutdown timed out after 0.15s; continuing exit"));
  EXPECT_FALSE(logged("Zelk::app_builder", core::LogLevel::info, "✅ All plugins shut down successfully"));

  // Releasing the held thread lets finished_ reach 1 before TearDown.
  gate_.open = true;
  EXPECT_TRUE(eventually([&] { return finished_.load() == 1; }));
}

TEST_F(ShutdownTest, PlaybackStopThatNeverAnswersIsBounded) {
  hooks_->timings.native_playback_stop = 100ms;
  // This stop never returns within its 100 ms bound, which the warning prints as 0.1s; the plugins
  // are still shut down once.
  hooks_->stop_native_playback = [this]() -> std::expected<void, std::string> {
    gate_.pass();
    ++finished_;
    return {};
  };
  start();
  runner_->handle().exit(0);
  ASSERT_TRUE(runner_->wait_exit(5s));
  EXPECT_TRUE(logged("Zelk::server_mode", core::LogLevel::warn,
                     "failed to stop native playback for server mode: no answer from the player host within 0.1s"));
  EXPECT_EQ(plugin_shutdowns_.load(), 1);
}

TEST_F(ShutdownTest, WaitDefaultsToSixSecondsAndAShutdownStartsOnce) {
  // A standalone hooks object, not managed by any app, so shutdown_plugins_bounded is called
  // directly.
  ShutdownHooks hooks;
  EXPECT_EQ(hooks.timings.plugin_shutdown, 6s);
  // The time-out line shows whole seconds without a fraction.
  hooks.timings.plugin_shutdown = 1s;
  hooks.shutdown_plugins = [this] { gate_.pass(); ++finished_; };
  // It returns false when the 1 s wait runs out while the hook is held.
  EXPECT_FALSE(shutdown_plugins_bounded(hooks, "Zelk::app_builder"));
  EXPECT_TRUE(logged("Zelk::app_builder", core::LogLevel::err, "Plugin shutdown timed out after 1s; continuing exit"));
  // Started once: a later request neither waits nor starts another.
  EXPECT_TRUE(shutdown_plugins_bounded(hooks, "Zelk::app_builder"));
  gate_.open = true;
  EXPECT_TRUE(eventually([&] { return finished_.load() == 1; }));
  // The timed-out run logs its end from its own thread: wait for it before the log capture goes.
  EXPECT_TRUE(eventually([&] {
    return logged("Zelk::app_builder", core::LogLevel::info, "✅ All plugins shut down successfully");
  }));
  // Still one entry: the second call started no new run.
  EXPECT_EQ(gate_.entered.load(), 1);
}

TEST_F(ShutdownTest, InterruptShutsPluginsDownOnceAndExitsWithZero) {
  start();
  ASSERT_TRUE(start_interrupt_listener(runner_->handle()));
  EXPECT_TRUE(logged("Zelk::shutdown", core::LogLevel::info, "✅ Signal handler registered (Ctrl+C)"));
  // SIGTERM sent to this process must take the same path the log reports as Ctrl+C.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  auto outcome = runner_->wait_exit(5s);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->exit_code, 0);
  EXPECT_TRUE(logged("Zelk::shutdown", core::LogLevel::warn, "🛑 Ctrl+C received, initiating graceful shutdown..."));
  EXPECT_TRUE(logged("Zelk::shutdown", core::LogLevel::info, "🔌 Shutting down all plugins..."));
  EXPECT_TRUE(logged("Zelk::shutdown", core::LogLevel::info, "✅ All plugins shut down successfully"));
  // The exit request that follows does not shut the plugins down a second time.
  EXPECT_EQ(plugin_shutdowns_.load(), 1);
}

TEST_F(ShutdownTest, SecondInterruptEndsTheProcessAtOnce) {
  // The threadsafe style runs the death test in a freshly started child, as the fixture already
  // has runtime threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the child, the first SIGINT starts a shutdown that is held at the gate for up to 60 s; the
  // second must end the process with kInterruptExitCode. Codes 2, 3 and 4 show which step failed
  // instead.
  EXPECT_EXIT(
      {
        hold_plugin_shutdown();
        hooks_->timings.plugin_shutdown = 60s;
        start();
        if (!start_interrupt_listener(runner_->handle())) std::_Exit(2);
        ::raise(SIGINT);
        if (!eventually([&] { return gate_.entered.load() == 1; })) std::_Exit(3);
        ::raise(SIGINT);
        std::this_thread::sleep_for(10s);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(kInterruptExitCode), "");
}

}  // namespace
}  // namespace zelk::host
