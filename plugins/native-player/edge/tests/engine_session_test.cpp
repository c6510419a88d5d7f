/*
 * Tests EngineSessions, which holds the live playback session with its engine and tick threads and
 * its video surface, against fake media engines built by test::FakeEngines. SessionTest passes in
 * SessionServices whose compositing and diagnostics hooks append short texts to a Recorder, so a
 * test can assert the exact order of side effects. It also sets short timing bounds, so the paths
 * where the engine thread is wedged finish within a test's time. The cases cover calls made with
 * no session, held bounds, preview routing over a real preview stack, wedged engine threads,
 * failed or replaced loads, loads and destroys racing each other, and watchdogs run from a virtual
 * clock. Many cases end by checking that the app has no child windows and no np-engine or np-tick
 * threads left.
 */
#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "session_test_support.hpp"
#include "zelk/native_player_edge/engine_session.hpp"
#include "zelk/native_player_edge/preview_stack.hpp"
#include "zelk/native_player_edge/preview_stack_ops.hpp"
#include "zelk/os/threads.hpp"
#include "zelk/testing/eventually.hpp"
#include "zelk/testing/virtual_clock.hpp"

namespace zelk::native_player_edge {
namespace {

using namespace std::chrono_literals;
using test::calls_named;

// What the session handed to its seams, as short texts in arrival order. Any thread.
class Recorder {
 public:
  // Records one entry and wakes every waiter in wait_for; the notify comes after the lock's scope,
  // so woken threads do not block on the mutex straight away.
  void add(std::string entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
  }
  // Returns a copy taken under the lock, so the caller can compare it freely while the seams go on
  // recording from other threads.
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t count(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](auto& e) { return e.starts_with(prefix); }));
  }
  // Blocks until at least n entries start with prefix, or until limit passes, in which case it
  // returns false. The predicate is checked again on every notify and every spurious wake-up, so a
  // count reached before the call returns at once.
  bool wait_for(std::string_view prefix, std::size_t n = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                    [&](auto& e) { return e.starts_with(prefix); })) >= n;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// Counts prefixed entries in a plain vector, such as a fake engine's call list. Unlike Recorder,
// it takes no lock.
std::size_t count_prefixed(const std::vector<std::string>& calls, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
}

// Live threads of a session, by their registry names.
std::size_t session_threads() {
  // Counts by name in the OS thread registry, so it finds only the threads the session registers
  // as np-engine and np-tick.
  std::size_t n = 0;
  for (const auto& t : os::registered_threads())
    if (t.name == "np-engine" || t.name == "np-tick") ++n;
  return n;
}

// Fixture shared by the session tests. It owns the surfaces, the fake engine factory and the
// Recorder that the hooks in services() write to.
class SessionTest : public test::AppFixture {
 protected:
  // Drops the fixture's reference to the sessions object, so the session is torn down while the
  // fixture's surfaces, engines and recorder still exist.
  void TearDown() override { sessions_.reset(); }

  // Builds services whose timings match the texts the tests expect: 200ms for a debug snapshot,
  // 300ms for a state request, 2s for start-up and 3s per thread join.
  SessionServices services() {
    SessionServices s;
    s.make_engine = engines_.factory();
    s.timings.join_wait = 3s;
    s.timings.tick_interval = 20ms;
    s.timings.snapshot_wait = 200ms;
    s.timings.state_wait = 300ms;
    s.timings.ready_wait = 2s;
    // Each compositing hook records its name and reports success, so only the order of the calls
    // is under test.
    s.compositing.begin_session = [this]() -> std::expected<void, NativePlayerError> {
      record_.add("begin_session");
      return {};
    };
    s.compositing.release_player_hole = [this]() -> std::expected<void, NativePlayerError> {
      record_.add("release_player_hole");
      return {};
    };
    s.compositing.clear_surface_presented_sticky = [this] { record_.add("clear_sticky"); };
    s.compositing.emit_surface_presented = [this](std::string_view reason) { record_.add(fmt::format("presented:{}", reason)); };
    // Records the URL kind of each armed crash marker. The loads traced later in this file give
    // "arm:file" for a file URL and "arm:hls" for an m3u8 URL.
    s.diagnostics.arm_crash_marker = [this](const std::filesystem::path&, const SessionStartFacts& f) {
      record_.add(fmt::format("arm:{}", url_kind_name(f.url_kind)));
    };
    s.diagnostics.disarm_crash_marker = [this](const std::filesystem::path&) { record_.add("disarm"); };
    return s;
  }

