// The playback host actor against a recording engine, the shell's recording sink, a virtual
// clock and, for the server calls, a loopback server with scripted answers.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "zelk/core/blocking.hpp"
#include "zelk/core/json/writer.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/native_player/host_actor.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/recording_interface_sink.hpp"
#include "zelk/testing/eventually.hpp"
#include "zelk/testing/http_server.hpp"
#include "zelk/testing/log_capture.hpp"
#include "zelk/testing/virtual_clock.hpp"

namespace zelk::native_player {
namespace {

namespace pb = playback;
namespace fx = playback::effects;
namespace ev = playback::events;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Records every call; a call named in `failures` answers that error.
class RecordingEngine final : public HostEngine {
 public:
  // Returns a copy taken under the lock, so callers can read it while the host is still calling
  // the engine on other threads.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // `call` is the short key each override passes to `note` ("load", "play", "commit" and so on),
  // not the full recorded line. A later failure for the same key replaces the earlier one.
  void fail(const std::string& call, NativePlayerError error) {
    std::lock_guard lock(mutex_);
    failures_.insert_or_assign(call, std::move(error));
  }

  HostReply load(const std::string& url, std::uint64_t start_ms) override {
    return note("load " + url + " " + std::to_string(start_ms), "load");
  }
  HostReply destroy_player(bool restore) override { return note(restore ? "destroy restore" : "destroy", "destroy"); }
  HostReply play() override { return note("play", "play"); }
  HostReply pause() override { return note("pause", "pause"); }
  HostReply set_playback_rate(float rate) override { return note("rate " + std::to_string(rate), "rate"); }
  HostReply set_audio_track(std::int32_t index) override { return note("track " + std::to_string(index), "track"); }
  HostReply commit_seek(std::uint64_t target, std::uint64_t seek_id, std::uint64_t epoch,
                        std::string_view tolerance) override {
    return note("commit " + std::to_string(target) + " id=" + std::to_string(seek_id) +
                    " epoch=" + std::to_string(epoch) + " " + std::string(tolerance),
                "commit");
  }
  HostReply hold_preview_frame() override { return note("hold", "hold"); }
  HostReply release_preview_frame() override { return note("release", "release"); }
  HostReply cancel_previews() override { return note("cancel-previews", "cancel-previews"); }
  // The third id argument is not recorded. A line reads, for example, "preview iframe 3@7000
  // <url>", and the url part appears only when one is given.
  HostReply preview_seek(const std::optional<std::string>& url, std::uint64_t preview_id, std::uint64_t,
                         std::uint64_t target, pb::PreviewRoute route) override {
    return note("preview " + std::string(pb::json_name(route)) + " " + std::to_string(preview_id) + "@" +
                    std::to_string(target) + (url ? " " + *url : ""),
                "preview");
  }
  // Passes an empty key, so this call is never made to fail. Its "audio-only"/"audio+video" lines
  // are the ones `without_flags` removes.
  void set_audio_only(bool audio_only) override { (void)note(audio_only ? "audio-only" : "audio+video", ""); }

 private:
  // The call is recorded before any configured failure is applied, so a failed call still appears
  // in `calls()`.
  HostReply note(std::string line, const std::string& key) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
    if (auto found = failures_.find(key); found != failures_.end()) return std::unexpected(found->second);
    return {};
  }
  // Mutable so the const `calls()` can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, NativePlayerError> failures_;
};

// The playback host's log lines.
std::shared_ptr<spdlog::logger> host_logger() { return core::logger(core::target("native_player::host")); }

// Removes the audio-mode lines the host emits around loads, so expectations list only engine
// commands.
std::vector<std::string> without_flags(std::vector<std::string> calls) {
  std::erase_if(calls, [](const std::string& c) { return c == "audio-only" || c == "audio+video"; });
  return calls;
}

class HostActorTest : public ::testing::Test {
 protected:
  // Wires the sink and a blocking pool into the app, then starts two threads on `io_`. The work
  // guard keeps their `run()` calls from returning while the queue is empty.
  HostActorTest() {
    app_.handle().add_interface_sink(sink_);
    app_.handle().manage(std::make_shared<core::BlockingPool>(core::BlockingPool{pool_.get_executor()}));
    for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
  }
  // Teardown order: shut the host down while `io_` is still being run, then drop the work guard so
  // `run()` can return once queued work ends, then join the runner threads and the pool.
  ~HostActorTest() override {
    if (host_) host_->shut_down();
    work_.reset();
    for (auto& t : runners_) t.join();
    pool_.join();
  }

