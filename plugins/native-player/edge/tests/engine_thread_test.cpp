/*
 * Unit tests for the engine-thread layer: time conversions, the command channel, the shared
 * state's in-flight breadcrumb and presented fallback, and engine_thread_main itself running over
 * fake engines. EngineThreadTest::start wires a command channel, an EngineShared and a
 * ReadyHandoff into an EngineThreadStart, and runs the engine loop on a plain thread. Tests wait
 * on the handoff for the start-up result, send commands, and use request_engine_snapshot as a
 * barrier, since it is answered after the commands sent before it. shut_down sends Shutdown and
 * joins the thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "session_test_support.hpp"

namespace zelk::native_player_edge {
namespace {

using namespace std::chrono_literals;
using test::calls_named;

// Worked cases: 1.2345s is 1234.5ms and gives 1235. 0.0004s gives 0. -0.0015s gives -2 signed and
// 0 unsigned. NaN gives 0, and each infinity gives its type's limit.
TEST(EngineTime, ConversionsRoundHalfAwayAndSaturate) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    std::uint64_t ms;
    std::int64_t signed_ms;
  };
  for (const auto& [seconds, ms, signed_ms] : {
           Case{1.2345, 1235, 1235},  // .5 of a millisecond rounds up
           Case{0.0004, 0, 0},
           Case{-0.0015, 0, -2},  // away from zero, then the unsigned form saturates at 0
           Case{nan, 0, 0},
           Case{inf, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max()},
           Case{-inf, 0, std::numeric_limits<std::int64_t>::min()},
       }) {
    EXPECT_EQ(engine_seconds_to_ms(seconds), ms) << seconds;
    EXPECT_EQ(engine_seconds_to_signed_ms(seconds), signed_ms) << seconds;
  }
  EXPECT_EQ(ms_to_engine_seconds(90000), 90.0);
  // Durations under a second print in ms; others print in seconds, without a trailing ".0" for
  // whole seconds.
  EXPECT_EQ(short_duration(1500ms), "1.5s");
  EXPECT_EQ(short_duration(3000ms), "3s");
  EXPECT_EQ(short_duration(250ms), "250ms");
}

TEST(EngineCommands, ChannelIsFifoAndEndsWithItsSendersOrItsReceiver) {
  // Commands come out in the order they were sent. Once every sender is gone, receive returns
  // nullopt, but only after the queue is drained.
  auto [sender, receiver] = make_engine_command_channel();
  ASSERT_TRUE(send_engine_command(sender, command::Play{}));
  ASSERT_TRUE(send_engine_command(sender, command::SetAudioTrack{3}));
  { auto gone = std::move(sender); }
  EXPECT_EQ(command_label(*receiver.receive()), "Play");
  EXPECT_EQ(std::get<command::SetAudioTrack>(*receiver.receive()).index, 3);
  EXPECT_EQ(receiver.receive(), std::nullopt) << "drained and every sender gone";

  auto [tx, rx] = make_engine_command_channel();
  { auto gone = std::move(rx); }
  // With the receiver gone, both a plain send and a snapshot request fail with the same text.
  EXPECT_EQ(send_engine_command(tx, command::Pause{}).error().text(), "engine thread is gone");
  EXPECT_EQ(request_engine_snapshot(tx).error().text(), "engine thread is gone");

  auto [tx2, rx2] = make_engine_command_channel();
  // Receives the GetSnapshot request and drops it without replying, so the requester sees its
  // reply channel close.
  std::thread dropper([&rx2] { (void)rx2.receive(); });  // takes the GetSnapshot and drops it unanswered
  EXPECT_EQ(request_engine_snapshot(tx2).error().text(), "engine thread dropped reply channel");
  dropper.join();
}

TEST(EngineShared, DescribesTheCallInFlight) {
  SteadyTime now{std::chrono::hours(1)};
  // The options' now function reads the local variable by reference, so advancing now moves the
  // shared state's clock.
  EngineShared shared(1, now, {}, {.now = [&] { return now; }});
  EXPECT_EQ(describe_in_flight(shared), "no MF call in flight");
  **shared.in_flight.lock() = InFlightCall{"SetSource", now};
  now += 1234ms;
  EXPECT_EQ(describe_in_flight(shared), "SetSource (in flight for 1234ms)");
  {
    // While the test holds the breadcrumb lock, describe_in_flight reports it unavailable rather
    // than blocking.
    auto held = shared.in_flight.lock();
    EXPECT_EQ(describe_in_flight(shared), "in-flight breadcrumb lock unavailable") << "only tries the lock";
  }
}

// After CANPLAY, the main surface counts as presented once 250ms pass with no first frame: 249ms
// is not enough, 250ms is. The warning is logged once, even though the check passes twice.
TEST(EngineShared, SurfaceCountsAsPresentedAfterTheFallbackDeadlineWithOneWarning) {
  test::Logs logs;
  SteadyTime now{std::chrono::hours(1)};
  EngineShared shared(1, now, {}, {.now = [&] { return now; }});
  EXPECT_FALSE(main_surface_presented(shared)) << "no CANPLAY yet";
  **shared.canplay_at.lock() = now;
  now += 249ms;
  EXPECT_FALSE(main_surface_presented(shared));
  now += 1ms;
  EXPECT_TRUE(main_surface_presented(shared));
  EXPECT_TRUE(main_surface_presented(shared));
  EXPECT_EQ(logs->containing("FIRSTFRAMEREADY never arrived within              250ms of CANPLAY").size(), 1u);
  // A separate shared state where the first frame was seen counts as presented without any CANPLAY
  // time.
  EngineShared seen(2, now, {}, {});
  seen.first_frame_seen = true;
  EXPECT_TRUE(main_surface_presented(seen));
}

class EngineThreadTest : public test::AppFixture {
 protected:
  // What start hands back: the running thread, the test's side of the command channel, and the
  // state and handoff shared with the thread.
  struct Started {
    std::thread thread;
    EngineCommandSender commands;
    std::shared_ptr<EngineShared> shared;
    std::shared_ptr<ReadyHandoff> ready;
  };

  // The receiver moves into the thread, and the test keeps the only sender, so the channel stays
  // open until shut_down, or until the thread exits and drops the receiver.
  Started start(std::string url, std::uint64_t start_ms = 0, RangeStreamSource range = unavailable_range_stream()) {
    auto [sender, receiver] = make_engine_command_channel();
    auto shared = std::make_shared<EngineShared>(1, std::chrono::steady_clock::now(), Timings{}, WatchdogClock{});
    EngineThreadStart params{
        .app = app(),
        .ready = std::make_shared<ReadyHandoff>(),
        .notify_sender = sender,
        .commands = std::move(receiver),
        .url = std::move(url),
        .shared = shared,
        .start_ms = start_ms,
        .generation = 1,
        .services = {.surfaces = surfaces_,
                     .make_engine = engines_.factory(),
                     .new_engine_notify = {},
                     .range_stream = std::move(range),
                     .audio_tracks = {},
                     .trust = nullptr},
    };
    // Kept before params is moved into the thread, so the test can still wait on the handoff.
    auto ready = params.ready;
    // mutable lets the lambda move its captured params into engine_thread_main.
    std::thread thread([p = std::move(params)]() mutable { engine_thread_main(std::move(p)); });
    return {std::move(thread), std::move(sender), std::move(shared), std::move(ready)};
  }

  // Shutdown is queued behind any earlier commands, so join returns only after those have run.
  static void shut_down(Started& s) {
    (void)send_engine_command(s.commands, command::Shutdown{});
    s.thread.join();
  }

  std::shared_ptr<VideoSurfaces> surfaces_ = std::make_shared<VideoSurfaces>(app());
  std::function<void(media::FakeMediaEngine&)> prepare_;
  test::FakeEngines engines_{[this](media::FakeMediaEngine& e) {
    if (prepare_) prepare_(e);
  }};
};

TEST_F(EngineThreadTest, StartUpFailuresGiveTheirStepsTextAndLeaveNoSurface) {
  const std::string file = "file:///tmp/clip.mp4", range = "http://127.0.0.1:9/Videos/1/stream?static=true";
  struct Case {
    std::string name, url;
    std::function<void(media::FakeMediaEngine&)> prepare;
    std::optional<std::string> refuse;
    RangeStreamSource range;
    std::string text;
  };
  // Makes a prepare hook that scripts one named engine call to fail.
  auto failing_call = [](const char* call) {
    return [call](media::FakeMediaEngine& e) { e.script_result(call, media::kFail); };
  };
  const RangeStreamSource opens{
      .is_range_stream_url = [](std::string_view) { return true; },
      .open_retry_stream = [](std::string) -> std::expected<std::unique_ptr<media::ByteStream>, std::string> {
        return media::memory_byte_stream({});
      },
  };
  const std::vector<Case> cases{
      {"engine", file, {}, "no decoder", unavailable_range_stream(), "CreateInstance(IMFMediaEngine): no decoder"},
      {"source url", file, failing_call("set_source"), {}, unavailable_range_stream(),
       "IMFMediaEngine::SetSource: E_FAIL (0x80004005)"},
      {"byte stream", range, {}, {}, unavailable_range_stream(),
       "RetryingByteStream::new: the range byte stream is not available in this build"},
      {"source stream", range, failing_call("set_source_from_byte_stream"), {}, opens,
       "SetSourceFromByteStream: E_FAIL (0x80004005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare_ = c.prepare;
    // refuse makes the fake factory fail with the given text. It is reset at the end of each case.
    if (c.refuse) engines_.refuse(*c.refuse);
    auto s = start(c.url, 0, c.range);
    // wait returns the start-up result, within 10s. A failure carries the text of the step that
    // failed.
    const auto ready = s.ready->wait(10s).value();
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error(), NativePlayerError::engine(c.text));
    // After a failed start-up the thread ends by itself, so join does not block, and the dropped
    // receiver makes later sends fail.
    s.thread.join();
    EXPECT_EQ(send_engine_command(s.commands, command::Play{}).error().text(), "engine thread is gone");
    main_thread_barrier();
    EXPECT_TRUE(children().empty()) << "the surface goes with the failed start-up";
    engines_.refuse(std::nullopt);
  }
}

TEST_F(EngineThreadTest, SurfaceFailureIsTheSurfacesOwnError) {
  // An app built with no windows, so creating the video surface fails before any engine is made.
  shell::App windowless{runtime_.executor(), shell::AppOptions{.windows = {}}};
  surfaces_ = std::make_shared<VideoSurfaces>(windowless.handle());
  auto s = start("file:///tmp/clip.mp4");
  const auto ready = s.ready->wait(10s).value();
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error(), surfaces_->create_video_surface(kPlaceholderBounds, true).error());
  // A zero wait checks at once that the factory built no engine.
  EXPECT_FALSE(engines_.wait_built(1, 0ms)) << "no engine without a surface";
  s.thread.join();
}

// The source path is chosen from the URL and the range source. A nonzero start adds an exact seek
// before ready is signalled.
TEST_F(EngineThreadTest, SourcePathsAndTheBootstrapSeekComeBeforeReady) {
  auto plain = start("file:///tmp/a.mp4");
  ASSERT_TRUE(plain.ready->wait(10s).value().has_value());
  EXPECT_EQ(calls_named(engines_.latest(), {"set_source", "set_current_time"}),
            (std::vector<std::string>{"set_source(file:///tmp/a.mp4)"}))
      << "start 0 makes no bootstrap seek";
  EXPECT_FALSE(plain.shared->hls_source);
  shut_down(plain);

  // An m3u8 URL starting at 90000ms loads through SetSource, seeks exactly to 90 seconds and marks
  // the source as HLS.
  auto hls = start("http://127.0.0.1:9/api/hls/master.m3u8", 90000);
  ASSERT_TRUE(hls.ready->wait(10s).value().has_value());
  EXPECT_EQ(calls_named(engines_.latest(), {"set_source", "set_source_from_byte_stream", "set_current_time"}),
            (std::vector<std::string>{"set_source(http://127.0.0.1:9/api/hls/master.m3u8)", "set_current_time(90, exact)"}));
  EXPECT_TRUE(hls.shared->hls_source);
  shut_down(hls);

  // Claims every URL as a range stream and opens an empty in-memory stream, so the load goes
  // through SetSourceFromByteStream.
  RangeStreamSource range{
      .is_range_stream_url = [](std::string_view) { return true; },
      .open_retry_stream = [](std::string) -> std::expected<std::unique_ptr<media::ByteStream>, std::string> {
        return media::memory_byte_stream({});
      },
  };
  auto progressive = start("http://127.0.0.1:9/Videos/1/stream", 0, range);
  ASSERT_TRUE(progressive.ready->wait(10s).value().has_value());
  EXPECT_EQ(calls_named(engines_.latest(), {"set_source", "set_source_from_byte_stream"}),
            (std::vector<std::string>{"set_source_from_byte_stream(http://127.0.0.1:9/Videos/1/stream)"}));
  EXPECT_TRUE(logs_->wait_for("load path=SetSourceFromByteStream"));
  shut_down(progressive);
}

// Commands sent while play is blocked wait in order behind it, and the breadcrumb names the
// blocked Play.
TEST_F(EngineThreadTest, CommandsRunInOrderAndTheBreadcrumbNamesABlockedOne) {
  auto s = start("file:///tmp/a.mp4");
  ASSERT_TRUE(s.ready->wait(10s).value().has_value());
  auto& engine = engines_.latest();
  engine.block("play");
  // The volume call fails, and the same command still goes on to set the mute.
  engine.script_result("set_volume", media::kFail);
  ASSERT_TRUE(send_engine_command(s.commands, command::Play{}));
  ASSERT_TRUE(send_engine_command(s.commands, command::SetVolume{.muted = true, .volume = 0.5f}));
  ASSERT_TRUE(send_engine_command(s.commands, command::SetPlaybackRate{1.5f}));
  ASSERT_TRUE(send_engine_command(s.commands, command::Pause{}));
  ASSERT_TRUE(engine.wait_blocked("play", 10s));
  EXPECT_TRUE(describe_in_flight(*s.shared).starts_with("Play (in flight for ")) << describe_in_flight(*s.shared);
  engine.release("play");
  // The snapshot reply comes after every command sent before it, so the call list is complete when
  // it is read.
  ASSERT_TRUE(request_engine_snapshot(s.commands).has_value());
  EXPECT_EQ(calls_named(engine, {"play", "set_volume", "set_muted", "set_playback_rate", "pause"}),
            (std::vector<std::string>{"play", "set_volume(0.5)", "set_muted(true)", "set_playback_rate(1.5)", "pause"}));
  EXPECT_TRUE(logs_->wait_for("[native-player] linux SetVolume failed: E_FAIL (0x80004005)"))
      << "the mute goes on after a failed volume";

  ASSERT_TRUE(send_engine_command(s.commands, command::SetAudioTrack{2}));
  ASSERT_TRUE(send_engine_command(s.commands, command::UpdateVideoStream{640, 360}));
  ASSERT_TRUE(request_engine_snapshot(s.commands).has_value());
  // The audio-track change fails with a log line, and the thread keeps going: the next command's
  // resize still reaches the engine.
  EXPECT_EQ(logs_->containing("set_audio_track(2) failed: no audio track map (load not yet complete)").size(), 1u);
  EXPECT_EQ(calls_named(engine, {"update_video_stream"}), (std::vector<std::string>{"update_video_stream(640, 360)"}));

  shut_down(s);
  EXPECT_EQ(send_engine_command(s.commands, command::Play{}).error().text(), "engine thread is gone");
}

// A commit seek stores a pending seek, replacing any earlier one. A failed seek clears the pending
// seek and the awaiting-landing flag. A preview seek on the main engine stores nothing.
TEST_F(EngineThreadTest, CommitSeekStoresItsPendingSeekAndAFailedOneLeavesNothing) {
  auto s = start("file:///tmp/a.mp4");
  ASSERT_TRUE(s.ready->wait(10s).value().has_value());
  auto& engine = engines_.latest();
  engine.load({});
  ASSERT_TRUE(send_engine_command(s.commands, command::CommitSeek{.tolerant = true, .overlay_held = true,
                                                                  .target_ms = 60000, .seek_id = 7, .epoch = 3}));
  ASSERT_TRUE(send_engine_command(s.commands, command::CommitSeek{.tolerant = false, .target_ms = 5000, .seek_id = 8, .epoch = 3}));
  auto snap = request_engine_snapshot(s.commands);
  ASSERT_TRUE(snap.has_value());
  {
    auto pending = *s.shared->pending_seek.lock();
    ASSERT_TRUE(pending->has_value()) << "the second seek replaced the first";
    EXPECT_EQ((*pending)->seek_id, 8u);
    // tolerant=false gives mode main-exact.
    EXPECT_EQ((*pending)->mode, "main-exact");
    EXPECT_FALSE((*pending)->overlay_held);
  }
  EXPECT_EQ(calls_named(engine, {"set_current_time"}),
            (std::vector<std::string>{"set_current_time(60, approximate)", "set_current_time(5, exact)"}));
  // The delta is 60000 − 5000 = 55000, measured from where the first seek left the position.
  EXPECT_TRUE(logs_->wait_for(
      "[native-player] linux commit seek: target=5000ms                      current=60000ms delta=55000ms "
      "mode=main-exact                      overlay_held=false seek_id=8"));
  // Both the snapshot and last_position_ms read the seek target, 5000.
  EXPECT_EQ(snap->position_ms, 5000u);
  EXPECT_EQ(s.shared->last_position_ms.load(), 5000u);

  // Set by hand, so the test can see that the failed seek clears it.
  s.shared->awaiting_landing = true;
  engine.script_result("set_current_time", media::kFail);
  ASSERT_TRUE(send_engine_command(s.commands, command::CommitSeek{.target_ms = 1000, .seek_id = 9}));
  snap = request_engine_snapshot(s.commands);
  EXPECT_FALSE(s.shared->pending_seek.lock().value()->has_value());
  EXPECT_FALSE(s.shared->awaiting_landing);
  // With awaiting_landing cleared, the snapshot reports the surface as presenting.
  EXPECT_TRUE(snap->is_presenting);
  EXPECT_TRUE(logs_->wait_for("[native-player] linux commit seek failed: E_FAIL (0x80004005)"));
  EXPECT_TRUE(logs_->wait_for("seek clocks: SetCurrentTimeEx_block=")) << "written whether or not the seek started";

  ASSERT_TRUE(send_engine_command(s.commands, command::PreviewSeek{.tolerant = true, .target_ms = 1500}));
  (void)request_engine_snapshot(s.commands);
  EXPECT_TRUE(logs_->wait_for("[native-player] linux preview seek (main engine, main-tolerant) to 1500ms"));
  EXPECT_FALSE(s.shared->pending_seek.lock().value()->has_value()) << "a preview seek stores no pending seek";
  shut_down(s);
}

// The snapshot combines the engine's own values with the flags kept in EngineShared.
TEST_F(EngineThreadTest, SnapshotReportsTheEnginesState) {
  auto s = start("file:///tmp/a.mp4");
  ASSERT_TRUE(s.ready->wait(10s).value().has_value());
  auto& engine = engines_.latest();
  engine.load({});
  engine.set_buffered({{0.0, 1.2345}, {2.0, 3.0}});
  engine.set_error(media::MediaError{media::MediaErrorCode::Network, media::kFail});
  // These two flags come from the shared state, not the engine. With awaiting_landing set, the
  // snapshot reports is_presenting as false.
  s.shared->buffering = true;
  s.shared->awaiting_landing = true;
  ASSERT_TRUE(send_engine_command(s.commands, command::Play{}));
  const auto snap = request_engine_snapshot(s.commands).value();
  EXPECT_TRUE(snap.is_playing);
  EXPECT_EQ(snap.ready_state, 4);
  EXPECT_TRUE(snap.is_ready);
  // Buffered seconds are rounded to ms the same way as above: 1.2345s gives 1235.
  EXPECT_EQ(snap.buffered, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1235}, {2000, 3000}}));
  // A Network media error is reported with code 2.
  EXPECT_EQ(snap.error_code, 2);
  EXPECT_TRUE(snap.is_buffering);
  EXPECT_FALSE(snap.is_presenting);
  EXPECT_EQ(snap.playback_rate, 1.0);
  // Once the engine has ended, the snapshot reports it as not playing, even though play was sent.
  engine.set_ended(true);
  EXPECT_FALSE(request_engine_snapshot(s.commands).value().is_playing) << "an ended engine does not play";
  shut_down(s);
}

}  // namespace
}  // namespace zelk::native_player_edge
