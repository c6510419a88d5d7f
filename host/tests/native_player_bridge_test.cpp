/*
 * Plays one streamed media item through the real zelk program and its native-player plugin.
 * FakeSession serves, on a loopback HTTP server, an ffmpeg-made clip along with the seek-notify,
 * heartbeat and keyframe endpoints of one session. The test then sends the plugin's commands,
 * prefixed "plugin:native-player|", and checks the events the program emits, the state the engine
 * reports, the seek commit the server receives and the trace journal. After the stop it reads the
 * process's thread names from /proc and expects a clean exit once stdin is closed. It needs ffmpeg
 * on the path and a Linux /proc.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk/os/process.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/eventually.hpp"
#include "zelk/testing/http_server.hpp"
#include "zelk/testing/media_clip.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// The clip is encoded at this size, and the engine must report it back as videoWidth and
// videoHeight.
constexpr int kClipWidth = 160;
constexpr int kClipHeight = 120;

// A 3 s clip with sound, as the server would stream it.
std::optional<std::string> make_clip(const fs::path& dir) {
  // ffmpeg writes the clip to this file, which is then read back whole as bytes.
  const auto clip = dir / "clip.mp4";
  os::ProcessRequest request;
  request.program = "ffmpeg";
  request.args = testing::ffmpeg_clip_args(clip, {.width = kClipWidth, .height = kClipHeight, .seconds = 3});
  request.time_limit = 60s;
  auto result = os::run_process(request);
  // The failure is recorded here, and nullopt lets the caller's ASSERT stop the test.
  if (!result || result->exit_code != 0) {
    ADD_FAILURE() << "ffmpeg failed: " << (result ? result->stderr_text : result.error());
    return std::nullopt;
  }
  std::ifstream in(clip, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Generous: the engine shares the machine with the rest of a parallel test run.
template <class F>
bool eventually(F done) {
  return testing::eventually(std::move(done), 20s, 20ms);
}

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload does not throw if the process directory is gone; the loop then sees no
  // threads.
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

std::size_t count_events(const testing::BridgeProcess& zelk, std::string_view name, std::string_view type = {}) {
  const auto events = zelk.events();
  // Counts events with this name. A non-empty type also requires an object payload whose "type"
  // matches.
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const testing::BridgeEvent& e) {
    return e.name == name && (type.empty() || (e.payload.is_object() && e.payload.value("type", "") == type));
  }));
}

// The media server's side of one streamed session: the clip with Range, the seek notify, the
// heartbeat and the keyframe map.
struct FakeSession {
  // Paths of the fake session endpoints and of the streamed clip, joined to the server URL by
  // url().
  static constexpr std::string_view kBase = "/api/sessions/s1";
  static constexpr std::string_view kStream = "/api/stream/m1/clip.mp4";

  std::unique_ptr<testing::LoopbackHttpServer> server;

  void serve(std::string clip) {
    // The stream route is handed the request, so serve_bytes can see its Range header when serving
    // the clip.
    server->route("GET", std::string(kStream),
                  [clip = std::move(clip)](const testing::HttpRequest& r) {
                    return testing::serve_bytes(r, clip, "video/mp4");
                  });
    server->route("POST", std::string(kBase) + "/seek", [](const testing::HttpRequest& r) {
      // The seek reply echoes the request's epoch, and its tMs as quantizedTMs, so the engine gets
      // back exactly what it sent.
      const auto body = ordered_json::parse(r.body);
      return testing::HttpResponse::json({{"epoch", body.at("epoch")},
                                          {"quantizedTMs", body.at("tMs")},
                                          {"segmentIndex", 0},
                                          {"splice", false},
                                          {"keyframeGeneration", 1}});
    });
    server->route("POST", std::string(kBase) + "/heartbeat",
                  [](const testing::HttpRequest&) { return testing::HttpResponse::json(ordered_json::object()); });
    server->route("GET", std::string(kBase) + "/keyframes", [](const testing::HttpRequest&) {
      // Keyframes at 0, 1000 and 2000 ms cover the 3 s clip. The list is marked complete.
      return testing::HttpResponse::json(
          {{"timesMs", {0, 1000, 2000}}, {"complete", true}, {"generation", 1}, {"contentStartMs", 0}});
    });
  }
  std::string url(std::string_view path) const { return server->url() + std::string(path); }
};

ordered_json start_request(const FakeSession& session) {
  // durationMs 3000 matches the clip's three seconds. The keyframe and seek URLs point at the fake
  // server so both requests can be observed.
  return {{"playbackUrl", session.url(FakeSession::kStream)},
          {"startMs", 0},
          {"autoplay", true},
          {"timeline", {{"contentStartMs", 0}, {"engineOffsetMs", 0}, {"durationMs", 3000}}},
          {"delivery", "streamed"},
          {"mode", "fast"},
          {"epochSeed", 1},
          {"keyframesUrl", session.url(std::string(FakeSession::kBase) + "/keyframes")},
          {"seekNotifyUrl", session.url(std::string(FakeSession::kBase) + "/seek")}};
}

// Through the real program, as the interface plays one streamed item.
TEST(NativePlayerBridge, AStreamedSessionPlaysSeeksAndStopsWithoutLeavingThreads) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs) << dirs.error();
  auto clip = make_clip(dirs->root());
  ASSERT_TRUE(clip);
  auto server = testing::LoopbackHttpServer::start();
  ASSERT_TRUE(server) << server.error();
  FakeSession session{std::move(*server)};
  session.serve(std::move(*clip));

  testing::BridgeOptions options;
  // The program is taken from the same directory as this test binary.
  options.executable = fs::read_symlink("/proc/self/exe").parent_path() / "zelk";
  options.env = dirs->env();
  auto started = testing::BridgeProcess::start(options);
  ASSERT_TRUE(started) << started.error();
  auto& zelk = **started;
  // Requests are sent only after the plugin system reports ready.
  ASSERT_TRUE(zelk.wait_event("plugin-system-ready", 30s)) << zelk.stderr_text();

  auto call = [&](std::string_view command, ordered_json args = ordered_json::object(),
                  std::chrono::milliseconds timeout = 20s) -> ordered_json {
    auto reply = zelk.request("plugin:native-player|" + std::string(command), std::move(args), timeout);
    // A failed request is recorded and an empty object is returned, so the remaining steps still
    // run.
    if (!reply) {
      ADD_FAILURE() << command << ": " << reply.error() << "\n" << zelk.stderr_text();
      return ordered_json::object();
    }
    EXPECT_TRUE(reply->contains("ok")) << command << ": " << reply->dump();
    return *reply;
  };

  // The server's origin is marked as trusted before playback starts.
  EXPECT_EQ(call("native_player_set_server_trust", {{"request", {{"origin", session.server->url()}}}})["ok"],
            ordered_json(nullptr));
  EXPECT_EQ(call("native_player_set_bounds", {{"bounds", {{"x", 0}, {"y", 0}, {"width", 320}, {"height", 240}}}})["ok"],
            ordered_json(nullptr));

  // The start's answer waits for the engine's load of the source.
  EXPECT_EQ(call("playback_session_start", {{"request", start_request(session)}}, 60s)["ok"], ordered_json(nullptr));
  // Only a request for the clip that carries a Range header satisfies the predicate.
  EXPECT_TRUE(session.server->wait_for_request(
      [](const testing::HttpRequest& r) { return r.path() == FakeSession::kStream && r.header("Range"); }, 5s))
      << "the clip is read by ranges";
  EXPECT_TRUE(zelk.wait_event("plugin:native-player:playback-ui", 20s));
  // At least two engine ticks and one presented surface show that playback is running.
  EXPECT_TRUE(eventually([&] { return count_events(zelk, "plugin:native-player:engine-event", "engineTick") >= 2; }))
      << zelk.stderr_text();
  EXPECT_TRUE(eventually([&] { return count_events(zelk, "plugin:native-player:surface-presented") >= 1; }));

  // The engine's own state: the clip's size, and a position that moves on.
  ordered_json first = call("native_player_get_state")["ok"];
  EXPECT_EQ(first.value("videoWidth", 0), kClipWidth) << first.dump();
  EXPECT_EQ(first.value("videoHeight", 0), kClipHeight) << first.dump();
  const auto first_position = first.value("positionMs", std::uint64_t{0});
  // The position is polled until it moves past the first reading.
  EXPECT_TRUE(eventually([&] {
    return call("native_player_get_state")["ok"].value("positionMs", std::uint64_t{0}) > first_position;
  })) << "the position advances from " << first_position;

  // A seek settles in the engine and is told to the server.
  EXPECT_EQ(call("playback_dispatch", {{"event", {{"type", "seekTo"}, {"target", 1500}}}})["ok"],
            ordered_json(nullptr));
  // The engine must report the seek to 1500 as settled.
  EXPECT_TRUE(
      eventually([&] { return count_events(zelk, "plugin:native-player:engine-event", "engineSeekSettled") >= 1; }))
      << zelk.stderr_text();
  // The server must then receive a POST to the session's seek URL.
  auto notify = session.server->wait_for_request(
      [](const testing::HttpRequest& r) { return r.method == "POST" && r.path() == "/api/sessions/s1/seek"; }, 20s);
  ASSERT_TRUE(notify) << "no seek notify reached the server";
  // The commit the server hears is the one the engine settled, in the same epoch.
  const auto notify_body = ordered_json::parse(notify->body);
  EXPECT_EQ(notify_body.value("intent", ""), "commit") << notify->body;
  std::optional<ordered_json> settled;
  // When several settle events exist, the last one is kept.
  for (const auto& e : zelk.events())
    if (e.name == "plugin:native-player:engine-event" && e.payload.value("type", "") == "engineSeekSettled")
      settled = e.payload;
  ASSERT_TRUE(settled);
  EXPECT_EQ(notify_body["epoch"], (*settled)["epoch"]) << notify->body << " " << settled->dump();
  EXPECT_EQ((*settled)["success"], true);
  // The surface has been presented exactly once by this point in the session.
  EXPECT_EQ(count_events(zelk, "plugin:native-player:surface-presented"), 1u) << "presented once per session";

  EXPECT_EQ(call("native_player_set_volume", {{"request", {{"volume", 0.5}, {"muted", false}}}})["ok"],
            ordered_json(nullptr));
  EXPECT_EQ(call("native_player_set_playback_rate", {{"request", {{"rate", 1.5}}}})["ok"], ordered_json(nullptr));
  EXPECT_EQ(call("native_player_set_bounds", {{"bounds", {{"x", 10}, {"y", 10}, {"width", 200}, {"height", 150}}}})["ok"],
            ordered_json(nullptr));
  EXPECT_TRUE(call("native_player_probe_capabilities")["ok"].is_object());
  const ordered_json spectrum = call("native_player_get_spectrum_snapshot")["ok"];
  EXPECT_TRUE(spectrum.is_object()) << spectrum.dump();

  // The trace holds this session's journal.
  const ordered_json dump_reply = call("playback_trace_dump")["ok"];
  ASSERT_TRUE(dump_reply.is_string()) << dump_reply.dump();
  // The reply is a JSON string that itself holds the trace, so it is parsed a second time.
  const auto dump = ordered_json::parse(dump_reply.get<std::string>());
  ASSERT_TRUE(dump["session"].is_object()) << dump.dump();
  EXPECT_EQ(dump["session"]["playbackUrl"], session.url(FakeSession::kStream));
  ASSERT_TRUE(dump["hostJournal"].is_array());
  const auto& journal = dump["hostJournal"];
  // True if any journal entry has the given kind.
  auto has_kind = [&](std::string_view kind) {
    return std::any_of(journal.begin(), journal.end(), [&](const ordered_json& e) { return e["kind"] == kind; });
  };
  EXPECT_TRUE(has_kind("session")) << dump.dump();
  EXPECT_TRUE(has_kind("nativeIn")) << dump.dump();
  EXPECT_TRUE(has_kind("coreEvent")) << dump.dump();

  // Stopping joins the session's threads before it answers.
  EXPECT_EQ(call("playback_session_stop", ordered_json::object(), 30s)["ok"], ordered_json(nullptr));
  // Thread names are read as soon as the stop answers, so any np-engine or np-tick thread still
  // present means the stop did not join it.
  const auto names = thread_names(zelk.pid());
  EXPECT_EQ(std::count(names.begin(), names.end(), "np-engine"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "np-tick"), 0);

  zelk.close_stdin();
  // The program is expected to exit with code 0 within 20 s of stdin being closed.
  auto code = zelk.wait_exit(20s);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << zelk.stderr_text();
}

}  // namespace
}  // namespace zelk::host