  // The host reads time from the virtual clock, so tests move time only through `clock_.advance`.
  PlaybackHostState& spawn() {
    host_ = spawn_playback_host(app_.handle(), playback_host_actor(services_), [this] { return clock_.now(); });
    return *host_;
  }

  // An actor of our own, for effect lists; run `work` on its strand and wait.
  template <class Work>
  auto on_actor(HostActor& actor, Work work) {
    // Runs on the actor's strand and blocks the test thread on the future until the coroutine
    // completes, returning its result.
    return asio::co_spawn(actor.executor, work(actor), asio::use_future).get();
  }
  // The receiving end of the actor's channel is kept in `inboxes_`, so messages the actor sends
  // itself stay readable; `next_dispatched` reads the newest one.
  std::unique_ptr<HostActor> make_actor() {
    auto [sender, inbox] = core::make_channel<HostMessage>();
    inboxes_.push_back(std::move(inbox));
    return std::make_unique<HostActor>(app_.handle(), sender, asio::make_strand(io_.get_executor()),
                                       [this] { return clock_.now(); });
  }
  // The reference capture is valid because `on_actor` blocks until the effects have been applied.
  HostReply apply(HostActor& actor, std::vector<pb::Effect> effects) {
    return on_actor(actor, [&](HostActor& a) { return apply_host_effects(a, services_, std::move(effects)); });
  }

  // Parses the host's trace dump, which carries the `hostJournal` and `session` members that the
  // tests read.
  ordered_json dump() { return ordered_json::parse(host_->trace_dump()); }
  static std::vector<std::string> journal_of(const ordered_json& dump) {
    std::vector<std::string> out;
    for (const auto& e : dump["hostJournal"]) out.push_back(e["kind"].get<std::string>() + " " + e["detail"].get<std::string>());
    return out;
  }
  static std::vector<std::string> journal_of(const HostActor& actor) {
    std::vector<std::string> out;
    for (const auto& e : actor.journal.entries()) out.push_back(e.kind + " " + e.detail);
    return out;
  }
  std::vector<std::string> events_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events_named(name)) out.push_back(core::json::write_compact(e.payload));
    return out;
  }

  // The baseline session: a direct, accurate-mode load at 1500 ms with epoch seed 4, whose
  // timeline starts the source at 10 000 ms.
  static PlaybackSessionStartRequest request(std::string url = "http://127.0.0.1:9/api/stream/m1/master.m3u8") {
    PlaybackSessionStartRequest r;
    r.playback_url = std::move(url);
    r.start_ms = 1500;
    r.timeline = pb::Timeline{pb::SourceMs{10'000}, pb::EngineMs{0}, pb::UiMs{60'000}};
    r.delivery = pb::DeliveryKind::direct;
    r.mode = pb::SeekingMode::accurate;
    r.epoch_seed = 4;
    return r;
  }

  asio::io_context io_;
  // Without this guard the two runner threads would leave `run()` as soon as the queue emptied.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{2};
  shell::App app_{io_.get_executor()};
  std::shared_ptr<shell::RecordingInterfaceSink> sink_ = std::make_shared<shell::RecordingInterfaceSink>();
  testing::VirtualClock clock_;
  std::shared_ptr<RecordingEngine> engine_ = std::make_shared<RecordingEngine>();
  HostServices services_{engine_, std::make_shared<native_player_edge::ServerTrustSlot>()};
  std::vector<core::Receiver<HostMessage>> inboxes_;
  // Filled by `spawn`; the destructor shuts the host down only when one was spawned.
  std::optional<PlaybackHostState> host_;
  std::vector<std::thread> runners_;
};

