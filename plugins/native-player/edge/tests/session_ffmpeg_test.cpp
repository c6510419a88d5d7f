/*
 * Runs engine sessions end to end on a real clip made by the ffmpeg program. The first test wires
 * an FfmpegMediaEngine through hand-written SessionServices callbacks that record into Seen. The
 * second uses default_session_services and reads the interface events from a SinkRecorder. Both
 * load, size and play, then wait for advancing ticks and fresh frames and commit a seek. They end
 * by destroying the player and checking that the child window and the np-engine and np-tick
 * threads are gone. Seen is written from engine threads and waited on by the test thread under one
 * mutex and condition variable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "session_test_support.hpp"
#include "sink_recorder.hpp"
#include "zelk/media/ffmpeg_media_engine.hpp"
#include "zelk/native_player_edge/engine_session.hpp"
#include "zelk/native_player_edge/session_services.hpp"
#include "zelk/webview_compositing/hole_arbiter.hpp"
#include "zelk/os/process.hpp"
#include "zelk/os/threads.hpp"
#include "zelk/testing/media_clip.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::native_player_edge {
namespace {

using namespace std::chrono_literals;

// A 2 s clip, 64x48 at 10 fps with a keyframe every second and a tone, made in `dir`.
std::filesystem::path make_clip(const std::filesystem::path& dir) {
  // ffmpeg gets up to 60 s to run. On failure the test is marked failed and an empty path is
  // returned, which callers assert against.
  os::ProcessRequest request;
  request.program = "ffmpeg";
  const auto clip = dir / "clip.mp4";
  request.args = zelk::testing::ffmpeg_clip_args(clip);
  request.time_limit = 60s;
  auto result = os::run_process(request);
  if (!result || result->exit_code != 0) {
    // The result is an error when the process could not run. Otherwise the exit code is checked
    // and its stderr is shown.
    ADD_FAILURE() << "ffmpeg failed: " << (result ? result->stderr_text : result.error());
    return {};
  }
  return clip;
}

class FfmpegSessionTest : public test::AppFixture {
 protected:
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint64_t> tick_positions;
    std::vector<std::string> other;
    // Callbacks call this from engine threads. The lock is released before notify_all, so a woken
    // waiter can take it at once.
    void add(std::string e) {
      {
        std::lock_guard lock(mutex);
        other.push_back(std::move(e));
      }
      changed.notify_all();
    }
    void tick(std::uint64_t position) {
      {
        std::lock_guard lock(mutex);
        tick_positions.push_back(position);
      }
      changed.notify_all();
    }
    template <class Pred>
    bool wait(Pred pred) {
      std::unique_lock lock(mutex);
      // This gives up after 20 s and then returns the predicate's last value, which is false.
      return changed.wait_for(lock, 20s, [&] { return pred(*this); });
    }
    std::size_t count(const std::string& e) {
      std::lock_guard lock(mutex);
      return static_cast<std::size_t>(std::count(other.begin(), other.end(), e));
    }
  };

  Seen seen_;
};

TEST_F(FfmpegSessionTest, AClipPlaysIntoTheMainWindowsChild) {
  auto dir = zelk::testing::TempDir::create("zelk-session-clip-").value();
  const auto clip = make_clip(dir.path());
  ASSERT_FALSE(clip.empty());

  SessionServices services;
  // The engine takes notify, opener and frame output from the wiring. It has no audio output and
  // no clock.
  services.make_engine = [](EngineWiring wiring) -> std::expected<std::unique_ptr<media::MediaEngine>, std::string> {
    return std::make_unique<media::FfmpegMediaEngine>(media::FfmpegEngineOptions{
        .notify = std::move(wiring.notify),
        .opener = std::move(wiring.opener),
        .frame_output = std::move(wiring.frames),
        .audio_output = nullptr,
        .clock = nullptr});
  };
  // A 3 s join limit means a thread still running at destroy would log "did not exit within",
  // which the end of the test rules out.
  services.timings.join_wait = 3s;
  services.events.engine_tick = [this](const EngineSnapshotReply& r) { seen_.tick(r.position_ms); };
  services.events.seek_settled = [this](std::uint64_t id, std::uint64_t, std::uint64_t landed, std::string_view mode) {
    seen_.add(fmt::format("seekSettled {} {} {}", id, landed, mode));
  };
  services.events.load_complete = [this](std::optional<std::uint64_t>) { seen_.add("loadComplete"); };
  services.compositing.emit_surface_presented = [this](std::string_view reason) {
    seen_.add(fmt::format("presented {}", reason));
  };
  services.compositing.release_player_hole = [this]() -> std::expected<void, NativePlayerError> {
    seen_.add("release_player_hole");
    return {};
  };
  auto surfaces = std::make_shared<VideoSurfaces>(app());
  auto sessions = EngineSessions::create(app(), surfaces, services);

  ASSERT_TRUE(sessions->load_blocking("file://" + clip.string(), 0));
  ASSERT_TRUE(sessions->set_bounds({0, 0, 320, 240}));
  ASSERT_TRUE(sessions->engine_play());
  const auto surface = sessions->live_session()->surface;
  ASSERT_EQ(children(), (std::vector<shell::RawWindowHandle>{surface}));

  ASSERT_TRUE(seen_.wait([](Seen& s) {
    // At least three ticks, with the last position beyond the first, shows that playback time
    // moves.
    return s.tick_positions.size() >= 3 && s.tick_positions.back() > s.tick_positions.front();
  })) << "engineTick positions advance";
  ASSERT_TRUE(seen_.wait([](Seen& s) { return std::count(s.other.begin(), s.other.end(), "loadComplete") == 1; }));
  const auto frames = app().windows().last_frame(surface).value().count;
  EXPECT_GT(frames, 0u);
  // The frame count is read once and then waited on until it grows past that value.
  ASSERT_TRUE(seen_.wait([&](Seen&) { return app().windows().last_frame(surface).value().count > frames; }))
      << "the surface keeps receiving frames";

  // This seeks to 500 ms with seek id 42 in exact mode. The settled event must report landing at
  // 500 with the mode "main-exact", exactly once.
  ASSERT_TRUE(sessions->engine_commit_seek(500, 42, 1, "exact"));
  ASSERT_TRUE(seen_.wait([](Seen& s) {
    return std::count(s.other.begin(), s.other.end(), "seekSettled 42 500 main-exact") == 1;
  }));

  // Destroy gives up the player hole once. Exactly one surface-presented was sent, for either
  // reason.
  ASSERT_TRUE(sessions->destroy_player(true));
  EXPECT_EQ(seen_.count("release_player_hole"), 1u);
  EXPECT_EQ(seen_.count("presented firstFrameReady") + seen_.count("presented canplayFallback"), 1u)
      << "exactly one surface-presented";
  // Waiting for the main thread lets the window removal queued by the destroy finish before the
  // children are checked.
  main_thread_barrier();
  EXPECT_TRUE(children().empty());
  // No thread named np-engine or np-tick may still be registered.
  for (const auto& t : os::registered_threads()) EXPECT_TRUE(t.name != "np-engine" && t.name != "np-tick") << t.name;
  EXPECT_TRUE(logs_->containing("did not exit within").empty());
}


// The program's own services: the engine events reach the process-wide sink as the interface
// gets them, a preview is rendered by the session's preview stack, and the hole is held for the
// session and given back by the destroy.
TEST_F(FfmpegSessionTest, TheProgramsServicesCarryTheSessionToTheInterface) {
  auto dir = zelk::testing::TempDir::create("zelk-session-clip-").value();
  const auto clip = make_clip(dir.path());
  ASSERT_FALSE(clip.empty());
  auto arbiter = std::make_shared<webview_compositing::HoleArbiter>();
  // The arbiter is handed to the app. It then holds the Player hole from load until destroy.
  ASSERT_TRUE(app().manage(arbiter));
  testing::SinkRecorder sink;

  auto services = default_session_services(app(), std::make_shared<ServerTrustSlot>());
  // This app resolves the user's own data directory: no marker, breadcrumb or dump handler here
  // (those have tests of their own in temporary directories).
  services.diagnostics = {};
  services.timings.join_wait = 3s;
  auto surfaces = std::make_shared<VideoSurfaces>(app());
  auto sessions = EngineSessions::create(app(), surfaces, services);

  ASSERT_TRUE(sessions->load_blocking("file://" + clip.string(), 0));
  EXPECT_TRUE(arbiter->holds(webview_compositing::HoleOwner::Player));
  ASSERT_TRUE(sessions->set_bounds({0, 0, 320, 240}));
  ASSERT_TRUE(sessions->engine_play());
  const auto surface = sessions->live_session()->surface;

  // Polls what the sink and the window system show; nothing here signals a change.
  const auto eventually = [](auto pred) {
    // This polls every 10 ms for up to 20 s, then checks one last time after the deadline.
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms))
      if (pred()) return true;
    return pred();
  };
  const auto engine_events = [&](std::string_view type) {
    std::vector<nlohmann::json> out;
    // Each engine-event payload is parsed as JSON, and only those whose "type" matches are kept.
    for (const auto& text : sink.payloads("plugin:native-player:engine-event")) {
      auto event = nlohmann::json::parse(text);
      if (event.value("type", "") == type) out.push_back(std::move(event));
    }
    return out;
  };
  ASSERT_TRUE(sink.wait_for("plugin:native-player:surface-presented", 1, 20s));
  ASSERT_TRUE(eventually([&] {
    const auto ticks = engine_events("engineTick");
    return ticks.size() >= 3 && ticks.back()["snapshot"]["position"] > ticks.front()["snapshot"]["position"];
  })) << "engineTick positions advance";
  const auto frames = app().windows().last_frame(surface).value().count;
  ASSERT_TRUE(eventually([&] { return app().windows().last_frame(surface).value().count > frames; }));

  ASSERT_TRUE(sessions->engine_commit_seek(500, 42, 1, "exact"));
  ASSERT_TRUE(eventually([&] { return !engine_events("engineSeekSettled").empty(); }));
  const auto settled = engine_events("engineSeekSettled").front();
  EXPECT_EQ(settled["seekId"], 42);
  EXPECT_EQ(settled["landed"], 500);
  EXPECT_EQ(settled["mode"], "main-exact");

  // A preview of the session's own file, rendered by a preview engine of the stack.
  ASSERT_TRUE(sessions->preview_stack_seek(3, 1000, "file://" + clip.string(), 1));
  ASSERT_TRUE(eventually([&] { return !engine_events("enginePreviewSettled").empty(); }));
  const auto previewed = engine_events("enginePreviewSettled").front();
  EXPECT_EQ(previewed["previewId"], 3);
  EXPECT_EQ(previewed["outcome"], "presented");
  EXPECT_EQ(sessions->debug_snapshot().value().second["presentedSlot"], "Zero");

  ASSERT_TRUE(sessions->destroy_player(true));
  EXPECT_FALSE(arbiter->holds(webview_compositing::HoleOwner::Player));
  // Only one surface-presented event reached the sink over the whole session.
  EXPECT_EQ(sink.payloads("plugin:native-player:surface-presented").size(), 1u);
  main_thread_barrier();
  EXPECT_TRUE(children().empty());
  for (const auto& t : os::registered_threads()) EXPECT_TRUE(t.name != "np-engine" && t.name != "np-tick") << t.name;
}

}  // namespace
}  // namespace zelk::native_player_edge