  // Keeps the created object in sessions_ so that TearDown, or a scoped case calling reset, can
  // end it.
  std::shared_ptr<EngineSessions> make(SessionServices s) {
    sessions_ = EngineSessions::create(app(), surfaces_, std::move(s));
    return sessions_;
  }

  std::shared_ptr<VideoSurfaces> surfaces_ = std::make_shared<VideoSurfaces>(app());
  // Optional hook run on each fake engine as the factory builds it. The lambda below reads it at
  // build time, so setting it before a load scripts only the engines built afterwards.
  std::function<void(media::FakeMediaEngine&)> prepare_;
  test::FakeEngines engines_{[this](media::FakeMediaEngine& e) {
    if (prepare_) prepare_(e);
  }};
  Recorder record_;
  std::shared_ptr<EngineSessions> sessions_;
};

// With no session, every engine operation fails with the same "no active session" error.
// set_bounds is the exception: it succeeds and holds the rectangle for later.
TEST_F(SessionTest, EveryOperationWithoutASessionFailsButBoundsAreHeld) {
  auto sessions = make(services());
  const auto none = NativePlayerError::engine("no active session");
  // Each operation is paired with its name, so that a failing expectation in the loop reports
  // which call it was.
  const std::vector<std::pair<std::string, std::function<std::expected<void, NativePlayerError>()>>> ops{
      {"play", [&] { return sessions->engine_play(); }},
      {"pause", [&] { return sessions->engine_pause(); }},
      {"rate", [&] { return sessions->engine_set_playback_rate(2.0f); }},
      {"volume", [&] { return sessions->engine_set_volume(0.5f, false); }},
      {"track", [&] { return sessions->engine_set_audio_track(1); }},
      {"commit", [&] { return sessions->engine_commit_seek(1, 1, 1, "exact"); }},
      {"preview tolerant", [&] { return sessions->engine_preview_seek_tolerant(1); }},
      {"preview exact", [&] { return sessions->engine_preview_seek_exact(1); }},
      {"stack seek", [&] { return sessions->preview_stack_seek(1, 1, "http://127.0.0.1:9/i.m3u8", 1); }},
      {"hold", [&] { return sessions->hold_preview_frame(); }},
      {"release", [&] { return sessions->release_preview_frame(); }},
      {"cancel", [&] { return sessions->cancel_preview(); }},
  };
  for (const auto& [name, op] : ops) EXPECT_EQ(op(), std::unexpected(none)) << name;
  EXPECT_EQ(sessions->deliver_preview_outcome(PreviewSlot::Zero, 1, 1, {}).error(), none);
  EXPECT_EQ(sessions->debug_snapshot().error(), none);
  EXPECT_EQ(sessions->get_engine_state().error(), none);
  // The None route is checked before any session lookup, so it succeeds here.
  EXPECT_EQ(sessions->route_preview_seek(1, 1, 1, PreviewSeekRoute::None, std::nullopt), (std::expected<void, NativePlayerError>{}))
      << "the none route does nothing, session or not";
  EXPECT_FALSE(sessions->has_active_session());
  EXPECT_TRUE(sessions->set_bounds({10, 20, 640, 360}).has_value());
  EXPECT_TRUE(logs_->wait_for(
      "[native-player] linux set_bounds before session — holding 640x360 at (10,20) for              replay at session "
      "start"));
}