// Stopping with no session succeeds and touches no engine command.
TEST_F(HostActorTest, StopBeforeAnyStartAndStartThenStop) {
  auto& host = spawn();
  EXPECT_TRUE(host.stop_session());
  EXPECT_TRUE(without_flags(engine_->calls()).empty());
  // Before any session the state and the dump come from a fresh core.
  EXPECT_TRUE(dump()["hostJournal"].empty());

  // Start then stop gives exactly one load and one destroy that asks for restore.
  ASSERT_TRUE(host.start_session(request()));
  ASSERT_TRUE(host.stop_session());
  EXPECT_EQ(without_flags(engine_->calls()),
            (std::vector<std::string>{"load http://127.0.0.1:9/api/stream/m1/master.m3u8 1500", "destroy restore"}));
  // The stopped session's journal stays for the dump.
  const auto after = journal_of(dump());
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0],
            "session start url=http://127.0.0.1:9/api/stream/m1/master.m3u8 delivery=Direct mode=Accurate "
            "epochSeed=4 startMs=1500 audioOnly=false");
  // The dump keeps the stopped session's journal but reports no current session.
  EXPECT_TRUE(dump()["session"].is_null());
}

// Because the load failed, no engine is attached, so the later stop issues no destroy.
TEST_F(HostActorTest, AFailedLoadAnswersItsErrorAndLeavesNoEngineToTearDown) {
  auto& host = spawn();
  engine_->fail("load", NativePlayerError::engine("CreateInstance(IMFMediaEngine): no"));
  EXPECT_EQ(host.start_session(request()),
            std::unexpected(NativePlayerError::engine("CreateInstance(IMFMediaEngine): no")));
  ASSERT_TRUE(host.stop_session());
  EXPECT_EQ(without_flags(engine_->calls()),
            (std::vector<std::string>{"load http://127.0.0.1:9/api/stream/m1/master.m3u8 1500"}));
}

// The second start replaces the first session without a destroy in between. The audio-mode line
// before each load reflects that request's `audio_only`.
TEST_F(HostActorTest, ASecondStartBeginsAFreshJournalAndLoadsWithoutATeardown) {
  auto& host = spawn();
  auto first = request();
  first.audio_only = true;
  ASSERT_TRUE(host.start_session(first));
  ASSERT_TRUE(host.dispatch(ev::PlayIntent{}));
  clock_.advance(5s);
  ASSERT_TRUE(host.start_session(request("http://127.0.0.1:9/other.mp4")));
  EXPECT_EQ(engine_->calls(), (std::vector<std::string>{"audio-only", "load http://127.0.0.1:9/api/stream/m1/master.m3u8 1500",
                                                        "play", "audio+video", "load http://127.0.0.1:9/other.mp4 1500"}));
  const auto d = dump();
  const auto journal = journal_of(d);
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal[0].rfind("session start url=http://127.0.0.1:9/other.mp4 ", 0), 0u) << journal[0];
  // Only one session entry remains, so the first session's entries were dropped when the second
  // started.
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const std::string& j) { return j.starts_with("session"); }), 1);
  // The session entry was pushed before the clock base moved.
  EXPECT_EQ(d["hostJournal"][0]["atMs"], 5000);
  EXPECT_EQ(d["session"]["playbackUrl"], "http://127.0.0.1:9/other.mp4");
}

