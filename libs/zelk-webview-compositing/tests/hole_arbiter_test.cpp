/*
 * Tests HoleArbiter against the headless shell. The cases are: owners sharing the hole as flags, a
 * main thread that does not answer in time, and calls made on the main thread itself. They also
 * cover a missing main window, the resting colour retried until the window appears or given up,
 * and child windows destroyed directly or through a posted message. Logs captures records at debug
 * level so tests can compare exact messages, and HoleArbiterTest supplies an app whose main window
 * is ready.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>


#include "zelk/core/logging.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/webview_compositing/hole_arbiter.hpp"
#include "zelk/testing/io_thread.hpp"

namespace zelk::webview_compositing {
namespace {

using namespace std::chrono_literals;

using Runtime = zelk::testing::IoThread;

class Logs {
 public:
  // Debug level is needed because the join and release messages are logged at debug.
  Logs() {
    (void)core::set_levels("debug");
    core::add_sink(sink_, core::SinkFormat::Own);
  }
  // Removes the sink and sets the level to info so later tests do not keep capturing.
  ~Logs() {
    core::remove_sink(sink_);
    (void)core::set_levels("info");
  }
  // Messages that start with `prefix`.
  std::vector<std::string> starting(std::string_view prefix) {
    // Records are flushed before reading so lines logged just before are not missed.
    core::flush_logs();
    std::vector<std::string> out;
    for (const auto& r : sink_->records())
      if (r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<core::CaptureSink> sink_ = std::make_shared<core::CaptureSink>();
};

class HoleArbiterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runner_.wait_ready()); }
  const shell::AppHandle& app() { return runner_.handle(); }
  // value() throws when the background cannot be read, turning a lookup failure into a test error.
  std::uint8_t alpha() { return app().windows().webview_background("main").value().a; }

  // Member order matters: the runtime is built before the app that takes its executor, and the
  // runner after the app; destruction runs in reverse.
  Runtime runtime_;
  shell::App app_{runtime_.executor()};
  shell::HeadlessRunner runner_{app_};
  Logs logs_;
};

TEST_F(HoleArbiterTest, OwnersShareTheHoleAndTheLastOneClosesIt) {
  auto arbiter = std::make_shared<HoleArbiter>();
  const auto P = HoleOwner::Player, G = HoleOwner::GalaxyMap;
  enum Op { Open, Close };
  struct Step {
    Op op;
    HoleOwner owner;
    std::uint8_t alpha_after;
    const char* logged;
  };
  // Each step makes one call, then expects the resulting alpha and exactly one compositing log
  // line, so both the colour and the branch taken are checked.
  const Step steps[] = {
      {Close, P, 255, "[webview-compositing] hole closed (player was last owner)"},  // nobody held it
      {Open, P, 0, "[webview-compositing] hole opened for player (WebView2 A=0)"},
      {Open, G, 0, "[webview-compositing] galaxy-map joined an already-open hole"},
      {Open, P, 0, "[webview-compositing] player joined an already-open hole"},
      {Close, P, 0, "[webview-compositing] player released; hole stays open for another owner"},
      {Close, G, 255, "[webview-compositing] hole closed (galaxy-map was last owner)"},
      // Flags, not counts: two opens and one close release the hole.
      {Open, G, 0, "[webview-compositing] hole opened for galaxy-map (WebView2 A=0)"},
      {Open, G, 0, "[webview-compositing] galaxy-map joined an already-open hole"},
      {Close, G, 255, "[webview-compositing] hole closed (galaxy-map was last owner)"},
  };
  for (const auto& [op, owner, alpha_after, logged] : steps) {
    SCOPED_TRACE(logged);
    logs_.clear();
    auto result = op == Open ? arbiter->open_hole(app(), owner) : arbiter->close_hole(app(), owner);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(alpha(), alpha_after);
    EXPECT_EQ(logs_.starting("[webview-compositing]"), std::vector<std::string>{logged});
  }
  // After the last close the background is opaque, so the probe reads false.
  EXPECT_EQ(arbiter->probe_webview_transparency(app()).value(), false);
}

TEST_F(HoleArbiterTest, AWebViewThatDoesNotAnswerInTimeLeavesTheHoleClosed) {
  auto arbiter = std::make_shared<HoleArbiter>(Timings{.webview_wait = 50ms});
  std::promise<void> release;
  std::promise<void> blocking;
  // Occupies the main thread until release is set, so the queued colour change cannot run within
  // the 50ms wait.
  ASSERT_TRUE(app().run_on_main_thread([&] {
    blocking.set_value();
    release.get_future().wait();
  }));
  // Waiting here ensures the main thread is busy before open_hole queues its task.
  blocking.get_future().wait();
  auto opened = arbiter->open_hole(app(), HoleOwner::Player);
  // Released before the asserts so the main thread is freed even if an assert ends the test.
  release.set_value();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "webview transparency timed out waiting for with_webview");
  // The failed open took the Player flag back.
  EXPECT_FALSE(arbiter->holds(HoleOwner::Player));
  EXPECT_EQ(logs_.starting("[webview-compositing] player failed to open hole: webview transparency timed out").size(),
            1u);
}

TEST_F(HoleArbiterTest, ACallerOnTheMainThreadChangesTheBackgroundInPlace) {
  auto arbiter = std::make_shared<HoleArbiter>(Timings{.webview_wait = 50ms});
  std::promise<std::expected<void, std::string>> done;
  // Run on the main thread itself; with a 50ms wait a queued change would time out, so success
  // shows the in-place branch ran.
  ASSERT_TRUE(app().run_on_main_thread([&] { done.set_value(arbiter->open_hole(app(), HoleOwner::GalaxyMap)); }));
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_EQ(alpha(), 0);
  EXPECT_TRUE(arbiter->probe_webview_transparency(app()).value());
}

TEST(HoleArbiter, WithoutAMainWindowOpeningFailsAndClearsTheFlag) {
  Runtime runtime;
  // An app with no windows, so every main-window lookup fails.
  shell::App app(runtime.executor(), shell::AppOptions{.windows = {}});
  auto arbiter = std::make_shared<HoleArbiter>();
  auto opened = arbiter->open_hole(app.handle(), HoleOwner::Player);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "main webview window not found");
  EXPECT_FALSE(arbiter->holds(HoleOwner::Player));
  EXPECT_EQ(main_window_hwnd(app.handle()).error(), "main webview window not found");
  // Without a main window the resting colour cannot be applied either.
  EXPECT_FALSE(arbiter->apply_resting_background(app.handle()));
}

TEST(HoleArbiter, TheRestingColourIsRetriedUntilTheMainWebViewAppears) {
  Runtime runtime;
  shell::App app(runtime.executor(), shell::AppOptions{.windows = {}});
  shell::HeadlessRunner runner(app);
  ASSERT_TRUE(runner.wait_ready());
  Logs logs;
  // 400 tries 5ms apart give the retry thread about 2s, enough for the window created below to
  // appear.
  auto arbiter = std::make_shared<HoleArbiter>(Timings{.resting_attempts = 400, .resting_retry = 5ms});
  auto settled = arbiter->ensure_resting_background(runner.handle());
  // The in-place attempt failed, so a thread is retrying and the future is not ready yet.
  EXPECT_EQ(settled.wait_for(0ms), std::future_status::timeout) << "no main web view yet";
  // The window is created on the main thread; a later retry then applies alpha 255.
  ASSERT_TRUE(runner.handle().run_on_main_thread([&] { (void)runner.handle().windows().create({.label = "main"}); }));
  ASSERT_EQ(settled.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(runner.handle().windows().webview_background("main").value(), (shell::WebViewColor{255, 0, 0, 0}));
  const auto applied = logs.starting("[webview-compositing] resting opaque black applied (webview ready, attempt ");
  // Exactly one success line, because the thread stops at its first successful attempt.
  EXPECT_EQ(applied.size(), 1u);
}

TEST(HoleArbiter, TheRestingRetryGivesUpAfterItsAttempts) {
  Runtime runtime;
  shell::App app(runtime.executor(), shell::AppOptions{.windows = {}});
  Logs logs;
  // 3 tries at 1ms give up within milliseconds, far inside the 10s wait.
  auto arbiter = std::make_shared<HoleArbiter>(Timings{.resting_attempts = 3, .resting_retry = 1ms});
  ASSERT_EQ(arbiter->ensure_resting_background(app.handle()).wait_for(10s), std::future_status::ready);
  EXPECT_EQ(logs.starting("[webview-compositing] main webview never appeared — unpainted frames may show WebView2's "
                          "white default")
                .size(),
            1u);
}

TEST_F(HoleArbiterTest, ChildWindowsAreDestroyedByTheirOwnerThread) {
  auto& windows = app().windows();
  const auto main = main_window_hwnd(app()).value();
  // Created on the test thread, so this thread owns it and its destroy happens directly.
  const auto child = windows.create_child({.parent = main}).value();  // owned by this thread
  // The zero handle is ignored without any log.
  destroy_child_window(windows, 0, kDestroyChildMessage, "[native-player]");  // nothing
  destroy_child_window(windows, child, kDestroyChildMessage, "[native-player]");
  EXPECT_FALSE(windows.is_window(child));
  EXPECT_EQ(logs_.starting("[native-player] linux child HWND destroyed"),
            std::vector<std::string>{"[native-player] linux child HWND destroyed (direct)"});

  // A second destroy of the same handle finds no owner and only logs.
  destroy_child_window(windows, child, kDestroyChildMessage, "[native-player]");
  EXPECT_EQ(logs_.starting("[native-player] linux remove_view: window already gone").size(), 1u);

  // Another thread's child: posted, then destroyed when its owner drains its messages.
  std::promise<shell::RawWindowHandle> made;
  std::promise<void> posted;
  std::thread owner([&] {
    const auto theirs = windows.create_child({.parent = main}).value();
    made.set_value(theirs);
    // The owner drains only after the destroy is posted, so the test can see the window still
    // alive in between.
    posted.get_future().wait();
    drain_posted_destroy(windows, theirs, kDestroyChildMessage, "[native-player]");
  });
  const auto theirs = made.get_future().get();
  destroy_child_window(windows, theirs, kDestroyChildMessage, "[native-player]");
  EXPECT_TRUE(windows.is_window(theirs)) << "only its owner may destroy it";
  EXPECT_EQ(logs_.starting("[native-player] linux child HWND destroy posted to owner thread").size(), 1u);
  posted.set_value();
  // Joining first guarantees the drain has run before the window is checked.
  owner.join();
  EXPECT_FALSE(windows.is_window(theirs));
  EXPECT_EQ(logs_.starting("[native-player] linux child HWND destroyed (posted)").size(), 1u);
}

}  // namespace
}  // namespace zelk::webview_compositing