// Only the last bounds set before a session are held. They are applied once to the new surface's
// window, and afterwards bounds go through the engine.
TEST_F(SessionTest, HeldBoundsAreReplayedOnceOntoTheNextSurface) {
  auto sessions = make(services());
  ASSERT_TRUE(sessions->set_bounds({1, 2, 3, 4}));
  // This replaces the first held rectangle, so the replay line names 640x360 at (10,20).
  ASSERT_TRUE(sessions->set_bounds({10, 20, 640, 360}));
  ASSERT_TRUE(sessions->load_blocking("file:///tmp/a.mp4", 0));
  EXPECT_TRUE(logs_->wait_for("[native-player] linux replaying held bounds 640x360 at (10,20) onto the new surface"));
  const auto surface = sessions->live_session()->surface;
  EXPECT_EQ(app().windows().bounds(surface).value(), (shell::Rect{10, 20, 640, 360}));
  // The replay sets the window bounds directly, so the engine receives no UpdateVideoStream
  // command for it.
  EXPECT_TRUE(calls_named(engines_.latest(), {"update_video_stream"}).empty()) << "the replay queues no resize";

  // The second load finds nothing held, so the replay line is still logged only once.
  ASSERT_TRUE(sessions->load_blocking("file:///tmp/b.mp4", 0));
  EXPECT_EQ(logs_->containing("replaying held bounds").size(), 1u) << "the held bounds were taken";

  ASSERT_TRUE(sessions->set_bounds({0, 0, 320, 180}));  // with a session: applied and the engine told
  ASSERT_TRUE(sessions->engine_play());
  ASSERT_TRUE(sessions->engine_pause());
  // drain waits until the fake engine has processed its queued calls.
  ASSERT_TRUE(engines_.latest().drain(1s));
  (void)sessions->debug_snapshot();  // a round trip through the engine thread
  // The engine saw the resize, the play and the pause in the order they were issued.
  EXPECT_EQ(calls_named(engines_.latest(), {"update_video_stream", "play", "pause"}),
            (std::vector<std::string>{"update_video_stream(320, 180)", "play", "pause"}));
}

