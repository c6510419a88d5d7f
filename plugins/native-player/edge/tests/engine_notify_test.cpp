/*
 * Tests on_media_engine_event, the handler that turns media engine event codes into calls on an
 * EngineNotify, together with the first-frame, in-flight and tick threads. NotifyTest wires an
 * EngineNotify to a command channel and to an EngineShared whose load started 842 ms before the
 * virtual clock's now. Its event seams record each call as a short text in Sent, so tests fire
 * codes and compare the recorded texts and log lines. The shared state also holds a generation:
 * bumping it makes the handler ignore events and makes watchdogs stop. Thread tests wait until the
 * virtual clock has the expected sleepers before advancing it, so each check runs at a known
 * virtual time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "session_test_support.hpp"
#include "zelk/native_player_edge/engine_notify.hpp"
#include "zelk/native_player_edge/watchdogs.hpp"
#include "zelk/testing/eventually.hpp"
#include "zelk/testing/virtual_clock.hpp"

namespace zelk::native_player_edge {
namespace {

using namespace std::chrono_literals;

// The events a handler sent, as short texts. Any thread.
struct Sent {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  void add(std::string e) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    }
    changed.notify_all();
  }
  // Blocks up to 10 s until e has been added. add notifies after releasing the lock, which wakes
  // this wait to recheck the list.
  bool wait_for(const std::string& e) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  // Swaps the list out, so each comparison sees only events sent since the previous take.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

class NotifyTest : public ::testing::Test {
 protected:
  // The handler belongs to generation 1. Tests make its events stale by bumping
  // shared_->generation rather than changing this value.
  NotifyTest() {
    auto [tx, rx] = make_engine_command_channel();
    receiver_ = std::move(rx);
    notify_.commands = tx;
    notify_.shared = shared_;
    notify_.generation = 1;
    notify_.events = {
        .engine_tick = {},
        .engine_ended = [this] { sent_.add("ended"); },
        .engine_error = [this](bool r, std::string_view code, std::string_view message) {
          sent_.add(fmt::format("error {} {} {}", r, code, message));
        },
        .engine_error_report = [this](bool r, std::string_view code, std::string_view message, std::uint32_t hr) {
          // hresult_hex8 gives the padded ten-character hr, so the report text carries the hr a
          // second time in that form.
          sent_.add(fmt::format("error+report {} {} {} {}", r, code, message, media::hresult_hex8({hr})));
        },
        .seek_settled = [this](std::uint64_t id, std::uint64_t epoch, std::uint64_t landed, std::string_view mode) {
          sent_.add(fmt::format("seekSettled {} {} {} {}", id, epoch, landed, mode));
        },
        .load_complete = [this](std::optional<std::uint64_t> ms) {
          sent_.add(ms ? fmt::format("loadComplete {}", *ms) : "loadComplete");
        },
        .preview_settled = {},
        .capabilities_reported = [this](bool hls) { sent_.add(fmt::format("caps {}", hls)); },
    };
    notify_.emit_surface_presented = [this](std::string_view reason) { sent_.add(fmt::format("presented {}", reason)); };
    notify_.auto_compositor_dump = [this](std::string_view trigger) { sent_.add(fmt::format("dump {}", trigger)); };
  }

  // Defaults stand for an event with zero parameters. Error tests pass the error index as p1 and
  // the hr as p2.
  void fire(std::uint32_t event, std::uint64_t p1 = 0, std::uint32_t p2 = 0) {
    on_media_engine_event(notify_, event, p1, p2);
  }

  test::Logs logs_;
  test::SharedClock clock_;
  Timings timings_{};
  std::shared_ptr<EngineShared> shared_ =
      std::make_shared<EngineShared>(1, clock_->now() - 842ms, timings_, clock_.watchdog_clock());
  EngineCommandReceiver receiver_;
  EngineNotify notify_;
  Sent sent_;
};

// Only the listed codes have names; 1, 15 and 1010 read "other". Error names follow the index 0 to
// 5, and 6 or the largest uint64 fall back to UNKNOWN.
TEST(EngineNames, EventCodesAndErrorNames) {
  const std::pair<std::uint32_t, std::string_view> events[] = {
      {5, "ERROR"},      {7, "STALLED"},   {8, "PLAY"},       {10, "LOADEDMETADATA"},     {12, "WAITING"},
      {13, "PLAYING"},   {14, "CANPLAY"},  {16, "SEEKING"},   {17, "SEEKED"},             {18, "TIMEUPDATE"},
      {19, "ENDED"},     {1005, "BUFFERINGSTARTED"},          {1006, "BUFFERINGENDED"},   {1009, "FIRSTFRAMEREADY"},
      {1, "other"},      {15, "other"},    {1010, "other"},
  };
  for (const auto& [code, name] : events) EXPECT_EQ(engine_event_log_name(code), name) << code;
  const std::string_view errors[] = {"MF_MEDIA_ENGINE_ERR_NOERROR", "MF_MEDIA_ENGINE_ERR_ABORTED",
                                     "MF_MEDIA_ENGINE_ERR_NETWORK", "MF_MEDIA_ENGINE_ERR_DECODE",
                                     "MF_MEDIA_ENGINE_ERR_SRC_NOT_SUPPORTED", "MF_MEDIA_ENGINE_ERR_ENCRYPTED"};
  for (std::uint64_t i = 0; i < 6; ++i) EXPECT_EQ(engine_error_name(i), errors[i]);
  EXPECT_EQ(engine_error_name(6), "MF_MEDIA_ENGINE_ERR_UNKNOWN");
  EXPECT_EQ(engine_error_name(~0ull), "MF_MEDIA_ENGINE_ERR_UNKNOWN");
}

// Each ERROR event first asks for an automatic dump with trigger "mf-error" and then sends the
// error. hr 0x887A0005 and 0x887A0006 become a recoverable GPU_DEVICE_LOST with a report whatever
// param1 is. ABORTED and NOERROR send a plain error without a report, and the rest send a
// non-recoverable report. The message shows the hr unpadded ("hr=0x5"), while the report seam
// shows "0x00000005".
TEST_F(NotifyTest, ErrorsAreNamedAndOnlyFatalOnesReported) {
  struct Case {
    std::uint64_t param1;
    std::uint32_t hr;
    std::string sent;
  };
  for (const auto& [param1, hr, sent] : {
           Case{3, 0x887A0005,
                "error+report true GPU_DEVICE_LOST Media Foundation error MF_MEDIA_ENGINE_ERR_DECODE (hr=0x887a0005) "
                "0x887a0005"},
           Case{2, 0x887A0006,
                "error+report true GPU_DEVICE_LOST Media Foundation error MF_MEDIA_ENGINE_ERR_NETWORK (hr=0x887a0006) "
                "0x887a0006"},
           Case{1, 0x80004004, "error false MF_MEDIA_ENGINE_ERR_ABORTED Media Foundation error "
                               "MF_MEDIA_ENGINE_ERR_ABORTED (hr=0x80004004)"},
           Case{0, 0, "error false MF_MEDIA_ENGINE_ERR_NOERROR Media Foundation error MF_MEDIA_ENGINE_ERR_NOERROR (hr=0x0)"},
           Case{4, 5, "error+report false MF_MEDIA_ENGINE_ERR_SRC_NOT_SUPPORTED Media Foundation error "
                      "MF_MEDIA_ENGINE_ERR_SRC_NOT_SUPPORTED (hr=0x5) 0x00000005"},
           Case{5, 0x80004005, "error+report false MF_MEDIA_ENGINE_ERR_ENCRYPTED Media Foundation error "
                               "MF_MEDIA_ENGINE_ERR_ENCRYPTED (hr=0x80004005) 0x80004005"},
           Case{9, 0x80004005, "error+report false MF_MEDIA_ENGINE_ERR_UNKNOWN Media Foundation error "
                               "MF_MEDIA_ENGINE_ERR_UNKNOWN (hr=0x80004005) 0x80004005"},
       }) {
    fire(5, param1, hr);
    EXPECT_EQ(sent_.take(), (std::vector<std::string>{"dump mf-error", sent})) << param1;
  }
  // The device-removed log line for 0x887a0005 must appear exactly once. An unknown error index is
  // logged with its raw code, here 9.
  EXPECT_EQ(logs_->containing("[native-player] linux DXGI TDR/device-removed detected (hr=0x887a0005)").size(), 1u);
  EXPECT_EQ(logs_->containing("[native-player] linux MF error code=9 hr=0x80004005").size(), 1u);
}

TEST_F(NotifyTest, CanPlayReportsOnceAndQueuesDiscovery) {
  // With the surface already presented, CANPLAY starts no first-frame watchdog, so no sleeper is
  // left behind.
  shared_->surface_presented = true;  // no first-frame watchdog in this test
  shared_->hls_source = true;
  fire(14);
  fire(14);
  // The second CANPLAY sends nothing, so both the load time and the capabilities are sent only for
  // the first one. The caps flag follows hls_source.
  EXPECT_EQ(sent_.take(), (std::vector<std::string>{"loadComplete 842", "caps true"}));
  // CANPLAY also queues a DiscoverAudioTracks command on the engine channel, and canplay_at is set
  // to the clock's now.
  EXPECT_EQ(command_label(*receiver_.receive()), "DiscoverAudioTracks");
  EXPECT_TRUE(logs_->wait_for("[native-player] linux CANPLAY (first-frame-ready) at loadMs=Some(842)"));
  EXPECT_EQ(**shared_->canplay_at.lock(), clock_->now());

  // Without a known load start the load time is left out.
  auto fresh = std::make_shared<EngineShared>(1, clock_->now(), timings_, shared_->clock);
  // Clearing load_started_at makes loadComplete go out without milliseconds and the log show
  // "None".
  fresh->load_started_at.lock().value()->reset();
  fresh->surface_presented = true;
  notify_.shared = fresh;
  { auto gone = std::move(receiver_); }  // a closed channel drops the discovery silently
  fire(14);
  // The dropped receiver makes the discovery command fail to queue, yet the events still go out
  // and nothing throws.
  EXPECT_EQ(sent_.take(), (std::vector<std::string>{"loadComplete", "caps false"}));
  EXPECT_TRUE(logs_->wait_for("at loadMs=None"));
}

TEST_F(NotifyTest, SeekedSettlesThePendingCommitSeekOnceAndTheLandingCheck) {
  // A SEEKED event with no pending seek sends nothing.
  fire(17);
  EXPECT_TRUE(sent_.take().empty()) << "no commit seek announced";
  **shared_->pending_seek.lock() = PendingSeek{clock_->now(), "main-tolerant", 7, 3, 60000, true};
  fire(17);
  fire(17);
  // The pending seek is consumed by the first SEEKED, so the second sends nothing. Its last field
  // set to true leaves awaiting_landing set.
  EXPECT_EQ(sent_.take(), (std::vector<std::string>{"seekSettled 7 3 60000 main-tolerant"}));
  EXPECT_TRUE(shared_->awaiting_landing);
  struct Step {
    std::uint64_t position;
    bool awaiting;
  };
  // Each TIMEUPDATE compares last_position_ms with the landed 60000. Being 600 ms off either way
  // keeps the wait, and 500 ms below clears it.
  for (const auto& [position, awaiting] : {Step{59400, true}, Step{60600, true}, Step{59500, false}}) {
    shared_->last_position_ms = position;
    fire(18);
    EXPECT_EQ(shared_->awaiting_landing.load(), awaiting) << position;
  }
  **shared_->pending_seek.lock() = PendingSeek{clock_->now(), "main-exact", 8, 3, 1000, false};
  fire(17);
  EXPECT_EQ(sent_.take(), (std::vector<std::string>{"seekSettled 8 3 1000 main-exact"}));
  // With the last PendingSeek field false, the seek still settles but awaiting_landing stays
  // false.
  EXPECT_FALSE(shared_->awaiting_landing) << "a seek without the overlay held awaits no landing";
}

TEST_F(NotifyTest, PlainEventsAndTheStaleFilter) {
  // BUFFERINGSTARTED and BUFFERINGENDED only set and clear the shared buffering flag.
  fire(1005);
  EXPECT_TRUE(shared_->buffering);
  fire(1006);
  EXPECT_FALSE(shared_->buffering);
  // These codes send no event, though STALLED is logged as not forwarded. The unknown 4242 gives
  // two log lines, its raw parameters and an "other" line.
  for (std::uint32_t code : {7u, 10u, 8u, 12u, 13u, 16u, 4242u}) fire(code);
  fire(19);
  EXPECT_EQ(sent_.take(), (std::vector<std::string>{"ended"}));
  EXPECT_TRUE(logs_->wait_for("[native-player] linux MF STALLED (fetch-level) — not forwarded"));
  EXPECT_TRUE(logs_->wait_for("[native-player] linux MF event=4242 param1=0 param2=0"));
  EXPECT_TRUE(logs_->wait_for("[native-player] linux MF event other (4242) param1=0 param2=0"));

  // After the bump, even codes that would change state or send events are ignored. Buffering,
  // canplay_seen and first_frame_seen keep their values, and a stale line is logged.
  shared_->generation.fetch_add(1);  // the session began tearing down
  shared_->surface_presented = true;
  for (std::uint32_t code : {5u, 14u, 17u, 19u, 1005u, 1009u}) fire(code, 3, 0x80004005);
  EXPECT_TRUE(sent_.take().empty());
  EXPECT_FALSE(shared_->buffering);
  EXPECT_FALSE(shared_->canplay_seen);
  EXPECT_FALSE(shared_->first_frame_seen);
  EXPECT_TRUE(logs_->wait_for("[native-player] linux MF event=1009 ignored (stale session generation)"));
}

// A throw from inside a seam is caught in the handler, which logs the event code and returns
// normally.
TEST_F(NotifyTest, AFailureInsideIsContained) {
  notify_.events.engine_ended = [] { throw std::runtime_error("boom"); };
  fire(19);  // returns normally
  EXPECT_TRUE(logs_->wait_for(
      "[native-player] linux EventNotify panicked (event=19) — contained; session may be inconsistent"));
}

TEST_F(NotifyTest, FirstFrameSignalsOnceWhicheverComesFirst) {
  // surface_presented starts false here, so CANPLAY starts a watchdog that sleeps on the virtual
  // clock. The wait makes sure it is asleep before FIRSTFRAMEREADY arrives.
  fire(14);  // starts a first-frame watchdog
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s));
  fire(1009);
  clock_->advance(250ms);  // the watchdog wakes to a first frame seen
  // The wait lets the first watchdog finish first, so the later wait for two sleepers counts only
  // the new session's watchdogs.
  ASSERT_TRUE(zelk::testing::eventually([&] { return clock_->sleepers() == 0; }, 10s));  // so the next count is exact
  // FIRSTFRAMEREADY presents with reason firstFrameReady. The watchdog then wakes to a first frame
  // already seen and sends no fallback.
  EXPECT_EQ(sent_.take(), (std::vector<std::string>{"loadComplete 842", "caps false", "presented firstFrameReady"}));
  EXPECT_TRUE(logs_->wait_for("[native-player] linux FIRSTFRAMEREADY (surface presented) at loadMs=Some(842)"));

  // No first frame: the fallback reveals once, and a late first frame sends nothing more.
  auto fresh = std::make_shared<EngineShared>(1, clock_->now(), timings_, shared_->clock);
  notify_.shared = fresh;
  fire(14);
  // Two watchdogs sleep at once, yet after 250 ms only one canplayFallback may be sent and logged,
  // and a late FIRSTFRAMEREADY sends nothing.
  fire(14);  // a second CANPLAY before the reveal starts a second watchdog
  ASSERT_TRUE(clock_->wait_for_sleepers(2, 10s));
  clock_->advance(250ms);
  ASSERT_TRUE(sent_.wait_for("presented canplayFallback"));
  EXPECT_TRUE(logs_->wait_for("[native-player] linux FIRSTFRAMEREADY did not arrive within                                  "
                              "250ms of CANPLAY — revealing on the                                  CANPLAY fallback instead"));
  fire(1009);
  auto sent = sent_.take();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "presented canplayFallback"), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "presented firstFrameReady"), 0);
  EXPECT_EQ(logs_->containing("FIRSTFRAMEREADY did not arrive").size(), 1u);
}

// first_frame_watchdog runs directly for generation 1. Bumping fresh's generation before the 250
// ms pass stops the reveal, leaving surface_presented false and sending nothing.
TEST_F(NotifyTest, TheFallbackRevealsOnlyItsOwnSession) {
  for (const bool ended : {true, false}) {
    SCOPED_TRACE(ended);
    auto fresh = std::make_shared<EngineShared>(1, clock_->now(), timings_, shared_->clock);
    std::thread watchdog([&] { first_frame_watchdog(fresh, 1, notify_.emit_surface_presented); });
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s));
    if (ended) fresh->generation.fetch_add(1);
    clock_->advance(250ms);
    watchdog.join();
    EXPECT_EQ(fresh->surface_presented.load(), !ended);
    EXPECT_EQ(sent_.take(), ended ? std::vector<std::string>{} : std::vector<std::string>{"presented canplayFallback"});
  }
}

TEST(Watchdogs, InFlightCallsAreReportedOnceAfterTheirThreshold) {
  test::Logs logs;
  testing::VirtualClock clock;
  // Each sleep the watchdog begins marks a finished check. step waits for that count to rise after
  // each 500 ms advance, so the next advance cannot overtake a check.
  std::atomic<int> sleeps{0};  // sleeps begun by the watchdog: each one follows a finished check
  auto shared = std::make_shared<EngineShared>(
      1, clock.now(), Timings{},
      WatchdogClock{.now = clock.steady_source(), .sleep = [&clock, &sleeps](std::chrono::nanoseconds d) {
                      ++sleeps;
                      (void)clock.sleep_for(d);
                    }});
  std::thread watchdog([shared] { inflight_watchdog(shared, 1); });
  auto step = [&](int times) {
    for (int i = 0; i < times; ++i) {
      ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
      const int before = sleeps.load();
      clock.advance(500ms);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (sleeps.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      ASSERT_GT(sleeps.load(), before) << "the watchdog checked and went back to sleep";
    }
  };
  **shared->in_flight.lock() = InFlightCall{"Play", clock.now()};
  step(2);  // 1.0 s
  // Play is cleared at 1.4 s, before the 1.5 s threshold, so the check at 1.9 s finds nothing and
  // no line is logged.
  clock.advance(400ms);  // 1.4 s, checked nowhere near 1.5 s
  **shared->in_flight.lock() = std::nullopt;
  step(1);
  EXPECT_TRUE(logs->containing("MF call").empty());

  **shared->in_flight.lock() = InFlightCall{"SetSource", clock.now()};
  // SetSource runs for 3 s but is logged once, at the 1500 ms check. A new call (Shutdown) is
  // reported on its own.
  step(6);  // 3 s: reported at 1.5 s only
  **shared->in_flight.lock() = InFlightCall{"Shutdown", clock.now()};
  step(4);
  // After the bump, one more 500 ms lets the watchdog wake, see the changed generation and return,
  // so join finishes.
  shared->generation.fetch_add(1);
  clock.advance(500ms);
  watchdog.join();  // ends at its first check after the generation changed
  ASSERT_TRUE(logs->wait_for("[native-player] linux MF call ", 2));
  const auto lines = logs->containing("[native-player] linux MF call ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message,
            "[native-player] linux MF call SetSource has been running for                                  1500ms — the "
            "engine thread is blocked inside it and every other                                  command is queued "
            "behind it");
  EXPECT_NE(lines[1].message.find("MF call Shutdown has been running for"), std::string::npos);
}

TEST(Watchdogs, TickThreadLogsEveryEighthTickStallsAndErrors) {
  test::Logs logs;
  testing::VirtualClock clock;
  auto [sender, receiver] = make_engine_command_channel();
  std::vector<EngineSnapshotReply> ticks;
  std::mutex ticks_mutex;
  EngineEventSeams events;
  events.engine_tick = [&](const EngineSnapshotReply& r) {
    std::lock_guard lock(ticks_mutex);
    ticks.push_back(r);
  };
  // The thread owns its own copy of the sender. Dropping the outer one leaves the receiver as the
  // only other end, which later closes the channel.
  std::thread tick([&, s = sender] {
    position_logger(s, events, Timings{},
                    {.now = clock.steady_source(), .sleep = [&clock](std::chrono::nanoseconds d) { (void)clock.sleep_for(d); }});
  });
  { auto gone = std::move(sender); }
  // Answers snapshots as an engine thread would: playing, frozen at 1000 from the 9th tick on.
  auto answer = [&](std::uint64_t position, std::uint16_t error) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    clock.advance(250ms);
    auto next = receiver.receive();
    ASSERT_TRUE(next.has_value());
    EngineSnapshotReply reply;
    reply.position_ms = position;
    reply.is_playing = true;
    reply.error_code = error;
    reply.buffered = {{0, 5000}};
    std::get<command::GetSnapshot>(*next).reply->set_value(reply);
  };
  // Ticks 1 to 7 log nothing.
  for (std::uint64_t i = 1; i <= 7; ++i) answer(i * 100, 0);
  EXPECT_TRUE(logs->containing("engine snapshot").empty());
  // The 8th tick logs and records 1000 as the reference position.
  answer(1000, 0);  // the 8th tick logs and sets the reference
  // The same position while playing adds the stall warning to the line.
  answer(1000, 0);  // stalled
  // A non-zero error code is logged on this tick even though it is not an eighth tick.
  answer(1100, 3);  // an error code is logged every tick
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  { auto gone = std::move(receiver); }
  clock.advance(250ms);
  tick.join();  // ends once its snapshot request fails
  const auto lines = logs->containing("[native-player] linux engine snapshot position=");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message,
            "[native-player] linux engine snapshot position=1000ms playing=true buffering=false readyState=0 "
            "presenting=true buffered=[(0, 5000)] errorCode=0");
  EXPECT_TRUE(lines[1].message.ends_with("errorCode=0 ⚠ position unchanged since last log while isPlaying"));
  EXPECT_NE(lines[2].message.find("position=1100ms") , std::string::npos);
  EXPECT_NE(lines[2].message.find("errorCode=3"), std::string::npos);
  std::lock_guard lock(ticks_mutex);
  // Every answered tick reaches engine_tick: ten ticks in all, logged or not.
  EXPECT_EQ(ticks.size(), 10u);
}

}  // namespace
}  // namespace zelk::native_player_edge
