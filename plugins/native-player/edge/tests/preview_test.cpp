/*
 * Tests the preview engine and the two-slot preview stack. The engine fixture runs an app through
 * a headless runner with a "main" window of its own. Each preview gets a factory that returns
 * fakes, which the test can block, script with results and inspect as call strings. Seeks and
 * queries go to the engine's thread as commands, each carrying a one-shot reply channel. The stack
 * fixture builds two engines over an anchor surface and settles tickets itself, to check which
 * slot is shown, which replies are dropped as stale, and what commit, release, cancel and destroy
 * do. The last test makes real media with ffmpeg and ffprobe and serves it over loopback HTTP to
 * the ffmpeg-backed engine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "zelk/core/logging.hpp"
#include "zelk/media/fake_media_engine.hpp"
#include "zelk/native_player_edge/preview_engine.hpp"
#include "zelk/native_player_edge/preview_stack.hpp"
#include "zelk/os/process.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/testing/http_client.hpp"
#include "zelk/testing/http_server.hpp"
#include "zelk/testing/temp_dirs.hpp"
#include "zelk/testing/eventually.hpp"
#include "zelk/testing/io_thread.hpp"

// Its own namespace: the session names its view of a preview stack with the same words.
namespace zelk::native_player_edge::preview {
namespace {

using namespace std::chrono_literals;
using media::FakeMediaEngine;
using media::MediaEngineEvent;
using Code = PreviewResultCode;

TEST(PreviewHelpers, AppendQueryParamAndMillisecondConversion) {
  // A '?' already in the URL switches the separator to '&'. An empty URL gets only "?t=0".
  EXPECT_EQ(append_query_param("https://h/m/i.m3u8", 12345), "https://h/m/i.m3u8?t=12345");
  EXPECT_EQ(append_query_param("https://h/m/i.m3u8?a=1", 12345), "https://h/m/i.m3u8?a=1&t=12345");
  EXPECT_EQ(append_query_param("", 0), "?t=0");
  struct Case {
    double seconds;
    std::uint64_t ms;
  };
  // 1.2345 s is 1234.5 ms and rounds up to 1235. Negative and NaN inputs give 0. 0.0004 s is 0.4
  // ms and rounds to 0. 1e30 saturates at the uint64 maximum.
  for (const auto& [seconds, ms] : {Case{1.2345, 1235}, Case{-3.0, 0}, Case{std::nan(""), 0}, Case{0.0004, 0},
                                    Case{1e30, std::numeric_limits<std::uint64_t>::max()}})
    EXPECT_EQ(media_seconds_to_ms(seconds), ms) << seconds;
  // Both timeouts share the name "timedOut", which the stack uses in its result log lines.
  EXPECT_EQ(preview_outcome_name(Code::NotReady), "timedOut");
  EXPECT_EQ(preview_outcome_name(Code::NoFrame), "timedOut");
}

using Runtime = zelk::testing::IoThread;

class Logs {
 public:
  // Debug level is on for the fixture's lifetime so that the engine's debug lines reach the sink.
  // The destructor puts the level back to "info".
  Logs() {
    (void)core::set_levels("debug");
    core::add_sink(sink_, core::SinkFormat::Own);
  }
  ~Logs() {
    core::remove_sink(sink_);
    (void)core::set_levels("info");
  }
  std::vector<core::CapturedRecord> starting(std::string_view prefix) {
    // Flushing first makes records logged from other threads reach the sink before they are
    // filtered by prefix.
    core::flush_logs();
    std::vector<core::CapturedRecord> out;
    for (auto& r : sink_->records())
      if (r.message.starts_with(prefix)) out.push_back(r);
    return out;
  }

 private:
  // Held by shared_ptr because the same pointer is both registered with and removed from core's
  // sinks.
  std::shared_ptr<core::CaptureSink> sink_ = std::make_shared<core::CaptureSink>();
};

// A main thread of the app's own, so the preview threads hand surface creation over as in the
// running program; every engine the preview makes is a fake the test can reach.
class PreviewEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runner's main thread must be up before anything is queued on it. The "main" window is
    // created there, and main_ becomes the parent whose children later tests inspect.
    ASSERT_TRUE(runner_.wait_ready());
    std::promise<shell::RawWindowHandle> made;
    ASSERT_TRUE(app().run_on_main_thread([&] { made.set_value(app().windows().create({.label = "main"}).value()); }));
    main_ = made.get_future().get();
  }
  const shell::AppHandle& app() { return runner_.handle(); }
  // Returns once the main thread has run everything queued before (posted destroys included).
  void main_thread_barrier() {
    std::promise<void> done;
    ASSERT_TRUE(app().run_on_main_thread([&] { done.set_value(); }));
    done.get_future().wait();
  }

  // The default waits are all 10 s, so a seek ends on the fake's events rather than on a timer.
  // Readiness is polled every 1 ms.
  PreviewEngineServices services(PreviewTimings timings = {.ready_wait = 10s, .ready_poll = 1ms, .frame_wait = 10s,
                                                           .join_wait = 10s, .query_wait = 10s}) {
    return {&surfaces_, &app().windows(),
            [this](media::MediaEngineNotify notify,
                   media::FrameOutput) -> std::expected<std::shared_ptr<media::MediaEngine>, std::string> {
              // factory_error_ makes every creation fail, for the set-up failure test.
              if (factory_error_) return std::unexpected(*factory_error_);
              auto fake = std::make_shared<FakeMediaEngine>(std::move(notify));
              // prepare_ runs before the fake is handed to the engine, so a test can load or block
              // it before the engine makes any call on it.
              if (prepare_) prepare_(*fake);
              // The factory runs on a preview thread while the test reads through fake(), hence
              // the lock.
              std::lock_guard lock(mutex_);
              fakes_.push_back(fake);
              return fake;
            },
            timings};
  }
  // Returns nullptr when that engine has not been made yet, so callers can poll the count first.
  std::shared_ptr<FakeMediaEngine> fake(std::size_t index) {
    std::lock_guard lock(mutex_);
    return index < fakes_.size() ? fakes_[index] : nullptr;
  }
  std::size_t fake_count() {
    std::lock_guard lock(mutex_);
    return fakes_.size();
  }
  // Returns the receiver without waiting, so the test can drive the fake while the seek is still
  // in flight.
  static core::OneShotReceiver<PreviewReply> seek(PreviewEngine& engine, std::string url, std::uint64_t ms) {
    auto [tx, rx] = core::make_oneshot<PreviewReply>();
    EXPECT_TRUE(send_preview_command(engine, PreviewSeek{std::move(tx), std::move(url), ms}));
    return std::move(rx);
  }
  static PreviewState query(PreviewEngine& engine) {
    auto [tx, rx] = core::make_oneshot<PreviewState>();
    EXPECT_TRUE(send_preview_command(engine, PreviewQuery{std::move(tx)}));
    return rx.receive_blocking(10s).value();
  }
  // Lets the next Play through once the test has fired what the engine reports meanwhile.
  static void present_during_play(FakeMediaEngine& engine, MediaEngineEvent event, std::uint64_t p1 = 0,
                                  std::uint32_t p2 = 0) {
    // The event is fired only once the engine sits in the blocked Play, and drained before the
    // release. This puts the event ahead of Play's return whatever the thread timing.
    ASSERT_TRUE(engine.wait_blocked("play", 10s));
    engine.fire(event, p1, p2);
    ASSERT_TRUE(engine.drain(10s));
    engine.release("play");
  }
  // Calls are recorded as strings such as "set_current_time(3, approximate)" and matched by
  // prefix.
  static std::size_t count_calls(const FakeMediaEngine& engine, std::string_view prefix) {
    const auto calls = engine.calls();
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
  }

  // First in, last out: the runtime's and the runner's threads may log until they stop.
  Logs logs_;
  Runtime runtime_;
  // runtime_ is declared before app_ because app_ takes its executor. runner_ and surfaces_ follow
  // because they use app_ and the runner's handle, and they are destroyed in the reverse order.
  shell::App app_{runtime_.executor(), shell::AppOptions{.windows = {}}};
  shell::HeadlessRunner runner_{app_};
  shell::RawWindowHandle main_ = 0;
  VideoSurfaces surfaces_{runner_.handle()};
  std::optional<std::string> factory_error_;
  std::function<void(FakeMediaEngine&)> prepare_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeMediaEngine>> fakes_;  // guarded by mutex_
};

TEST_F(PreviewEngineTest, StartsMutedOnAHiddenSurfaceAndPresentsASeek) {
  // Spawning creates the first engine at once, so fake(0) is already there.
  auto engine = spawn_preview_engine(services()).value();
  const auto surface = engine.surface();
  // Until something is presented, the surface is hidden at 1×1 at the origin.
  EXPECT_FALSE(app().windows().is_child_visible(surface).value());
  EXPECT_EQ(app().windows().bounds(surface).value(), (shell::Rect{0, 0, 1, 1}));
  auto first = fake(0);
  EXPECT_EQ(first->volume().value(), 0.0);
  EXPECT_TRUE(first->muted().value());
  EXPECT_EQ(query(engine), (PreviewState{0, false})) << "before any source";

  // load marks the fake ready, and the blocked Play holds the seek until the test fires the frame.
  first->load({});
  first->block("play");
  auto reply = seek(engine, "https://h/p.m3u8?t=4000", 4000);
  present_during_play(*first, MediaEngineEvent::FirstFrameReady);
  EXPECT_EQ(reply.receive_blocking(10s).value(), (PreviewReply{Code::Presented, 4000}));
  EXPECT_EQ(first->calls().end()[-2], "pause") << "then the landed position is read";
  EXPECT_EQ(count_calls(*first, "set_source(https://h/p.m3u8?t=4000)"), 1u);

  // The same URL again: no new source and no readiness wait.
  first->block("play");
  // For the URL already set, a TimeUpdate during Play is enough for Presented, and the landed
  // position is 6500.
  auto again = seek(engine, "https://h/p.m3u8?t=4000", 6500);
  present_during_play(*first, MediaEngineEvent::TimeUpdate);
  EXPECT_EQ(again.receive_blocking(10s).value(), (PreviewReply{Code::Presented, 6500}));
  EXPECT_EQ(count_calls(*first, "set_source"), 1u);
  EXPECT_EQ(query(engine), (PreviewState{6500, true}));

  // A new URL gets an engine of its own (an engine takes one source); the old one is shut down.
  prepare_ = [](FakeMediaEngine& e) {
    e.load({});
    e.block("play");
  };
  auto moved = seek(engine, "https://h/q.m3u8", 1000);
  // Polls until the preview thread has made the second fake, because fake(1) is null before that.
  for (const auto limit = std::chrono::steady_clock::now() + 10s; fake_count() < 2;) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::yield();
  }
  present_during_play(*fake(1), MediaEngineEvent::FirstFrameReady);
  EXPECT_EQ(moved.receive_blocking(10s).value(), (PreviewReply{Code::Presented, 1000}));
  EXPECT_EQ(first->calls().back(), "shutdown");
  EXPECT_EQ(fake(1)->volume().value(), 0.0);

  shutdown_preview_engine(std::move(engine));
  // Shutdown posts the surface's destruction to the main thread, and the barrier waits for it.
  main_thread_barrier();
  EXPECT_FALSE(app().windows().is_window(surface));
}

TEST_F(PreviewEngineTest, ABurstOfSeeksComesDownToTheNewest) {
  auto engine = spawn_preview_engine(services()).value();
  auto e = fake(0);
  e->load({});
  // With the engine thread stuck in Pause, the three seeks queue up behind it.
  e->block("pause");
  ASSERT_TRUE(send_preview_command(engine, PreviewPause{}));
  ASSERT_TRUE(e->wait_blocked("pause", 10s));
  auto one = seek(engine, "https://h/p", 1000);
  auto two = seek(engine, "https://h/p", 2000);
  auto three = seek(engine, "https://h/p", 3000);
  // Play is blocked before Pause is released, so the seek that survives stops inside Play.
  e->block("play");
  e->release("pause");
  // The two older seeks answer Failed with position 0. Only the newest reaches the engine, as a
  // single approximate seek to 3000 ms, written "3".
  EXPECT_EQ(one.receive_blocking(10s).value(), (PreviewReply{Code::Failed, 0}));
  EXPECT_EQ(two.receive_blocking(10s).value(), (PreviewReply{Code::Failed, 0}));
  present_during_play(*e, MediaEngineEvent::FirstFrameReady);
  EXPECT_EQ(three.receive_blocking(10s).value(), (PreviewReply{Code::Presented, 3000}));
  EXPECT_EQ(count_calls(*e, "set_current_time"), 1u);
  EXPECT_EQ(count_calls(*e, "set_current_time(3, approximate)"), 1u);
}

TEST_F(PreviewEngineTest, TimeOutsAndFailuresEndTheSeekWithTheirCodes) {
  // Short ready and frame waits make the timeouts end quickly. Join and query keep 10 s.
  auto engine = spawn_preview_engine(services({.ready_wait = 60ms, .ready_poll = 5ms, .frame_wait = 60ms,
                                               .join_wait = 10s, .query_wait = 10s}))
                    .value();
  auto e = fake(0);
  // Never ready: code 1, and the URL counts as loaded afterwards.
  EXPECT_EQ(seek(engine, "https://h/p?token=secret", 1000).receive_blocking(10s).value().code, Code::NotReady);
  // tick is the seek's running number. The token's value is redacted from the logged URL.
  const auto not_ready = logs_.starting("[native-player] linux preview item-ready timeout tick=1 ");
  ASSERT_EQ(not_ready.size(), 1u);
  EXPECT_EQ(not_ready[0].message,
            "[native-player] linux preview item-ready timeout tick=1 url=https://h/p?token=<redacted> after=60ms");
  EXPECT_EQ(count_calls(*e, "set_current_time"), 0u);

  // Ready, but no frame: code 2 and paused.
  e->load({});
  // The URL counts as loaded after the first seek, so set_source stays at one call. With no frame
  // within 60 ms the seek ends NoFrame, with the engine paused.
  EXPECT_EQ(seek(engine, "https://h/p?token=secret", 2000).receive_blocking(10s).value(), (PreviewReply{Code::NoFrame, 0}));
  EXPECT_EQ(count_calls(*e, "set_source"), 1u);
  EXPECT_EQ(e->calls().back(), "pause");
  EXPECT_EQ(logs_.starting("[native-player] linux preview frame timeout tick=2 position_ms=2000 after=60ms").size(), 1u);

  // The engine reports an error while the seek waits: code 3.
  e->block("play");
  auto errored = seek(engine, "https://h/p?token=secret", 3000);
  // The event's two parameters appear in the log as code=3 and as lower-case hex after hr=.
  present_during_play(*e, MediaEngineEvent::Error, 3, 0xC00D36C4);
  EXPECT_EQ(errored.receive_blocking(10s).value().code, Code::Failed);
  EXPECT_EQ(logs_.starting("[native-player] linux preview engine error code=3 hr=0xc00d36c4 tick=3").size(), 1u);

  // Failing calls: code 3 with their lines.
  e->script_result("set_current_time", media::kFail);
  EXPECT_EQ(seek(engine, "https://h/p?token=secret", 4000).receive_blocking(10s).value().code, Code::Failed);
  EXPECT_EQ(logs_.starting("[native-player] linux preview SetCurrentTime failed tick=4 position_ms=4000: ").size(), 1u);
  e->script_result("play", media::kFail);
  EXPECT_EQ(seek(engine, "https://h/p?token=secret", 5000).receive_blocking(10s).value().code, Code::Failed);
  EXPECT_EQ(logs_.starting("[native-player] linux preview Play failed tick=5: ").size(), 1u);
  // The new URL gets a fresh engine whose set_source refuses. Its log line must not contain the
  // token.
  prepare_ = [](FakeMediaEngine& fresh) { fresh.script_result("set_source", media::kUnsupportedScheme); };
  EXPECT_EQ(seek(engine, "https://h/other?token=secret", 6000).receive_blocking(10s).value().code, Code::Failed);
  const auto refused = logs_.starting("[native-player] linux preview SetSource failed tick=6 ");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].message.find("secret"), std::string::npos) << refused[0].message;
}

TEST_F(PreviewEngineTest, ParkSeeksOnlyWhenTheTargetIsFarEnoughAway) {
  auto engine = spawn_preview_engine(services()).value();
  auto e = fake(0);
  e->load({});
  // The test's own seek puts the fake at 10 s, which is the one set_current_time counted below.
  ASSERT_TRUE(e->set_current_time(10.0, media::SeekMode::Exact).ok());
  // Commands run in order, so the next query's answer means the park has finished.
  ASSERT_TRUE(send_preview_command(engine, PreviewPark{10050}));
  (void)query(engine);  // the park has run once the query answers
  EXPECT_EQ(count_calls(*e, "set_current_time"), 1u) << "50 ms away: paused, not moved";
  // 9949 ms is 51 ms from 10000, and it moves the engine, so the threshold lies between 50 and 51
  // ms.
  ASSERT_TRUE(send_preview_command(engine, PreviewPark{9949}));
  EXPECT_EQ(query(engine).position_ms, 9949u);
  EXPECT_EQ(count_calls(*e, "set_current_time(9.949, approximate)"), 1u);
  EXPECT_TRUE(e->paused().value());
}

TEST_F(PreviewEngineTest, AWedgedThreadIsLeftBehindAtShutdownAndItsSurfaceStillGoes) {
  // Only the join wait is short, so shutdown gives up on the thread after 100 ms.
  auto engine = spawn_preview_engine(services({.join_wait = 100ms})).value();
  const auto surface = engine.surface();
  auto e = fake(0);
  // With Pause and Shutdown blocked, the engine thread cannot exit within the join wait.
  e->block("pause");
  e->block("shutdown");
  ASSERT_TRUE(send_preview_command(engine, PreviewPause{}));
  ASSERT_TRUE(e->wait_blocked("pause", 10s));
  // Shutdown must return near the join wait, not wait for the thread.
  const auto began = std::chrono::steady_clock::now();
  shutdown_preview_engine(std::move(engine));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  main_thread_barrier();
  EXPECT_FALSE(app().windows().is_window(surface));
  // The error line is checked word for word, including the two runs of 30 spaces.
  const auto line = logs_.starting("[native-player] linux preview engine thread did not exit within");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].level, spdlog::level::err);
  const std::string blanks(30, ' ');
  EXPECT_EQ(line[0].message, "[native-player] linux preview engine thread did not exit within" + blanks +
                                 "100ms — detaching it and destroying its surface" + blanks +
                                 "anyway, so the orphan cannot occlude the video");
  // The orphan still ends once unblocked.
  e->release("pause");
  // Releasing Pause lets the detached thread reach Shutdown. Releasing Shutdown lets it finish
  // before the fixture is torn down.
  ASSERT_TRUE(e->wait_blocked("shutdown", 10s));
  e->release("shutdown");
}

TEST_F(PreviewEngineTest, SetUpFailuresAndAnEndedThread) {
  // Every engine creation fails, so spawning returns the factory's text under the player's prefix.
  factory_error_ = "no decoder";
  auto failed = spawn_preview_engine(services());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "linux native player: CreateInstance(IMFMediaEngine): no decoder");
  EXPECT_EQ(logs_.starting("[native-player] linux preview engine setup failed: CreateInstance(IMFMediaEngine)").size(), 1u);
  // The surface made for the failed spawn is destroyed on the main thread, so the barrier comes
  // before the check.
  main_thread_barrier();
  EXPECT_TRUE(app().windows().children(main_).value().empty()) << "no window left behind";

  factory_error_.reset();
  auto engine = spawn_preview_engine(services()).value();
  ASSERT_TRUE(send_preview_command(engine, PreviewShutdown{}));
  auto [tx, rx] = core::make_oneshot<PreviewState>();
  // A query sent before the thread has ended can still be accepted. Its sender is then dropped and
  // the receiver reports closed.
  if (send_preview_command(engine, PreviewQuery{std::move(tx)})) {
    auto dropped = rx.receive_blocking(10s);
    ASSERT_FALSE(dropped) << "dropped with the channel";
    EXPECT_EQ(dropped.error(), core::OneShotError::closed);
  }
  // Once the thread is gone, sending fails with this error.
  auto gone = send_preview_command(engine, PreviewPause{});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "linux native player: preview engine thread is gone");
}

// The stack over two engines on fakes that never present by themselves: each dispatch's real
// seek ends quickly as "no frame", and the test settles results of its own choosing.
class PreviewStackTest : public PreviewEngineTest {
 protected:
  void SetUp() override {
    PreviewEngineTest::SetUp();
    // Each fake is ready at creation, so a real seek in a slot ends by the frame wait alone.
    prepare_ = [](FakeMediaEngine& e) { e.load({}); };
    // The anchor stands for the main video surface: visible, at the placeholder bounds, and the
    // surface the previews stack above.
    anchor_ = surfaces_.create_video_surface(kPlaceholderBounds, true).value();
    // A 20 ms frame wait makes each dispatch's real seek end as NoFrame quickly.
    stack_.emplace(PreviewStack::create(services({.ready_wait = 10s, .ready_poll = 1ms, .frame_wait = 20ms,
                                                  .join_wait = 10s, .query_wait = 10s}),
                                        anchor_)
                       .value());
  }
  void TearDown() override {
    // A test that resets stack_ itself leaves nothing to destroy here.
    if (stack_) stack_->destroy_preview_stack();
  }
  // Runs once every command sent to the slot before has been carried out.
  void sync(PreviewSlot slot) { ASSERT_FALSE(stack_->preview_slot_debug_json(slot)["positionMs"].is_null()); }
  // Maps the slot to fake 0 for Zero and fake 1 for One.
  FakeMediaEngine& engine_of(PreviewSlot slot) { return *fake(slot == PreviewSlot::Zero ? 0 : 1); }
  bool shown(PreviewSlot slot) { return app().windows().is_child_visible(stack_->slot(slot).surface).value(); }
  // Hands the stack a result of the test's choosing, under the ticket's slot, token and id, in
  // place of the engine's reply.
  std::optional<PreviewSettled> settle(const PreviewTicket& t, Code code, std::uint64_t landed = 0) {
    return stack_->on_preview_settled(t.slot, t.token, t.preview_id, {code, landed});
  }

  shell::RawWindowHandle anchor_ = 0;
  std::optional<PreviewStack> stack_;
};

TEST_F(PreviewStackTest, RequestsGoToTheSlotNotOnScreenAndOnlyCurrentResultsCount) {
  const std::string url = "https://h/i.m3u8";
  // With nothing shown, a tie in tokens picks Zero. Dispatching raises Zero's token, so the next
  // request goes to One.
  auto first = stack_->dispatch_preview_seek(1, 1000, url);
  EXPECT_EQ(first.slot, PreviewSlot::Zero) << "nothing visible, equal tokens";
  auto second = stack_->dispatch_preview_seek(2, 2000, url);
  EXPECT_EQ(second.slot, PreviewSlot::One) << "nothing visible yet, Zero has the larger token";
  EXPECT_EQ(logs_.starting("[native-player] linux preview 2 dispatch target=2000ms slot=One").size(), 1u);

  // Settling returns the code, the preview id and the landed position, and it brings Zero on
  // screen.
  EXPECT_EQ(settle(first, Code::Presented, 990), (PreviewSettled{Code::Presented, 1, 990}));
  EXPECT_EQ(stack_->surface_slot(), SurfaceSlot::Zero);
  EXPECT_TRUE(shown(PreviewSlot::Zero));
  EXPECT_FALSE(shown(PreviewSlot::One));
  // The main window's children in stacking order: the element after Zero's surface must be the
  // anchor.
  const auto order = app().windows().children(main_).value();
  const auto at = std::find(order.begin(), order.end(), stack_->slot(PreviewSlot::Zero).surface);
  ASSERT_NE(at, order.end());
  ASSERT_NE(at + 1, order.end());
  EXPECT_EQ(*(at + 1), anchor_) << "the preview sits directly above the main surface";
  EXPECT_EQ(logs_.starting("[native-player] linux preview 1 presented slot=Zero landed=990ms overlay_visible=true").size(), 1u);

  // Zero on screen: the next request goes to One and Zero is parked at its target.
  auto third = stack_->dispatch_preview_seek(3, 3000, url);
  // Zero is on screen, so request 3 goes to One, and Zero is parked at 3000 ms.
  EXPECT_EQ(third.slot, PreviewSlot::One);
  sync(PreviewSlot::Zero);
  EXPECT_EQ(count_calls(engine_of(PreviewSlot::Zero), "set_current_time(3, approximate)"), 1u) << "parked";
  // One's token moved from 2 to 3, so the late result of request 2 is dropped and logged.
  EXPECT_EQ(settle(second, Code::Presented, 2000), std::nullopt) << "One moved on to request 3";
  EXPECT_EQ(logs_.starting("[native-player] linux preview 2 reply dropped — slot One moved from tick 2 to 3").size(), 1u);
  EXPECT_TRUE(shown(PreviewSlot::Zero));

  // Presenting One hides Zero. The next dispatch then goes to Zero, the slot not on screen.
  EXPECT_EQ(settle(third, Code::Presented, 3000), (PreviewSettled{Code::Presented, 3, 3000}));
  EXPECT_EQ(stack_->presented_slot(), PreviewSlot::One);
  EXPECT_FALSE(shown(PreviewSlot::Zero));
  EXPECT_TRUE(shown(PreviewSlot::One));
  EXPECT_EQ(stack_->dispatch_preview_seek(4, 4000, url).slot, PreviewSlot::Zero);

  // Surfaces follow the video bounds; the presented one stays above the main surface.
  ASSERT_TRUE(app().windows().raise(anchor_));
  // The anchor was raised just before, so placing must restore the order with One directly above
  // the anchor. Both slots take the same bounds.
  stack_->place_preview_surfaces({10, 20, 300, 200});
  EXPECT_EQ(app().windows().bounds(stack_->slot(PreviewSlot::Zero).surface).value(), (shell::Rect{10, 20, 300, 200}));
  EXPECT_EQ(app().windows().bounds(stack_->slot(PreviewSlot::One).surface).value(), (shell::Rect{10, 20, 300, 200}));
  const auto placed = app().windows().children(main_).value();
  const auto one_at = std::find(placed.begin(), placed.end(), stack_->slot(PreviewSlot::One).surface);
  ASSERT_NE(one_at + 1, placed.end());
  EXPECT_EQ(*(one_at + 1), anchor_);
}

TEST_F(PreviewStackTest, TimeOutsKeepThePictureFailuresForgetTheUrlCommitsAndReleasesDropWhatIsInFlight) {
  const std::string url = "https://h/i.m3u8";
  auto zero = stack_->dispatch_preview_seek(1, 1000, url);
  ASSERT_TRUE(settle(zero, Code::Presented, 1000));
  auto timed_out = stack_->dispatch_preview_seek(2, 2000, url);
  ASSERT_EQ(timed_out.slot, PreviewSlot::One);
  // The ticket carries the engine's own answer: no frame came.
  const auto real = timed_out.reply.receive_blocking(10s).value();
  // The ticket carries the engine's own answer, NoFrame after the 20 ms frame wait.
  EXPECT_EQ(real.code, Code::NoFrame);
  // NoFrame settles with landed 0 and logs as timedOut. Zero stays shown, and One keeps its URL.
  EXPECT_EQ(stack_->on_preview_settled(timed_out.slot, timed_out.token, 2, real), (PreviewSettled{Code::NoFrame, 2, 0}));
  EXPECT_EQ(logs_.starting("[native-player] linux preview 2 timedOut slot=One landed=0ms overlay_visible=true").size(), 1u);
  EXPECT_EQ(stack_->surface_slot(), SurfaceSlot::Zero) << "the former preview stays on screen";
  EXPECT_TRUE(shown(PreviewSlot::Zero));
  EXPECT_EQ(stack_->slot(PreviewSlot::One).url, url);

  auto failed = stack_->dispatch_preview_seek(3, 3000, url);
  // A failure clears the slot's URL, which shows as null in the debug JSON.
  ASSERT_EQ(settle(failed, Code::Failed)->code, Code::Failed);
  auto debug = stack_->preview_stack_debug_json();
  // Parsing and dumping the expected JSON drops whitespace and keeps key order. Zero's 3000 comes
  // from its park when request 3 went to One.
  EXPECT_EQ(debug.dump(), nlohmann::ordered_json::parse(R"({"surfaceSlot":"Zero","presentedSlot":"Zero",
      "lastPreviewId":3,"lastTargetMs":3000,"slots":[{"url":"https://h/i.m3u8","positionMs":3000,"isReady":true},
      {"url":null,"positionMs":3000,"isReady":true}]})").dump());

  // A commit while One is visible: One parked at the target, Zero paused, both tokens dropped.
  auto one = stack_->dispatch_preview_seek(4, 4000, url);
  // Request 4 goes to One, the slot off screen, and presents it. Request 5 then goes to Zero.
  ASSERT_TRUE(settle(one, Code::Presented, 4000));
  auto in_flight = stack_->dispatch_preview_seek(5, 5000, url);
  ASSERT_EQ(in_flight.slot, PreviewSlot::Zero);
  sync(PreviewSlot::Zero);
  // Counted after a sync, so the pause of Zero's own real seek is in the baseline.
  const auto zero_pauses = count_calls(engine_of(PreviewSlot::Zero), "pause");
  // The commit parks the visible One at 7000 ms, pauses Zero, clears Zero's URL and drops both
  // in-flight tokens.
  stack_->prepare_previews_for_commit(7000);
  sync(PreviewSlot::Zero);
  sync(PreviewSlot::One);
  EXPECT_EQ(count_calls(engine_of(PreviewSlot::Zero), "pause"), zero_pauses + 1);
  EXPECT_EQ(count_calls(engine_of(PreviewSlot::One), "set_current_time(7, approximate)"), 1u);
  EXPECT_EQ(stack_->slot(PreviewSlot::Zero).url, std::nullopt);
  EXPECT_EQ(stack_->slot(PreviewSlot::One).url, url) << "the visible slot keeps its URL";
  EXPECT_EQ(settle(in_flight, Code::Presented, 5000), std::nullopt);
  EXPECT_EQ(stack_->last_target_ms(), 7000u);
  EXPECT_TRUE(shown(PreviewSlot::One));

  // Release: back to the main surface; a second release sends nothing.
  EXPECT_TRUE(stack_->release_preview_overlay());
  // The first release returns true and goes back to the main surface, hiding One and clearing its
  // URL.
  EXPECT_EQ(stack_->surface_slot(), SurfaceSlot::Main);
  EXPECT_EQ(stack_->presented_slot(), std::nullopt);
  EXPECT_FALSE(shown(PreviewSlot::One));
  EXPECT_EQ(stack_->slot(PreviewSlot::One).url, std::nullopt);
  sync(PreviewSlot::Zero);
  sync(PreviewSlot::One);
  const auto calls_zero = engine_of(PreviewSlot::Zero).calls().size();
  const auto calls_one = engine_of(PreviewSlot::One).calls().size();
  // A second release has nothing to undo, returns false and sends the engines no command.
  EXPECT_FALSE(stack_->release_preview_overlay());
  sync(PreviewSlot::Zero);
  sync(PreviewSlot::One);
  // Each sync itself queries the position and the ready state: two calls.
  EXPECT_EQ(engine_of(PreviewSlot::Zero).calls().size(), calls_zero + 2);
  EXPECT_EQ(engine_of(PreviewSlot::One).calls().size(), calls_one + 2);

  // The session's cancel drops a request just sent.
  auto cancelled = stack_->dispatch_preview_seek(6, 6000, url);
  // Cancelling right after dispatch makes that ticket's result count for nothing, and the surface
  // stays on Main.
  stack_->cancel_preview_requests();
  EXPECT_EQ(settle(cancelled, Code::Presented, 6000), std::nullopt);
  EXPECT_EQ(stack_->surface_slot(), SurfaceSlot::Main);
}

TEST_F(PreviewStackTest, DestroyShutsBothEnginesDownAndAGoneEngineAnswersNullAndFails) {
  const auto zero_surface = stack_->slot(PreviewSlot::Zero).surface;
  // Destroy shuts both engines down and posts the removal of their surfaces to the main thread.
  stack_->destroy_preview_stack();
  main_thread_barrier();
  EXPECT_FALSE(app().windows().is_window(zero_surface));
  EXPECT_EQ(engine_of(PreviewSlot::Zero).calls().back(), "shutdown");
  EXPECT_EQ(engine_of(PreviewSlot::One).calls().back(), "shutdown");
  // With its engine gone, a slot's debug JSON has null for every field.
  EXPECT_EQ(stack_->preview_slot_debug_json(PreviewSlot::One).dump(), R"({"url":null,"positionMs":null,"isReady":null})");
  // A dispatch after destroy still returns a ticket, but its reply channel is already closed.
  auto ticket = stack_->dispatch_preview_seek(1, 1000, "https://h/i.m3u8");
  auto gone = ticket.reply.receive_blocking(10s);
  ASSERT_FALSE(gone) << "ends as failed";
  EXPECT_EQ(gone.error(), core::OneShotError::closed);
  // Resetting here leaves TearDown nothing to destroy.
  stack_.reset();
}

// A 3 s clip at 10 fps with a key frame every second, in one MPEG-TS file, and an I-frame-only
// playlist whose byte ranges are its key frames (from ffprobe's packet offsets), with the
// file's tables as the init section.
struct IFrameMedia {
  // Owns the folder holding all.ts, so the file lasts as long as the value.
  zelk::testing::TempDir dir;
  std::string transport_stream;
  std::string playlist;
};

// Fails if the program cannot be run or does not succeed, carrying stderr in the second case. On
// success it returns stdout. Each run is limited to 60 s.
std::expected<std::string, std::string> run_tool(const std::string& program, std::vector<std::string> args,
                                                 const std::filesystem::path& cwd) {
  os::ProcessRequest request;
  request.program = program;
  request.args = std::move(args);
  request.working_dir = cwd;
  request.time_limit = 60s;
  auto result = os::run_process(request);
  if (!result) return std::unexpected(result.error());
  if (!result->succeeded()) return std::unexpected(program + ": " + result->stderr_text);
  return result->stdout_text;
}

std::expected<IFrameMedia, std::string> make_iframe_media() {
  auto dir = zelk::testing::TempDir::create("zelk-preview-");
  if (!dir) return std::unexpected(dir.error());
  const auto ts = *dir / "all.ts";
  // -g 10 with -keyint_min 10 and no scene-cut key frames gives exactly one key frame per second
  // at 10 fps. -bf 0 keeps packets in display order.
  auto made = run_tool("ffmpeg",
                       {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=64x48:rate=10:duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                        "yuv420p", "-g", "10", "-keyint_min", "10", "-sc_threshold", "0", "-bf", "0", "-f", "mpegts",
                        ts.string()},
                       dir->path());
  if (!made) return std::unexpected(made.error());
  // With csv=p=0 each packet is one line "pts_time,pos,flags", and a key frame's flags start with
  // 'K'.
  auto packets = run_tool("ffprobe",
                          {"-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time,pos,flags", "-of",
                           "csv=p=0", ts.string()},
                          dir->path());
  if (!packets) return std::unexpected(packets.error());
  struct Packet {
    double pts;
    std::uint64_t pos;
    bool key;
  };
  std::vector<Packet> video;
  std::istringstream lines(*packets);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string pts, pos, flags;
    std::getline(fields, pts, ',');
    std::getline(fields, pos, ',');
    std::getline(fields, flags, ',');
    video.push_back({std::stod(pts), std::stoull(pos), flags.starts_with('K')});
  }
  std::ifstream in(ts, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (video.empty() || bytes.empty()) return std::unexpected(std::string("no video packets"));
  // The init section is the byte range from 0 up to the first video packet, written
  // "length@offset".
  std::string playlist = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-I-FRAMES-ONLY\n"
      "#EXT-X-MAP:URI=\"all.ts\",BYTERANGE=\"{}@0\"\n",
      video.front().pos);
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < video.size(); ++i)
    if (video[i].key) keys.push_back(i);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const auto i = keys[k];
    // A key frame's range runs from its packet up to the next packet's offset, or to the end of
    // the file for the last packet.
    const std::uint64_t end = i + 1 < video.size() ? video[i + 1].pos : bytes.size();
    // Each entry lasts until the next key frame's time. The last one lasts until the first time
    // plus 3 s. With key frames at 1.4, 2.4 and 3.4 s, each lasts 1.000 s, the last being 1.4 +
    // 3.0 − 3.4.
    const double next = k + 1 < keys.size() ? video[keys[k + 1]].pts : video.front().pts + 3.0;
    playlist += fmt::format("#EXTINF:{:.3f},\n#EXT-X-BYTERANGE:{}@{}\nall.ts\n", next - video[i].pts,
                            end - video[i].pos, video[i].pos);
  }
  playlist += "#EXT-X-ENDLIST\n";
  // Three seconds at one key frame per second must give three entries. Any other count fails the
  // media set-up.
  if (keys.size() != 3) return std::unexpected("expected 3 key frames, got " + std::to_string(keys.size()));
  return IFrameMedia{std::move(*dir), std::move(bytes), std::move(playlist)};
}

// Reads loopback HTTP for the test: each URL under `base` fetched whole into memory.
media::UrlOpener loopback_opener(std::string base) {
  return [base = std::move(base)](std::string_view url) -> std::expected<std::unique_ptr<media::ByteStream>, media::HResult> {
    // URLs outside base are refused as an unsupported scheme. A failed fetch or a status other
    // than 200 gives kFail.
    if (!url.starts_with(base + "/")) return std::unexpected(media::kUnsupportedScheme);
    auto response = zelk::testing::fetch(url);
    if (!response || response->status != 200) return std::unexpected(media::kFail);
    std::vector<std::byte> data(response->body.size());
    std::memcpy(data.data(), response->body.data(), data.size());
    return media::memory_byte_stream(std::move(data));
  };
}

TEST_F(PreviewEngineTest, AnFfmpegPreviewOfAnIFrameOnlyPlaylistOverLoopbackPresentsItsKeyFrames) {
  auto media = make_iframe_media();
  ASSERT_TRUE(media) << media.error();
  auto server = zelk::testing::LoopbackHttpServer::start().value();
  server->route("GET", "/media/all.ts", [&](const zelk::testing::HttpRequest& r) {
    return zelk::testing::serve_bytes(r, media->transport_stream, "video/mp2t");
  });
  server->route("GET", "/media/iframes.m3u8", [&](const zelk::testing::HttpRequest& r) {
    return zelk::testing::serve_bytes(r, media->playlist, "application/vnd.apple.mpegurl");
  });
  auto s = services();
  // Swaps the fake factory for the ffmpeg engine, which reads through the loopback opener.
  s.factory = ffmpeg_preview_engine_factory(loopback_opener(server->url()));
  auto engine = spawn_preview_engine(s).value();
  const auto url = server->url() + "/media/iframes.m3u8";

  EXPECT_EQ(seek(engine, url, 2000).receive_blocking(30s).value().code, Code::Presented);
  // The presented frame is 64×48, and not every byte of its RGBA buffer is zero.
  const auto first = app().windows().last_frame(engine.surface()).value();
  EXPECT_GE(first.count, 1u);
  EXPECT_EQ(first.width, 64u);
  EXPECT_EQ(first.height, 48u);
  EXPECT_NE(std::count(first.rgba.begin(), first.rgba.end(), 0), static_cast<std::ptrdiff_t>(first.rgba.size()));
  // Times count from the stream's start (1.4 s of MPEG-TS time), so 1000 lands on the second key frame.
  // The engine plays until that frame is shown and then pauses, so a loaded machine may land a
  // millisecond or so past it, never as far as the next frame (100 ms on).
  const auto second = seek(engine, url, 1000).receive_blocking(30s).value();
  EXPECT_EQ(second.code, Code::Presented);
  // Landing at or past 1000 but below 1100 means the engine stopped on the key frame's own frame,
  // not on the next one.
  EXPECT_GE(second.landed_ms, 1000u);
  EXPECT_LT(second.landed_ms, 1100u);
  // The frame reaches the surface from the engine's presentation thread, maybe just after the reply.
  EXPECT_TRUE(zelk::testing::eventually(
      [&] { return app().windows().last_frame(engine.surface()).value().count > first.count; }));
  // The query reports the position the second seek landed on.
  const auto state = query(engine);
  EXPECT_TRUE(state.ready);
  EXPECT_EQ(state.position_ms, second.landed_ms);
  // Checks that the media file itself was requested, not only the playlist.
  EXPECT_TRUE(server->wait_for_request([](const auto& r) { return r.path() == "/media/all.ts"; }, 1s));
}

}  // namespace
}  // namespace zelk::native_player_edge::preview