// The session over a real preview stack whose engines are fakes: an i-frame preview lands on a
// preview surface above the main one, settles to the interface, and goes with the session.
TEST_F(SessionTest, APreviewSeekIsPresentedAboveTheMainSurfaceAndSettledToTheInterface) {
  // The factory runs on threads of the preview stack, so the list of built previews is shared and
  // locked.
  std::mutex mutex;
  std::vector<std::shared_ptr<media::FakeMediaEngine>> previews;  // guarded by mutex
  const auto preview = [&](std::size_t index) {
    std::lock_guard lock(mutex);
    return index < previews.size() ? previews[index] : nullptr;
  };
  auto s = services();
  // Replaces the default stack with the real one, giving it a factory that makes fake engines and
  // long waits, so only the test decides when a preview advances.
  s.build_preview_stack = [&](VideoSurfaces& surfaces, const std::string&) {
    auto factory = [&](media::MediaEngineNotify notify,
                       media::FrameOutput) -> std::expected<std::shared_ptr<media::MediaEngine>, std::string> {
      // Each fake is loaded with default media and has play blocked. The test can then fire
      // FirstFrameReady while the preview's play call is held, and release it afterwards.
      auto fake = std::make_shared<media::FakeMediaEngine>(std::move(notify));
      fake->load({});
      fake->block("play");
      std::lock_guard lock(mutex);
      previews.push_back(fake);
      return fake;
    };
    return build_preview_stack({.surfaces = &surfaces,
                                .windows = &app().windows(),
                                .factory = std::move(factory),
                                .timings = {.ready_wait = 10s, .ready_poll = 1ms, .frame_wait = 10s,
                                            .join_wait = 3s, .query_wait = 1s}});
  };
  // Records each settled preview as "previewSettled id landed outcome", for example
  // "previewSettled 7 4000 presented" for the seek routed below.
  s.events.preview_settled = [this](std::uint64_t id, std::uint64_t landed, std::string_view outcome) {
    record_.add(fmt::format("previewSettled {} {} {}", id, landed, outcome));
  };
  auto sessions = make(std::move(s));
  ASSERT_TRUE(sessions->load_blocking("file:///tmp/a.mp4", 0));
  // A second preview engine existing means both slots got their own engine during the load.
  ASSERT_TRUE(preview(1)) << "one engine per slot";
  const auto visible_children = [&] {
    std::size_t n = 0;
    for (auto child : children())
      if (app().windows().is_child_visible(child).value_or(false)) ++n;
    return n;
  };
  // Three child windows: the main surface and one preview surface for each of the two slots.
  EXPECT_EQ(children().size(), 3u);
  EXPECT_EQ(visible_children(), 1u) << "the previews start hidden";

  // An i-frame route with a playlist goes to preview slot Zero, whose engine was the first one
  // built. Preview id 7 and landing 4000 come back in the settled event.
  ASSERT_TRUE(sessions->route_preview_seek(7, 1, 4000, PreviewSeekRoute::Iframe, "https://h/i.m3u8"));
  auto& zero = *preview(0);
  // Waits for the preview's play call to block, fires its first frame, lets the engine process
  // that, then lets play return, so the stack sees a frame before play completes.
  ASSERT_TRUE(zero.wait_blocked("play", 10s));
  zero.fire(media::MediaEngineEvent::FirstFrameReady, 0, 0);
  ASSERT_TRUE(zero.drain(10s));
  zero.release("play");
  ASSERT_TRUE(record_.wait_for("previewSettled 7 4000 presented"));
  EXPECT_EQ(count_prefixed(zero.calls(), "set_source(https://h/i.m3u8)"), 1u);
  // The second member of the debug snapshot is the preview stack's own report.
  auto shown = sessions->debug_snapshot().value().second;
  EXPECT_EQ(shown["surfaceSlot"], "Zero");
  EXPECT_EQ(shown["presentedSlot"], "Zero");
  EXPECT_EQ(shown["lastPreviewId"], 7);
  EXPECT_EQ(shown["slots"][0]["url"], "https://h/i.m3u8");
  // Two visible children: the main surface and the preview surface of slot Zero.
  EXPECT_EQ(visible_children(), 2u);

  // Releasing the held preview frame returns the surface to Main, clears the presented slot and
  // hides the preview window again.
  ASSERT_TRUE(sessions->release_preview_frame());
  auto released = sessions->debug_snapshot().value().second;
  EXPECT_EQ(released["surfaceSlot"], "Main");
  EXPECT_TRUE(released["presentedSlot"].is_null());
  EXPECT_EQ(visible_children(), 1u);

  // Destroying the session takes the preview stack with it: both preview engines end on shutdown,
  // the windows are gone, and no second settle event was sent.
  ASSERT_TRUE(sessions->destroy_player(true));
  main_thread_barrier();
  EXPECT_TRUE(children().empty());
  EXPECT_EQ(preview(0)->calls().back(), "shutdown");
  EXPECT_EQ(preview(1)->calls().back(), "shutdown");
  EXPECT_EQ(record_.count("previewSettled"), 1u);
}

// Only the exact text "tolerant" gives an approximate seek. Other capitalisation, the empty text
// and a trailing space all seek exactly. 5000ms reaches the engine as 5 seconds.
TEST_F(SessionTest, CommitSeekIsTolerantOnlyForTheExactText) {
  auto sessions = make(services());
  ASSERT_TRUE(sessions->load_blocking("file:///tmp/a.mp4", 0));
  for (const auto* tolerance : {"tolerant", "Tolerant", "exact", "", "tolerant "})
    ASSERT_TRUE(sessions->engine_commit_seek(5000, 1, 1, tolerance));
  (void)sessions->debug_snapshot();
  EXPECT_EQ(calls_named(engines_.latest(), {"set_current_time"}),
            (std::vector<std::string>{"set_current_time(5, approximate)", "set_current_time(5, exact)",
                                      "set_current_time(5, exact)", "set_current_time(5, exact)",
                                      "set_current_time(5, exact)"}));
  // Without a playlist, the i-frame route falls back to the main engine with a tolerant seek.
  // MainExact seeks exactly.
  ASSERT_TRUE(sessions->route_preview_seek(1, 1, 7000, PreviewSeekRoute::Iframe, std::nullopt));
  ASSERT_TRUE(sessions->route_preview_seek(1, 1, 8000, PreviewSeekRoute::MainExact, std::nullopt));
  (void)sessions->debug_snapshot();
  const auto calls = calls_named(engines_.latest(), {"set_current_time"});
  EXPECT_EQ(std::vector(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"set_current_time(7, approximate)", "set_current_time(8, exact)"}))
      << "an i-frame route without a playlist seeks the main engine tolerantly";
}