// Only the `m2` request made while `m1` was attached asks for a new session. Requests made before
// any start, for the item playing, or for the item the engine advanced to by itself do not.
TEST_F(HostActorTest, LoadItemAsksForANewSessionOnlyForAnotherItemOfAnAttachedEngine) {
  auto& host = spawn();
  ASSERT_TRUE(host.send_host_message(host_message::LoadItem{"m2"}));  // nothing attached yet
  ASSERT_TRUE(host.start_session(request()));
  ASSERT_TRUE(host.send_host_message(host_message::LoadItem{"m1"}));  // the item playing
  ASSERT_TRUE(host.send_host_message(host_message::LoadItem{"m2"}));
  // The engine moved on by itself: its item is current, and the core adopts the engine clock.
  host.ingest_native_event("plugin:native-player:playlist-advanced", R"({"mediaId":"m3"})");
  ASSERT_TRUE(host.send_host_message(host_message::LoadItem{"m3"}));
  // A non-string mediaId still yields AdoptEngineClock, because the payload of `playlist-advanced`
  // is ignored.
  host.ingest_native_event("plugin:native-player:playlist-advanced", R"({"mediaId":7})");
  host.ingest_native_event("plugin:native-player:tracks-changed", R"({"tracks":[]})");
  ASSERT_TRUE(host.send_host_message(host_message::SetRepeatOne{true}));
  const auto journal = journal_of(dump());  // answered after everything above
  EXPECT_EQ(events_named("plugin:native-player:needs-session"), (std::vector<std::string>{R"({"mediaId":"m2"})"}));
  // The tail is the last five entries; the expected list shows that `SetRepeatOne` appends no
  // journal entry after them.
  const std::vector<std::string> tail(journal.end() - 5, journal.end());
  EXPECT_EQ(tail, (std::vector<std::string>{R"(nativeIn playlist-advanced {"mediaId":"m3"})", "coreEvent AdoptEngineClock",
                                            R"(nativeIn playlist-advanced {"mediaId":7})", "coreEvent AdoptEngineClock",
                                            R"(nativeUnparsed plugin:native-player:tracks-changed {"tracks":[]})"}));
}

TEST_F(HostActorTest, SessionEndedTellsTheInterfaceAndKeepsTheEngine) {
  auto& host = spawn();
  ASSERT_TRUE(host.start_session(request()));
  ASSERT_TRUE(host.send_host_message(host_message::SessionEnded{}));
  (void)host.trace_dump();
  EXPECT_EQ(events_named("plugin:native-player:session-ended"), (std::vector<std::string>{R"({"reason":"engineEnded"})"}));
  ASSERT_TRUE(host.stop_session());
  // The session's end leaves the engine attached, so the stop still destroys it.
  EXPECT_EQ(without_flags(engine_->calls()).back(), "destroy restore");
}

// A timer message with no armed token, or with a token other than the current one, is dropped
// before the core, so no TimerFired is journaled.
TEST_F(HostActorTest, OnlyATimerWithItsCurrentTokenReachesTheCore) {
  auto& host = spawn();
  ASSERT_TRUE(host.send_host_message(host_message::TimerElapsed{pb::PlaybackTimerId::confirm_ladder, 1}));  // no token
  ASSERT_TRUE(host.start_session(request()));
  ASSERT_TRUE(host.send_host_message(host_message::TimerElapsed{pb::PlaybackTimerId::confirm_ladder, 99}));
  auto journal = journal_of(dump());
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const std::string& j) { return j.find("TimerFired") != std::string::npos; }), 0);
}

// A failure with no message gets the default text. Failures coded `LOAD_SUPERSEDED` or marked as
// already reported are not emitted, and a load with no error emits nothing.
TEST_F(HostActorTest, LoadFailuresReachTheInterfaceUnlessSupersededOrReported) {
  auto& host = spawn();
  ASSERT_TRUE(host.start_session(request()));
  const auto failed = [](std::string code, std::optional<std::string> message, bool reported) {
    ev::EngineLoadComplete e;
    e.error = pb::LoadFailure{std::move(code), std::move(message), reported};
    return e;
  };
  ASSERT_TRUE(host.dispatch(failed("DECODE", std::nullopt, false)));
  ASSERT_TRUE(host.dispatch(failed("LOAD_SUPERSEDED", "old", false)));
  ASSERT_TRUE(host.dispatch(failed("NETWORK", "gone", true)));
  ASSERT_TRUE(host.dispatch(ev::EngineLoadComplete{}));  // no error at all
  ASSERT_TRUE(host.dispatch(failed("NETWORK", "reset", false)));
  EXPECT_EQ(events_named("plugin:native-player:error"),
            (std::vector<std::string>{R"({"code":"DECODE","message":"Playback failed to start","recoverable":false})",
                                      R"({"code":"NETWORK","message":"reset","recoverable":false})"}));
}

