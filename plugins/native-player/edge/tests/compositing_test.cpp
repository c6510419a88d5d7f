/*
 * Tests the native player's hole-compositing session against a headless shell app. begin_session
 * asks the hole arbiter for the player's hole and makes the main web view transparent,
 * emit_surface_presented sends at most one surface-presented event per session, and
 * release_player_hole restores the opaque background. The phase and sticky flag are read with no
 * app argument, so they are process-wide and carry over between tests in one process.
 * compositing_status combines them with a live read-back of the background and records a read-back
 * failure as text instead of failing.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>


#include "sink_recorder.hpp"
#include "zelk/core/json/writer.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/native_player_edge/compositing.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/webview_compositing/hole_arbiter.hpp"
#include "zelk/testing/io_thread.hpp"

namespace zelk::native_player_edge {
namespace {

using namespace std::chrono_literals;
using testing::SinkRecorder;
using webview_compositing::HoleArbiter;
using webview_compositing::HoleOwner;

using Runtime = zelk::testing::IoThread;

// Collects every log record for its lifetime so tests can pick out messages by prefix; starting()
// flushes first so records still queued are not missed.
class Logs {
 public:
  Logs() { core::add_sink(sink_, core::SinkFormat::Own); }
  ~Logs() { core::remove_sink(sink_); }
  std::vector<std::string> starting(std::string_view prefix) {
    core::flush_logs();
    std::vector<std::string> out;
    for (const auto& r : sink_->records())
      if (r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
  }

 private:
  std::shared_ptr<core::CaptureSink> sink_ = std::make_shared<core::CaptureSink>();
};

class CompositingTest : public ::testing::Test {
 protected:
  // The runner must be ready before the arbiter is registered as managed app state; without it
  // begin_session fails with 'state not managed'.
  void SetUp() override {
    ASSERT_TRUE(runner_.wait_ready());
    ASSERT_TRUE(app().manage(arbiter_));
  }
  const shell::AppHandle& app() { return runner_.handle(); }
  // Alpha of the main window's web-view background: 0 while the hole is open, 255 when resting.
  std::uint8_t alpha() { return app().windows().webview_background("main").value().a; }
  std::string status() { return core::json::write_compact(compositing_status(app())); }
  // Holds the main thread until the returned promise is set, so web-view calls time out.
  std::promise<void> block_main_thread() {
    std::promise<void> release;
    auto blocking = std::make_shared<std::promise<void>>();
    auto blocked = blocking->get_future();
    auto released = release.get_future().share();
    // The main-thread task signals that it has started, then waits on the shared future; the
    // promise sits behind a shared_ptr and the future is shared so the lambda stays copyable.
    EXPECT_TRUE(app().run_on_main_thread([blocking, released] {
      blocking->set_value();
      released.wait();
    }));
    // Waiting until the task runs makes sure the main thread is occupied before the caller's
    // web-view call is made.
    blocked.wait();
    return release;
  }

  // First in, last out: the runtime's and the runner's threads may log until they stop.
  Logs logs_;
  Runtime runtime_;
  shell::App app_{runtime_.executor()};
  shell::HeadlessRunner runner_{app_};
  // A 100 ms web-view wait keeps the timeout cases short.
  std::shared_ptr<HoleArbiter> arbiter_ = std::make_shared<HoleArbiter>(webview_compositing::Timings{.webview_wait = 100ms});
  SinkRecorder sink_;
};

TEST_F(CompositingTest, OneSurfacePresentedPerHoleSession) {
  ASSERT_TRUE(begin_session(app()));
  EXPECT_EQ(compositing_phase(), CompositingPhase::HoleOpen);
  EXPECT_TRUE(arbiter_->holds(HoleOwner::Player));
  EXPECT_EQ(alpha(), 0);
  EXPECT_EQ(status(),
            R"({"phase":"HoleOpen","surfacePresentedSticky":false,"liveBackgroundTransparent":true,)"
            R"("liveReadbackError":null})");
  EXPECT_EQ(logs_.starting("[native-player] linux compositing:"),
            std::vector<std::string>{"[native-player] linux compositing: HoleOpen (requested from arbiter)"});

  // The notification and the watchdog race for the first frame; only one signal goes out.
  std::thread other([] { emit_surface_presented("canplayFallback"); });
  emit_surface_presented("firstFrameReady");
  other.join();
  // A later emit in the same session is dropped because the sticky flag is already set.
  emit_surface_presented("firstFrameReady");
  const auto sent = sink_.payloads(kSurfacePresentedEventName);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0] == R"({"reason":"firstFrameReady"})" || sent[0] == R"({"reason":"canplayFallback"})") << sent[0];
  EXPECT_TRUE(surface_presented_sticky());
  EXPECT_EQ(logs_.starting("[native-player] linux compositing: surface-presented (").size(), 1u);

  // Releasing returns the hole, clears the sticky flag and restores an opaque background.
  ASSERT_TRUE(release_player_hole(app()));
  EXPECT_EQ(compositing_phase(), CompositingPhase::Resting);
  EXPECT_FALSE(surface_presented_sticky());
  EXPECT_EQ(alpha(), 255);
  EXPECT_EQ(status(),
            R"({"phase":"Resting","surfacePresentedSticky":false,"liveBackgroundTransparent":false,)"
            R"("liveReadbackError":null})");
  EXPECT_EQ(logs_.starting("[native-player] linux compositing: Resting").back(),
            "[native-player] linux compositing: Resting (released to arbiter)");

  // A new session may send its own signal again, making two in total.
  ASSERT_TRUE(begin_session(app()));
  emit_surface_presented("firstFrameReady");
  EXPECT_EQ(sink_.payloads(kSurfacePresentedEventName).back(), R"({"reason":"firstFrameReady"})");
  EXPECT_EQ(sink_.payloads(kSurfacePresentedEventName).size(), 2u);

  // A destroy that keeps the hole still ends the session's signal.
  clear_surface_presented();
  emit_surface_presented("canplayFallback");
  EXPECT_EQ(sink_.payloads(kSurfacePresentedEventName).back(), R"({"reason":"canplayFallback"})");
  EXPECT_TRUE(release_player_hole(app()));
}

TEST_F(CompositingTest, ArbiterFailuresLeaveThePhaseResting) {
  // With the main thread held, the arbiter's web-view call waits 100 ms and fails, and the phase
  // stays Resting.
  auto release = block_main_thread();
  auto opened = begin_session(app());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), NativePlayerError::engine("webview transparency timed out waiting for with_webview"));
  EXPECT_EQ(compositing_phase(), CompositingPhase::Resting);
  EXPECT_EQ(logs_.starting("[native-player] linux compositing: HoleOpening failed: "),
            std::vector<std::string>{"[native-player] linux compositing: HoleOpening failed: webview transparency "
                                     "timed out waiting for with_webview"});
  // A failed read-back goes into the record, not out as an error.
  EXPECT_EQ(status(),
            R"({"phase":"Resting","surfacePresentedSticky":false,"liveBackgroundTransparent":null,)"
            R"("liveReadbackError":"webview transparency timed out waiting for with_webview"})");
  // The main thread must be freed before the next session can reach the web view.
  release.set_value();

  ASSERT_TRUE(begin_session(app()));
  // Blocked only after a successful open, so it is the release that times out.
  release = block_main_thread();
  auto closed = release_player_hole(app());
  // Released before the assertion, so a failing ASSERT cannot leave the main thread held.
  release.set_value();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "linux native player: webview transparency timed out waiting for with_webview");
  EXPECT_EQ(compositing_phase(), CompositingPhase::Resting);
  // A failed release logs no Resting line, although the phase reads Resting.
  EXPECT_TRUE(logs_.starting("[native-player] linux compositing: Resting").empty());
}

// No arbiter is managed at first and the app is built with no windows, so each precondition fails
// in turn.
TEST(Compositing, WithoutAnArbiterOrAMainWindowNothingOpens) {
  Runtime runtime;
  shell::App app(runtime.executor(), shell::AppOptions{.windows = {}});
  auto unmanaged = begin_session(app.handle());
  ASSERT_FALSE(unmanaged);
  EXPECT_EQ(unmanaged.error().text(), "state not managed");
  ASSERT_TRUE(app.handle().manage(std::make_shared<HoleArbiter>()));
  auto windowless = begin_session(app.handle());
  ASSERT_FALSE(windowless);
  EXPECT_EQ(windowless.error().text(), "main webview window not found");
  EXPECT_EQ(compositing_phase(), CompositingPhase::Resting);
  EXPECT_EQ(core::json::write_compact(compositing_status(app.handle())),
            R"({"phase":"Resting","surfacePresentedSticky":false,"liveBackgroundTransparent":null,)"
            R"("liveReadbackError":"main webview window not found"})");
}

TEST(Compositing, ASignalWithoutASinkIsLostButStillCounts) {
  // Only meaningful before any test of this process filled the process-wide sink.
  if (event_sink().installed()) GTEST_SKIP() << "the process-wide sink is already filled";
  // Clearing first makes the next emit the session's first signal.
  clear_surface_presented();
  emit_surface_presented("firstFrameReady");
  EXPECT_TRUE(surface_presented_sticky());
  SinkRecorder sink;
  // The signal sent while there was no sink already set the sticky flag, so this one is suppressed
  // even with a recorder present.
  emit_surface_presented("firstFrameReady");
  EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace zelk::native_player_edge