// A responsive engine thread gives the full JSON in fixed key order. A wedged one gives a shorter
// report after waiting snapshot_wait, naming the call it is stuck in.
TEST_F(SessionTest, DebugSnapshotReportsAWedgedEngineThreadWithinItsBound) {
  auto sessions = make(services());
  ASSERT_TRUE(sessions->load_blocking("file:///tmp/a.mp4", 0));
  auto responsive = sessions->debug_snapshot().value();
  // mainSurface embeds the surface manager's own description of the session's window, so that part
  // of the text is built from describe_window rather than written out.
  EXPECT_EQ(responsive.first.dump(),
            fmt::format(R"({{"engineThreadResponsive":true,"positionMs":0,"isPlaying":false,"isBuffering":false,)"
                        R"("isReady":false,"playbackRate":1.0,"mainAwaitingFirstFrameSinceReveal":false,)"
                        R"("mainSurface":{},"mainSurfacePlaceholderSized":true}})",
                        nlohmann::ordered_json(surfaces_->describe_window(sessions->live_session()->surface)).dump()));
  EXPECT_EQ(responsive.second["surfaceSlot"], "Main");

  auto& engine = engines_.latest();
  // Blocking play inside the fake engine keeps the engine thread from reading any further
  // commands.
  engine.block("play");
  ASSERT_TRUE(sessions->engine_play());
  ASSERT_TRUE(engine.wait_blocked("play", 10s));
  const auto started = std::chrono::steady_clock::now();
  auto wedged = sessions->debug_snapshot().value().first;
  // The snapshot waits its full 200ms snapshot_wait before reporting the thread as unresponsive.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_FALSE(wedged["engineThreadResponsive"].get<bool>());
  EXPECT_TRUE(wedged["engineThreadWedgedInside"].get<std::string>().starts_with("Play (in flight for "));
  EXPECT_EQ(wedged["engineThreadError"], "linux native player: engine thread did not reply within 200ms");
  // The wedged report has six keys, three of which are checked above.
  EXPECT_EQ(wedged.size(), 6u);
  EXPECT_TRUE(logs_->wait_for("[native-player] linux debug_snapshot: engine thread unresponsive — linux native player: "
                              "engine thread did not reply within 200ms                      (wedged inside: Play"));
  // Lets play return, so the engine thread can exit when the session is torn down.
  engine.release("play");
}

// get_engine_state asks the engine thread for its state. Durations and buffered ranges arrive in
// seconds and are reported in milliseconds.
TEST_F(SessionTest, TheFullStateComesFromTheEngineAndAWedgedOneEndsTheWaitAtItsBound) {
  auto sessions = make(services());
  ASSERT_TRUE(sessions->load_blocking("file:///tmp/a.mp4", 0));
  auto& engine = engines_.latest();
  engine.load({.duration = 12.5,
               .video_size = media::VideoSize{640, 360},
               .streams = {{.type = media::StreamMajorType::Video}, {.type = media::StreamMajorType::Audio}}});
  // Ranges 0–2s and 4–6.5s become 0–2000 and 4000–6500ms; bufferedPositionMs equals 6500, the end
  // of the last range.
  engine.set_buffered({{0.0, 2.0}, {4.0, 6.5}});
  auto state = sessions->get_engine_state();
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_EQ(write_json(*state),
            R"({"positionMs":0,"durationMs":12500,"bufferedPositionMs":6500,"bufferedRanges":[{"startMs":0,"endMs":2000},)"
            R"({"startMs":4000,"endMs":6500}],"isPlaying":false,"isBuffering":false,"isReady":true,"videoWidth":640,)"
            R"("videoHeight":360,"playbackRate":1.0,"error":null,"currentAudioTrackIndex":0,"videoCodec":""})");

  // A live or unknown duration reads 0; an audio-only source has no video size.
  engine.load({.duration = std::numeric_limits<double>::infinity(), .video_size = std::nullopt,
               .streams = {{.type = media::StreamMajorType::Audio}}});
  state = sessions->get_engine_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->duration_ms, 0u);
  EXPECT_EQ(state->video_width, 0u);
  EXPECT_EQ(state->video_height, 0u);

  engine.block("play");
  ASSERT_TRUE(sessions->engine_play());
  ASSERT_TRUE(engine.wait_blocked("play", 10s));
  const auto started = std::chrono::steady_clock::now();
  // The wait ends at the 300ms state_wait, and the error names the call the thread is stuck in.
  const auto wedged = sessions->get_engine_state();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ASSERT_FALSE(wedged);
  EXPECT_TRUE(wedged.error().display().starts_with(
      "linux native player: engine thread did not answer the state request within 300ms (inside: Play (in flight for "))
      << wedged.error().display();
  // The slot is free again for the other operations.
  EXPECT_TRUE(sessions->engine_pause());
  engine.release("play");
}