// Enqueues made before any engine is attached are refused with "engine not attached" and held. The
// first successful load afterwards tries the held enqueue, and this engine's lack of enqueue shows
// up only as a log line.
TEST_F(HostActorTest, AHeldEnqueueIsTriedAfterTheNextSuccessfulLoad) {
  testing::LogCapture logs;
  logs.attach(host_logger());
  auto& host = spawn();
  auto enqueue = [&](std::string a) {
    // The enqueue coroutine runs on `io_`, and the test thread blocks on its future.
    return asio::co_spawn(io_, host.engine_enqueue(std::move(a), "b"), asio::use_future).get();
  };
  EXPECT_EQ(enqueue("first"), std::unexpected(NativePlayerError::host("engine not attached")));
  EXPECT_EQ(enqueue("second"), std::unexpected(NativePlayerError::host("engine not attached")));
  ASSERT_TRUE(host.start_session(request()));
  ev::EngineLoadComplete loaded;
  loaded.success = true;
  ASSERT_TRUE(host.dispatch(loaded));
  EXPECT_TRUE(logs.contains("[playback-host] pending enqueue failed: native player is not available on this platform"));
  // Attached: the engine here has no enqueue, and nothing is held.
  EXPECT_EQ(enqueue("third"), std::unexpected(NativePlayerError::unavailable()));
}