// With join_wait at 300ms, destroy waits that long for the engine thread and again for the tick
// thread (at least 600ms), then gives up and finishes the teardown anyway.
TEST_F(SessionTest, DestroyAgainstAWedgedEngineReturnsWithinTheJoinBoundPerThread) {
  auto s = services();
  s.timings.join_wait = 300ms;
  auto sessions = make(std::move(s));
  ASSERT_TRUE(sessions->load_blocking("file:///tmp/a.mp4", 0));
  auto& engine = engines_.latest();
  engine.block("play");
  ASSERT_TRUE(sessions->engine_play());
  ASSERT_TRUE(engine.wait_blocked("play", 10s));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sessions->destroy_player(true));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 600ms) << "both joins waited their bound";
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(logs_->wait_for("[native-player] linux engine thread did not exit within 300ms wedged inside: Play (in "
                              "flight for "));
  EXPECT_TRUE(logs_->wait_for("[native-player] linux tick thread did not exit within 300ms wedged inside: Play"));
  // Even though the threads were not joined, the session is gone, its surface is removed and the
  // hole is released exactly once.
  EXPECT_FALSE(sessions->has_active_session());
  EXPECT_EQ(sessions->engine_play(), std::unexpected(NativePlayerError::engine("no active session")));
  main_thread_barrier();
  EXPECT_TRUE(children().empty()) << "the surface went with the destroy";
  EXPECT_EQ(record_.count("release_player_hole"), 1u);

  engine.release("play");  // the detached joins finish in the background
  // Polls the thread registry, with a 10s deadline, until the threads that were left running have
  // exited.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (session_threads() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(session_threads(), 0u);
}

// A SetSource failure ends the load with the engine's text, and leaves no session, no child window
// and no session threads.
TEST_F(SessionTest, AFailedLoadLeavesNothingBehind) {
  prepare_ = [](media::FakeMediaEngine& e) { e.script_result("set_source", media::kFail); };
  auto sessions = make(services());
  const auto loaded = sessions->load_blocking("file:///tmp/a.mp4", 0);
  EXPECT_EQ(loaded.error(), NativePlayerError::engine("IMFMediaEngine::SetSource: E_FAIL (0x80004005)"));
  EXPECT_FALSE(sessions->has_active_session());
  // The engine part and the blocking body each give the hole back; the second is a no-op.
  EXPECT_EQ(record_.entries(), (std::vector<std::string>{"clear_sticky", "begin_session", "release_player_hole",
                                                         "disarm", "release_player_hole"}));
  main_thread_barrier();
  EXPECT_TRUE(children().empty());
  EXPECT_EQ(session_threads(), 0u);
}