// The failing EnginePlay stops the list, so the EmitUi after it never runs. The SetTimer before it
// already ran and is not undone.
TEST_F(HostActorTest, AFailedEffectStopsTheListAndIsJournaled) {
  auto actor = make_actor();
  engine_->fail("play", NativePlayerError::engine("no active session"));
  pb::UiState ui;
  const auto result = apply(*actor, {fx::SetTimer{pb::PlaybackTimerId::progress, 60'000}, fx::EnginePlay{}, fx::EmitUi{ui}});
  EXPECT_EQ(result, std::unexpected(NativePlayerError::engine("no active session")));
  EXPECT_EQ(journal_of(*actor), (std::vector<std::string>{"effect SetTimer { id: Progress, after_ms: 60000 }",
                                                          "effect EnginePlay",
                                                          "effectError EnginePlay → linux native player: no active session"}));
  EXPECT_EQ(actor->timer_tasks.size(), 1u);  // the timer stays armed
  EXPECT_TRUE(sink_->events_named("plugin:native-player:playback-ui").empty());
  // Disarms the remaining timer on the actor's strand before the fixture is torn down.
  on_actor(*actor, [](HostActor& a) -> asio::awaitable<void> {
    cancel_all_host_timers(a);
    co_return;
  });
}

// An effect the platform lacks is journaled as "unsupported" and, like any other failure, stops
// the list.
TEST_F(HostActorTest, AnEngineEffectThisPlatformLacksStopsTheListAsUnsupported) {
  auto actor = make_actor();
  engine_->fail("pause", NativePlayerError::unavailable());
  testing::LogCapture logs;
  logs.attach(host_logger());
  EXPECT_EQ(apply(*actor, {fx::EnginePause{}, fx::EnginePlay{}}), std::unexpected(NativePlayerError::unavailable()));
  EXPECT_EQ(journal_of(*actor), (std::vector<std::string>{"effect EnginePause", "effectError EnginePause → unsupported"}));
  EXPECT_TRUE(logs.contains("[playback-host] effect unsupported on this platform (not skipped): EnginePause"));
  // Of the two engine calls only the pause was made.
  EXPECT_EQ(without_flags(engine_->calls()), std::vector<std::string>{"pause"}) << "the play behind it never ran";
}

// An empty list succeeds and journals nothing. Effects run in list order, and the second identical
// EmitUi adds no uiPhase entry, although both reach the interface.
TEST_F(HostActorTest, EffectsRunInOrderAndUiPhasesAreJournaledOnChange) {
  auto actor = make_actor();
  actor->request = request();
  pb::UiState ui;
  ui.display = pb::UiMs{42};
  EXPECT_TRUE(apply(*actor, {}));
  EXPECT_TRUE(journal_of(*actor).empty());
  ASSERT_TRUE(apply(*actor, {fx::EmitUi{ui}, fx::EngineCommitSeek{7, 3, pb::EngineMs{41200}, pb::CommitTolerance::tolerant, true},
                             fx::EmitUi{ui}, fx::Trace{{12, "note"}}, fx::ReportProgress{pb::UiMs{900}},
                             fx::EngineSetRate{1.5f}, fx::EngineReload{3, pb::EngineMs{800}}}));
  EXPECT_EQ(without_flags(engine_->calls()),
            (std::vector<std::string>{"commit 41200 id=7 epoch=3 tolerant", "rate 1.500000",
                                      "load http://127.0.0.1:9/api/stream/m1/master.m3u8 800"}));
  const auto journal = journal_of(*actor);
  ASSERT_EQ(journal.size(), 5u);
  EXPECT_EQ(journal[0], "uiPhase Idle display=42ms");
  EXPECT_EQ(journal[1], "effect EngineCommitSeek { seek_id: 7, epoch: SeekEpoch(3), target: EngineMs(41200), "
                        "tolerance: Tolerant, resume_after_commit: true }");
  EXPECT_EQ(sink_->events_named("plugin:native-player:playback-ui").size(), 2u);
  EXPECT_EQ(events_named("plugin:native-player:playback-trace-note"), (std::vector<std::string>{R"({"at":12,"note":"note"})"}));
  EXPECT_EQ(events_named("plugin:native-player:playback-progress"), (std::vector<std::string>{R"({"positionMs":900})"}));

  // Without a session request, a reload fails and a seek notify fails because there is no notify
  // URL.
  actor->request.reset();
  EXPECT_EQ(apply(*actor, {fx::EngineReload{3, pb::EngineMs{800}}}),
            std::unexpected(NativePlayerError::host("reload without session")));
  EXPECT_EQ(apply(*actor, {fx::ServerNotifySeek{1, pb::SeekIntent::commit, pb::SourceMs{5}, pb::SeekingMode::fast}}),
            std::unexpected(NativePlayerError::host("seek notify without url")));
  // Without a notify URL the prime and the keyframe map do nothing.
  EXPECT_TRUE(apply(*actor, {fx::RecoverPrime{1, pb::SourceMs{5}}, fx::FetchKeyframeMap{}}));
}

// ----- the media server -----

class HostServerTest : public HostActorTest {
 protected:
  // Each test gets its own loopback server; a failed start stops the test with the server's error.
  void SetUp() override {
    auto started = testing::LoopbackHttpServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  // A streamed session whose playback, seek-notify and keyframe URLs all point at the loopback
  // server.
  PlaybackSessionStartRequest streamed() {
    auto r = request(server_->url() + "/api/stream/m1/master.m3u8");
    r.delivery = pb::DeliveryKind::streamed;
    r.seek_notify_url = server_->url() + "/s/seek";
    r.keyframes_url = server_->url() + "/s/keyframes";
    return r;
  }
  // Answers any method on `path`. Registering the same path again changes the later answers, which
  // the preview test relies on.
  void answer_json(std::string path, unsigned status, std::string body) {
    server_->route("*", std::move(path), [status, body](const testing::HttpRequest&) {
      testing::HttpResponse r;
      r.status = status;
      r.body = body;
      return r.with_header("Content-Type", "application/json");
    });
  }
  // Counts recorded requests whose path matches exactly.
  std::size_t requests_to(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.path() == path;
    return n;
  }
  std::unique_ptr<testing::LoopbackHttpServer> server_;
};

// The first iframe preview looks up session.json. It names no iframe playlist, so the preview is
// deferred and no engine call is made. A second preview 200 ms later does not fetch again.
TEST_F(HostServerTest, AnIframePreviewLooksThePlaylistUpOnceAndDefersWithoutOne) {
  auto actor = make_actor();
  actor->request = streamed();
  answer_json("/s/session.json", 200, "{}");
  const pb::Effect preview = fx::EnginePreviewSeek{1, 0, pb::EngineMs{5000}, pb::PreviewRoute::iframe};
  ASSERT_TRUE(apply(*actor, {preview}));
  clock_.advance(200ms);
  ASSERT_TRUE(apply(*actor, {fx::EnginePreviewSeek{2, 0, pb::EngineMs{6000}, pb::PreviewRoute::iframe}}));
  EXPECT_EQ(requests_to("/s/session.json"), 1u);
  EXPECT_TRUE(without_flags(engine_->calls()).empty());
  const auto journal = journal_of(*actor);
  EXPECT_EQ(std::count(journal.begin(), journal.end(),
                       "effect EnginePreviewSeek skipped — streamed iframe URL still absent (preview 2 deferred)"),
            1);

  // Later, the session JSON names one: the preview goes to the preview stack at its time.
  answer_json("/s/session.json", 200, R"({"iFramePlaylistUrl":")" + server_->url() + R"(/s/iframe.m3u8"})");
  // Time has now moved 950 ms in total; by then the changed session.json is fetched and the
  // playlist URL found.
  clock_.advance(750ms);
  ASSERT_TRUE(apply(*actor, {fx::EnginePreviewSeek{3, 0, pb::EngineMs{7000}, pb::PreviewRoute::iframe}}));
  EXPECT_EQ(without_flags(engine_->calls()),
            (std::vector<std::string>{"preview iframe 3@7000 " + server_->url() + "/s/iframe.m3u8?t=7000"}));
  EXPECT_EQ(journal_of(*actor).back(), "session iframePlaylistBase=" + server_->url() + "/s/iframe.m3u8");
}

// For an audio-only streamed session the iframe route becomes main-tolerant with no URL. A direct
// session with no playlist base keeps the iframe route without a URL, and the none route passes
// through. Neither looks up session.json.
TEST_F(HostServerTest, PreviewRoutesOfAudioOnlyDirectAndNoPreviewSessions) {
  auto actor = make_actor();
  actor->request = streamed();
  actor->request->audio_only = true;
  ASSERT_TRUE(apply(*actor, {fx::EnginePreviewSeek{1, 0, pb::EngineMs{10}, pb::PreviewRoute::iframe}}));
  actor->request = request();  // direct, no base
  ASSERT_TRUE(apply(*actor, {fx::EnginePreviewSeek{2, 0, pb::EngineMs{20}, pb::PreviewRoute::iframe},
                             fx::EnginePreviewSeek{3, 0, pb::EngineMs{30}, pb::PreviewRoute::none}}));
  EXPECT_EQ(without_flags(engine_->calls()),
            (std::vector<std::string>{"preview main-tolerant 1@10", "preview iframe 2@20", "preview none 3@30"}));
  EXPECT_EQ(requests_to("/s/session.json"), 0u);
}

// The server's answer returns to the actor as a Dispatch on its own channel. A refused seek gives
// a ServerError for each notify, but only the commit is reported to the interface.
TEST_F(HostServerTest, ASeekNotifyComesBackAsADispatchAndOnlyAnUnconfirmedCommitIsReported) {
  answer_json("/s/seek", 200, R"({"epoch":9,"quantizedTMs":12000,"segmentIndex":2,"splice":true,"keyframeGeneration":1})");
  auto actor = make_actor();
  actor->request = streamed();
  ASSERT_TRUE(apply(*actor, {fx::ServerNotifySeek{9, pb::SeekIntent::commit, pb::SourceMs{12000}, pb::SeekingMode::accurate}}));
  // Each answer reaches the actor's channel as a Dispatch message.
  const auto next_dispatched = [&]() -> pb::Event {
    auto message = asio::co_spawn(io_, inboxes_.back().receive(), asio::use_future).get();
    auto* dispatch = message ? std::get_if<host_message::Dispatch>(&*message) : nullptr;
    return dispatch ? dispatch->event : pb::Event(ev::PlayIntent{});
  };
  EXPECT_EQ(next_dispatched(), pb::Event(ev::ServerSeekAcked{9, pb::SourceMs{12000}, true}));
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(ordered_json::parse(seen[0].body),
            ordered_json::parse(R"({"epoch":9,"intent":"commit","tMs":12000,"mode":"accurate"})"));

  answer_json("/s/seek", 503, R"({"code":"SEEK_NOT_CONFIRMED","message":"busy","reason":"warming"})");
  ASSERT_TRUE(apply(*actor, {fx::ServerNotifySeek{10, pb::SeekIntent::scrub, pb::SourceMs{1}, pb::SeekingMode::fast},
                             fx::ServerNotifySeek{11, pb::SeekIntent::commit, pb::SourceMs{1}, pb::SeekingMode::fast}}));
  // The two refusals can arrive in either order, so they are sorted by epoch before comparison.
  std::vector<pb::Event> answers{next_dispatched(), next_dispatched()};
  std::ranges::sort(answers, {}, [](const pb::Event& e) { return std::get<ev::ServerError>(e).epoch; });
  EXPECT_EQ(answers, (std::vector<pb::Event>{ev::ServerError{10}, ev::ServerError{11}}));
  // The error reaches the interface asynchronously, so the test waits for it before reading.
  ASSERT_TRUE(sink_->wait_for("plugin:native-player:error", 10s));
  EXPECT_EQ(events_named("plugin:native-player:error"),
            (std::vector<std::string>{
                R"({"code":"SEEK_NOT_CONFIRMED","message":"busy","recoverable":true,"httpStatus":503,"reason":"warming"})"}));
}

// Both server calls fail and are only logged: no interface error is emitted, and the pause after
// them still runs. The successful keyframe fetch is fed to the core at once as keyframeMapUpdated.
TEST_F(HostServerTest, RecoverPrimeAndKeyframesStepTheCoreInline) {
  auto actor = make_actor();
  actor->request = streamed();
  actor->request->iframe_playlist_base = server_->url() + "/s/iframe.m3u8";  // no lookup needed
  answer_json("/s/seek", 409, "{}");
  answer_json("/s/keyframes", 404, "{}");
  testing::LogCapture logs;
  logs.attach(host_logger());
  // A failed keyframe fetch lets the effects behind it run.
  ASSERT_TRUE(apply(*actor, {fx::RecoverPrime{2, pb::SourceMs{3000}}, fx::FetchKeyframeMap{}, fx::EnginePause{}}));
  EXPECT_TRUE(logs.contains("[playback-host] recover prime failed: seek stale epoch (409) [STALE_EPOCH]"));
  EXPECT_TRUE(logs.contains("[playback-host] keyframe fetch failed: "));
  EXPECT_TRUE(sink_->events_named("plugin:native-player:error").empty());
  EXPECT_EQ(without_flags(engine_->calls()), (std::vector<std::string>{"pause"}));

  answer_json("/s/keyframes", 200, R"({"timesMs":[10000,12000,14000],"complete":true,"generation":3,"contentStartMs":10000})");
  ASSERT_TRUE(apply(*actor, {fx::FetchKeyframeMap{}}));
  const auto journal = journal_of(*actor);
  EXPECT_EQ(journal.back().rfind("effect FetchKeyframeMap", 0), 0u) << journal.back();
  EXPECT_NE(actor->core.trace_json().find("keyframeMapUpdated"), std::string::npos);
}

// Progress always reaches the interface. For a streamed session it also POSTs a heartbeat, whose
// playheadSeconds is 900 ms plus the 10 000 ms content start, giving 10.9. The state is paused
// because nothing started playback.
TEST_F(HostServerTest, ProgressOfAStreamedSessionAlsoBeatsTheHeart) {
  auto actor = make_actor();
  actor->request = streamed();
  answer_json("/s/heartbeat", 200, "{}");
  ASSERT_TRUE(apply(*actor, {fx::ReportProgress{pb::UiMs{900}}}));
  EXPECT_EQ(events_named("plugin:native-player:playback-progress"), (std::vector<std::string>{R"({"positionMs":900})"}));
  // The heartbeat is sent asynchronously, so the test polls for it.
  ASSERT_TRUE(zelk::testing::eventually([&] { return requests_to("/s/heartbeat") == 1; }, 10s));
  const auto beat = server_->requests().back();
  EXPECT_EQ(beat.method, "POST");
  const auto body = ordered_json::parse(beat.body);
  EXPECT_EQ(body["playbackState"], "paused");
  EXPECT_EQ(body["playheadSeconds"], 10.9) << "the content start added to the position";
  EXPECT_TRUE(body.contains("clientInstanceId"));

  // A direct session has no server to tell.
  actor->request = request();
  ASSERT_TRUE(apply(*actor, {fx::ReportProgress{pb::UiMs{11000}}}));
  // A direct session must not send a heartbeat. The count is checked after a short wait, so a late
  // request would still be caught.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requests_to("/s/heartbeat"), 1u);
}

}  // namespace
}  // namespace zelk::native_player