// Failures after the surface exists: each load fails with its own text and leaves no surface,
// no session thread and no session.
TEST_F(SessionTest, FailuresLateInALoadTakeTheSurfaceWithThem) {
  {
    // ready_wait is cut to 200ms, so load_blocking gives up while set_source is still blocked in
    // the engine.
    SCOPED_TRACE("a start-up that never answers");
    prepare_ = [](media::FakeMediaEngine& e) { e.block("set_source"); };
    auto s = services();
    s.timings.ready_wait = 200ms;
    s.timings.join_wait = 300ms;
    auto sessions = make(std::move(s));
    const auto loaded = sessions->load_blocking("file:///tmp/a.mp4", 0);
    EXPECT_EQ(loaded.error(), NativePlayerError::engine("engine thread did not finish its start-up within 200ms"));
    EXPECT_FALSE(sessions->has_active_session());
    engines_.latest().release("set_source");  // the late start-up finds nobody waiting and cleans up
    // eventually polls the check for up to 10s, since the engine thread cleans up on its own once
    // it is released.
    EXPECT_TRUE(zelk::testing::eventually([&] { return session_threads() == 0; }, 10s));
    main_thread_barrier();
    EXPECT_TRUE(children().empty());
    EXPECT_GE(record_.count("release_player_hole"), 1u);
    // Ends this case's sessions, so the next case starts from a fresh object.
    sessions_.reset();
  }
  {
    SCOPED_TRACE("a preview stack that cannot be built");
    // Cleared so that this case's engines build and load normally, and only the preview stack
    // fails.
    prepare_ = {};
    auto s = services();
    // The preview stack's error comes back from the load unchanged.
    s.build_preview_stack = [](VideoSurfaces&, const std::string&)
        -> std::expected<std::unique_ptr<PreviewStackOps>, NativePlayerError> {
      return std::unexpected(NativePlayerError::engine("no preview engines"));
    };
    auto sessions = make(std::move(s));
    EXPECT_EQ(sessions->load_blocking("file:///tmp/a.mp4", 0).error(), NativePlayerError::engine("no preview engines"));
    EXPECT_FALSE(sessions->has_active_session());
    EXPECT_EQ(session_threads(), 0u);
    main_thread_barrier();
    EXPECT_TRUE(children().empty());
    sessions_.reset();
  }
  {
    SCOPED_TRACE("an engine factory that throws");
    auto s = services();
    // An exception thrown by the factory is caught, and its text is returned with "engine start-up
    // failed: " in front.
    s.make_engine = [](EngineWiring) -> std::expected<std::unique_ptr<media::MediaEngine>, std::string> {
      throw std::runtime_error("out of engines");
    };
    auto sessions = make(std::move(s));
    EXPECT_EQ(sessions->load_blocking("file:///tmp/a.mp4", 0).error(),
              NativePlayerError::engine("engine start-up failed: out of engines"));
    EXPECT_EQ(session_threads(), 0u);
    main_thread_barrier();
    EXPECT_TRUE(children().empty());
  }
}

// A second load replaces the live session, increments the generation by one and removes the first
// surface. Only destroy gives the hole back.
TEST_F(SessionTest, LoadReplacesTheSessionKeepingTheHoleAndDestroyRestoresIt) {
  auto sessions = make(services());
  ASSERT_TRUE(sessions->load_blocking("file:///tmp/a.mp4", 0));
  const auto first = sessions->live_session().value();
  ASSERT_TRUE(sessions->load_blocking("http://127.0.0.1:9/master.m3u8?api_key=s3cr3t", 0));
  // The URL carries an api_key query value, which must not reach the log.
  EXPECT_TRUE(logs_->containing("s3cr3t").empty()) << "the load line carries the URL redacted";
  const auto second = sessions->live_session().value();
  EXPECT_EQ(second.generation, first.generation + 1);
  main_thread_barrier();
  EXPECT_EQ(children(), (std::vector<shell::RawWindowHandle>{second.surface})) << "the first surface is gone";
  ASSERT_TRUE(sessions->set_bounds({0, 0, 100, 100}));
  ASSERT_TRUE(sessions->destroy_player(false));
  ASSERT_TRUE(sessions->destroy_player(true));  // no session: still disarms and releases
  // The replacing load adds no release_player_hole between the two sessions, so the hole stays
  // open across them. It is released once, only after the destroys.
  EXPECT_EQ(record_.entries(),
            (std::vector<std::string>{"clear_sticky", "begin_session", "arm:file", "clear_sticky", "begin_session",
                                      "arm:hls", "clear_sticky", "disarm", "release_player_hole", "disarm"}));
  EXPECT_EQ(session_threads(), 0u);
}

// Four threads each run five steps, loading when t+i is even and destroying otherwise (with i%3==0
// choosing the flag). Each step then calls engine_play, ignoring the result, since a session may
// or may not exist at that moment.
TEST_F(SessionTest, RacingLoadsAndDestroysNeverLeaveTwoSessions) {
  auto sessions = make(services());
  std::atomic<int> failures{0};
  std::vector<std::thread> racers;
  for (int t = 0; t < 4; ++t)
    racers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if ((t + i) % 2 == 0) {
          if (!sessions->load_blocking("file:///tmp/a.mp4", 0)) ++failures;
        } else {
          (void)sessions->destroy_player(i % 3 == 0);
        }
        (void)sessions->engine_play();
      }
    });
  for (auto& r : racers) r.join();
  EXPECT_EQ(failures.load(), 0);
  // The limit of two is one engine thread and one tick thread, i.e. at most a single session alive
  // at once.
  EXPECT_LE(session_threads(), 2u) << "at most one session's engine and tick threads";
  main_thread_barrier();
  EXPECT_LE(children().size(), 1u);
  ASSERT_TRUE(sessions->destroy_player(true));
  EXPECT_EQ(session_threads(), 0u) << "every session thread was joined";
  main_thread_barrier();
  EXPECT_TRUE(children().empty());
  // Every join during the race finished within its bound.
  EXPECT_EQ(logs_->containing("did not exit within").size(), 0u);
}

// Watchdogs sleep on a virtual clock, so the test can destroy a session while they sleep and then
// wake them. A destroyed session's watchdogs must log nothing.
TEST_F(SessionTest, WatchdogsOfADestroyedSessionStaySilent) {
  test::SharedClock clock;
  auto s = services();
  s.clock = clock.watchdog_clock();
  // join_wait is long enough that the destroy waits for the tick thread, which only wakes when the
  // clock moves.
  s.timings.join_wait = 5s;
  auto sessions = make(std::move(s));

  // Destroys while the clock stands, then moves it past every watchdog's wait.
  auto destroy_then_advance = [&] {
    // Destroys on another thread, because destroy blocks joining the tick thread until the clock
    // is advanced below.
    std::thread destroyer([&] { (void)sessions->destroy_player(true); });
    while (sessions->has_active_session()) std::this_thread::yield();
    clock->advance(3s);  // the one-shots wake to an empty slot; the tick thread finds its engine gone
    destroyer.join();
  };

  // A live session at its placeholder size is reported by both one-shot watchdogs.
  ASSERT_TRUE(sessions->load_blocking("file:///tmp/a.mp4", 0));
  ASSERT_TRUE(clock->wait_for_sleepers(4, 10s));  // tick, in-flight, bounds, transparency
  // Moving 3s past the live session's start fires both one-shot watchdogs, which log their
  // findings about that session.
  clock->advance(3s);
  EXPECT_TRUE(logs_->wait_for("[native-player] linux video surface still at its placeholder size 3s after load"));
  EXPECT_TRUE(logs_->wait_for("[native-player] linux transparency watchdog: could not read back WebView2 background "
                              "color to verify the hole-punch. null"));
  destroy_then_advance();

  ASSERT_TRUE(sessions->load_blocking("file:///tmp/b.mp4", 0));
  // Cleared so that the checks below see only what the second session's watchdogs might log after
  // its destroy.
  logs_->clear();
  ASSERT_TRUE(clock->wait_for_sleepers(4, 10s));
  destroy_then_advance();
  EXPECT_EQ(session_threads(), 0u);
  // The destroyed session's watchdogs wrote no placeholder or transparency line, and both threads
  // were joined within the bound.
  EXPECT_TRUE(logs_->containing("placeholder size").empty());
  EXPECT_TRUE(logs_->containing("transparency watchdog").empty());
  EXPECT_TRUE(logs_->containing("did not exit within").empty());
}

}  // namespace
}  // namespace zelk::native_player_edge
