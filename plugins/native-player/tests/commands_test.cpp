/*
 * Tests the native player plugin's command table through a headless shell app. Each CommandsTest
 * builds temporary XDG directories and a RunningApp whose prepare callback registers sessions over
 * fake engines, a server trust slot, compositor diagnostics, a blocking pool, a spectrum store and
 * a playback host backed by a stub actor, then creates a main window on the main thread. Tests
 * compare each reply as compact JSON text or as error: plus the message, and check side effects
 * through the stub's record of messages, notes left by the session service hooks, the trust slot,
 * the diagnostics switch and captured log lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "../edge/tests/session_test_support.hpp"
#include "zelk/core/blocking.hpp"
#include "zelk/core/json/writer.hpp"
#include "zelk/native_player/host_handle.hpp"
#include "zelk/native_player/plugin.hpp"
#include "zelk/native_player_edge/capabilities.hpp"
#include "zelk/render_engine/audio_analysis.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::native_player {
namespace {

namespace edge = native_player_edge;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// What the stub actor was sent, and how it answers: `reply` when set, else it drops the reply.
struct StubControl {
  // Guards both fields below; the actor body writes seen while the test reads it through snapshot.
  std::mutex mutex;
  std::vector<std::string> seen;
  // Starts as an empty successful reply, so every message is answered until a test changes it with
  // answer.
  std::optional<HostReply> reply = HostReply{};

  // Returns a copy taken under the lock, so the test can compare it while the actor keeps running.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return seen;
  }
  void answer(std::optional<HostReply> next) {
    std::lock_guard lock(mutex);
    reply = std::move(next);
  }
};

// Records one line per message kind and answers with the current reply; when the reply is none the
// reply slot is never sent, which the host reports as a dropped request.
HostActorBody stub_actor(std::shared_ptr<StubControl> control) {
  return [control](HostActor&, HostMessage message) -> asio::awaitable<void> {
    // The lock is held for the whole message; the body never suspends before co_return, so it is
    // released at the end of each call.
    std::lock_guard lock(control->mutex);
    // The line is recorded before any reply is sent, so even dropped requests show up in seen.
    auto answer = [&](auto& reply_slot, std::string line) {
      control->seen.push_back(std::move(line));
      if (control->reply) reply_slot.send(*control->reply);
    };
    if (auto* start = std::get_if<host_message::StartSession>(&message)) {
      answer(start->reply, "start " + start->request.playback_url);
    } else if (auto* stop = std::get_if<host_message::StopSession>(&message)) {
      answer(stop->reply, "stop");
    } else if (auto* dispatch = std::get_if<host_message::Dispatch>(&message)) {
      // The recorded line holds the event as compact JSON, for example dispatch
      // {"type":"seekTo","target":5}.
      answer(dispatch->reply, "dispatch " + core::json::write_compact(playback::to_json(dispatch->event)));
    } else if (auto* dump = std::get_if<host_message::TraceDump>(&message)) {
      // A trace dump is answered with fixed JSON text rather than the stored reply; only whether a
      // reply is set decides if it is sent.
      control->seen.push_back("trace");
      if (control->reply) dump->reply.send(R"({"session":null})");
    }
    co_return;
  };
}

// A headless app serving the plugin's commands; `prepare` registers state before it runs.
class RunningApp {
 public:
  // The plugin is added and prepare runs before the runner starts, so any state prepare registers
  // exists before the first command can run; no windows are opened from the options.
  RunningApp(asio::any_io_executor runtime, shell::EnvLookup env,
             const std::function<void(const shell::AppHandle&)>& prepare) {
    shell::AppOptions options;
    options.windows = {};
    options.environment = std::move(env);
    app_ = std::make_unique<shell::App>(runtime, std::move(options));
    EXPECT_TRUE(app_->add_plugin(shell::PluginBuilder("native-player").commands(native_player_commands()).build()));
    prepare(app_->handle());
    runner_ = std::make_unique<shell::HeadlessRunner>(*app_);
    EXPECT_TRUE(runner_->wait_ready());
  }
  // The runner is stopped before the app it was built on is destroyed.
  ~RunningApp() {
    runner_.reset();
    app_.reset();
  }

  shell::AppHandle handle() const { return app_->handle(); }
  // Commands are addressed as plugin:native-player| followed by the command name.
  shell::CommandResult call(const std::string& command, Json args = Json::object()) const {
    shell::InvokeRequest request;
    request.cmd = "plugin:native-player|" + command;
    request.args = std::move(args);
    return runner_->invoke(std::move(request));
  }

 private:
  std::unique_ptr<shell::App> app_;
  std::unique_ptr<shell::HeadlessRunner> runner_;
};

// A successful null reply reads as null; a failed one as error: followed by its message.
std::string text_of(const shell::CommandResult& reply) {
  return reply ? core::json::write_compact(*reply) : "error: " + reply.error();
}

// A start request with every field the command reads, so session start reaches the host actor.
Json start_request(const std::string& url) {
  return {{"playbackUrl", url},
          {"startMs", 0},
          {"autoplay", true},
          {"timeline", {{"contentStartMs", 0}, {"engineOffsetMs", 0}, {"durationMs", 1000}}},
          {"delivery", "streamed"},
          {"mode", "fast"}};
}

constexpr const char* kNoSession = "linux native player: no active session";
constexpr const char* kUnavailable = "native player is not available on this platform";

class CommandsTest : public ::testing::Test {
 protected:
  // Order matters: surfaces come before sessions, and diagnostics read sessions through a weak
  // pointer. The host is spawned with the stub actor and kept in host_ so tests can shut it down.
  void SetUp() override {
    auto dirs = testing::TempXdgDirs::create();
    ASSERT_TRUE(dirs) << dirs.error();
    dirs_ = std::make_unique<testing::TempXdgDirs>(std::move(*dirs));
    app_ = std::make_unique<RunningApp>(runtime_.executor(), env_of(*dirs_), [this](const shell::AppHandle& app) {
      surfaces_ = std::make_shared<edge::VideoSurfaces>(app);
      sessions_ = edge::EngineSessions::create(app, surfaces_, session_services());
      diagnostics_ = std::make_shared<edge::CompositorDiagnostics>(compositor_sources(sessions_));
      app.manage(std::make_shared<NativePlayerServices>(NativePlayerServices{sessions_, trust_, diagnostics_}));
      app.manage(std::make_shared<core::BlockingPool>(core::BlockingPool{pool_.get_executor()}));
      app.manage(spectrum_);
      host_ = spawn_playback_host(app, stub_actor(control_));
      app.manage(std::make_shared<PlaybackHostState>(*host_));
    });
    std::promise<void> made;
    // The test waits on the promise so every test starts with a window labelled main; the wait is
    // only reached when the task was queued on the main thread.
    ASSERT_TRUE(app_->handle().run_on_main_thread([&] {
      (void)app_->handle().windows().create({.label = "main", .inner_size = {1280, 720}});
      made.set_value();
    }));
    made.get_future().wait();
  }
  // Each step is guarded because SetUp may stop early; the player is destroyed without restoring
  // the shell, and the pool is joined only after the app is gone.
  void TearDown() override {
    if (host_) host_->shut_down();
    if (sessions_) (void)sessions_->destroy_player(false);
    app_.reset();
    pool_.join();
  }

  static shell::EnvLookup env_of(const testing::TempXdgDirs& dirs) {
    // Answers only the names the temporary directories define; any other name gives none.
    return [vars = dirs.variables()](std::string_view name) -> std::optional<std::string> {
      for (const auto& [key, value] : vars)
        if (key == name) return value;
      return std::nullopt;
    };
  }

  // Fake engines stand behind every session; the compositing and diagnostics hooks only leave
  // notes, which the destroy test compares.
  edge::SessionServices session_services() {
    edge::SessionServices s;
    s.make_engine = engines_.factory();
    s.timings.join_wait = 3s;
    s.timings.snapshot_wait = 500ms;
    s.timings.state_wait = 500ms;
    // Leaves the note release_player_hole and always succeeds.
    s.compositing.release_player_hole = [this]() -> std::expected<void, NativePlayerError> {
      note("release_player_hole");
      return {};
    };
    s.diagnostics.disarm_crash_marker = [this](const std::filesystem::path&) { note("disarm"); };
    return s;
  }

  // A weak pointer, so the diagnostics never keep the sessions alive; once they are gone the
  // snapshot fails with no active session.
  static edge::CompositorSources compositor_sources(const std::weak_ptr<edge::EngineSessions>& weak) {
    edge::CompositorSources sources;
    sources.debug_snapshot = [weak]() -> std::expected<edge::CompositorSnapshot, NativePlayerError> {
      auto sessions = weak.lock();
      if (!sessions) return std::unexpected(NativePlayerError::engine("no active session"));
      auto taken = sessions->debug_snapshot();
      if (!taken) return std::unexpected(taken.error());
      return edge::CompositorSnapshot{std::move(taken->first), std::move(taken->second)};
    };
    // A fixed record, which the debug compositor report shows under webviewTransparency.
    sources.compositing_status = [] { return Json{{"hole", "test"}}; };
    return sources;
  }

  void note(std::string entry) {
    std::lock_guard lock(notes_mutex_);
    notes_.push_back(std::move(entry));
  }
  // Returns the notes so far and empties the list, so each test case sees only its own notes.
  std::vector<std::string> take_notes() {
    std::lock_guard lock(notes_mutex_);
    return std::exchange(notes_, {});
  }

  shell::CommandResult call(const std::string& command, Json args = Json::object()) {
    return app_->call(command, std::move(args));
  }
  // On a mismatch the message names the command and its arguments.
  void expect_reply(const std::string& command, const Json& args, const std::string& expected) {
    EXPECT_EQ(text_of(call(command, args)), expected) << command << " " << args.dump();
  }

  edge::test::Logs logs_;
  std::unique_ptr<testing::TempXdgDirs> dirs_;
  edge::test::Runtime runtime_;
  // Backs the BlockingPool registered in SetUp with two threads; TearDown joins it.
  asio::thread_pool pool_{2};
  edge::test::FakeEngines engines_;
  std::mutex notes_mutex_;
  std::vector<std::string> notes_;
  // Made with the fixture, so SetUp's prepare can hand it to the app and tests can check it
  // afterwards.
  std::shared_ptr<StubControl> control_ = std::make_shared<StubControl>();
  std::shared_ptr<edge::ServerTrustSlot> trust_ = std::make_shared<edge::ServerTrustSlot>();
  std::shared_ptr<render_engine::SpectrumStore> spectrum_ = std::make_shared<render_engine::SpectrumStore>();
  std::shared_ptr<edge::VideoSurfaces> surfaces_;
  std::shared_ptr<edge::EngineSessions> sessions_;
  std::shared_ptr<edge::CompositorDiagnostics> diagnostics_;
  // Empty until prepare spawns the host, which is why TearDown checks it.
  std::optional<PlaybackHostState> host_;
  std::unique_ptr<RunningApp> app_;
};

// The table's order is checked exactly, all twenty-five names.
TEST(NativePlayerCommands, TheHandlerServesTheTwentyFiveInItsOrder) {
  std::vector<std::string> names;
  const auto commands = native_player_commands();
  for (const auto& entry : commands.entries()) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "native_player_set_server_trust", "playback_dispatch", "playback_session_stop",
                       "playback_session_start", "native_player_cancel_thumbnails",
                       "native_player_generate_thumbnails", "native_player_open_codec_store_page",
                       "native_player_probe_capabilities", "native_player_set_diagnostics",
                       "native_player_debug_compositor", "native_player_destroy", "playback_trace_dump",
                       "native_player_set_audio_track", "native_player_get_spectrum_snapshot",
                       "native_player_get_state", "native_player_set_bounds", "native_player_pip_set_auto",
                       "native_player_pip_stop", "native_player_pip_start", "native_player_haptic_tick",
                       "native_player_set_ambient_glow", "native_player_set_zoom_preview",
                       "native_player_set_video_zoom", "native_player_set_volume",
                       "native_player_set_playback_rate"}));
}

// Every bad or missing argument is refused with the argument's key and the command's name; an
// empty reason stands for the missing-key text, for example command playback_session_start missing
// required key request. A whole float such as 2.0 is still refused for an i32, and an array is
// read positionally, so three elements fail where four are needed.
TEST_F(CommandsTest, ArgumentsAreReadBeforeAnyWork) {
  struct Case {
    std::string command;
    Json args;
    std::string key;
    std::string reason;  // empty: the missing-key reason
  };
  const Case cases[] = {
      {"playback_session_start", Json::object(), "request", ""},
      {"playback_session_start", {{"request", Json::object()}}, "request", "missing field `playbackUrl`"},
      {"playback_dispatch", Json::object(), "event", ""},
      {"playback_dispatch", {{"event", {{"type", "seekTo"}}}}, "event", "missing field `target`"},
      {"native_player_set_server_trust", Json::object(), "request", ""},
      {"native_player_set_server_trust", {{"request", {{"origin", 5}}}}, "request",
       "invalid type: integer `5`, expected a string"},
      {"native_player_cancel_thumbnails", {{"request", Json::object()}}, "request", "missing field `mediaId`"},
      {"native_player_generate_thumbnails", {{"request", {{"mediaId", "m"}}}}, "request", "missing field `filePath`"},
      {"native_player_open_codec_store_page", Json::object(), "codec", ""},
      {"native_player_open_codec_store_page", {{"codec", 5}}, "codec", "invalid type: integer `5`, expected a string"},
      {"native_player_set_diagnostics", {{"request", Json::object()}}, "request",
       "missing field `autoCompositorDumps`"},
      {"native_player_debug_compositor", {{"trigger", 5}}, "trigger", "invalid type: integer `5`, expected a string"},
      {"native_player_debug_compositor", {{"trigger", "log-only"}, {"report", true}}, "report",
       "invalid type: boolean `true`, expected a string"},
      {"native_player_destroy", {{"request", {{"restoreWebViewShell", "no"}}}}, "request",
       R"(invalid type: string "no", expected a boolean)"},
      {"native_player_set_audio_track", {{"request", {{"index", 1.5}}}}, "request",
       "invalid type: floating point `1.5`, expected i32"},
      {"native_player_set_audio_track", {{"request", {{"index", 2.0}}}}, "request",
       "invalid type: floating point `2.0`, expected i32"},
      {"native_player_set_volume", {{"request", {{"volume", 0.3}}}}, "request", "missing field `muted`"},
      {"native_player_set_playback_rate", Json::object(), "request", ""},
      {"native_player_set_bounds", Json::object(), "bounds", ""},
      {"native_player_set_bounds", {{"bounds", {1, 2, 3}}}, "bounds",
       "invalid length 3, expected struct NativePlayerBounds with 4 elements"},
      {"native_player_pip_set_auto", Json::object(), "request", ""},
      {"native_player_set_ambient_glow", {{"request", {{"enabled", 1}}}}, "request",
       "invalid type: integer `1`, expected a boolean"},
      {"native_player_haptic_tick", Json::object(), "request", ""},
      {"native_player_set_zoom_preview", {{"request", {{"scale", "big"}}}}, "request",
       R"(invalid type: string "big", expected f32)"},
      {"native_player_set_video_zoom", {{"request", Json::object()}}, "request", "missing field `fill`"},
  };
  for (const auto& c : cases) {
    const std::string reason =
        c.reason.empty() ? "command " + c.command + " missing required key " + c.key : c.reason;
    expect_reply(c.command, c.args,
                 "error: invalid args `" + c.key + "` for command `" + c.command + "`: " + reason);
  }
  // No body ran: the actor, the trust, the switch and the engine side saw nothing.
  EXPECT_TRUE(control_->snapshot().empty());
  EXPECT_FALSE(trust_->read_server_trust());
  EXPECT_FALSE(diagnostics_->auto_compositor_dumps());
  EXPECT_TRUE(take_notes().empty());
}

// Each of the four reply modes is tried for start, stop and dispatch. The last line the stub
// recorded must be that step's line, so each request reached the actor even when its answer was an
// error or was dropped.
TEST_F(CommandsTest, SessionCommandsPassTheActorsAnswersOn) {
  struct Step {
    std::string command;
    Json args;
    std::string seen;
  };
  const Step steps[] = {
      {"playback_session_start", {{"request", start_request("http://127.0.0.1:9/api/stream/m1")}},
       "start http://127.0.0.1:9/api/stream/m1"},
      {"playback_session_stop", Json::object(), "stop"},
      {"playback_dispatch", {{"event", {{"type", "seekTo"}, {"target", 5}}}},
       R"(dispatch {"type":"seekTo","target":5})"},
  };
  struct Answer {
    std::optional<HostReply> reply;  // none: dropped unanswered
    std::vector<std::string> replies;  // per step
  };
  // Host errors read as playback host: with the message, engine errors as linux native player:
  // with the message, and a dropped reply names the operation that was dropped.
  const Answer answers[] = {
      {HostReply{}, {"null", "null", "null"}},
      {HostReply(std::unexpected(NativePlayerError::host("engine not attached"))),
       {R"(error: playback host: engine not attached)", R"(error: playback host: engine not attached)",
        R"(error: playback host: engine not attached)"}},
      {HostReply(std::unexpected(NativePlayerError::engine("no active session"))),
       {"error: linux native player: no active session", "error: linux native player: no active session",
        "error: linux native player: no active session"}},
      {std::nullopt,
       {"error: playback host: host start_session dropped", "error: playback host: host stop_session dropped",
        "error: playback host: host dispatch dropped"}},
  };
  for (const auto& a : answers) {
    control_->answer(a.reply);
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      expect_reply(steps[i].command, steps[i].args, a.replies[i]);
      EXPECT_EQ(control_->snapshot().back(), steps[i].seen);
    }
  }
  control_->answer(HostReply{});
  // The dump's JSON text comes back as a JSON string, so its quotes are escaped in the reply; a
  // dropped dump reads as an empty string.
  expect_reply("playback_trace_dump", Json::object(), R"("{\"session\":null}")");
  control_->answer(std::nullopt);
  expect_reply("playback_trace_dump", Json::object(), R"("")");

  // Once the actor is gone every send fails; the dump is empty, never an error.
  const auto seen = control_->snapshot().size();
  host_->shut_down();
  for (const auto& step : steps) expect_reply(step.command, step.args, "error: playback host: host actor stopped");
  expect_reply("playback_trace_dump", Json::object(), R"("")");
  // After shut_down no request reaches the actor, so its record does not grow.
  EXPECT_EQ(control_->snapshot().size(), seen);
}

// A pool that cannot run the wait is the host's error, and the actor hears nothing.
TEST_F(CommandsTest, APoolThatCannotRunTheWaitIsAHostError) {
  // The io_context is stopped before anything is posted, so the blocking pool built on it never
  // runs a task.
  asio::io_context stopped;
  stopped.stop();
  auto control = std::make_shared<StubControl>();
  std::optional<PlaybackHostState> host;
  RunningApp other(runtime_.executor(), env_of(*dirs_), [&](const shell::AppHandle& app) {
    app.manage(std::make_shared<core::BlockingPool>(core::BlockingPool{stopped.get_executor()}));
    host = spawn_playback_host(app, stub_actor(control));
    app.manage(std::make_shared<PlaybackHostState>(*host));
  });
  // Every command, the trace dump included, fails with the pool's join error; unlike a stopped
  // actor, here the dump is an error and not an empty string.
  const std::string join = "error: playback host: blocking task join: " + std::string(core::kBlockingPoolStopped);
  EXPECT_EQ(text_of(other.call("playback_session_start", {{"request", start_request("http://127.0.0.1:9/a")}})), join);
  EXPECT_EQ(text_of(other.call("playback_session_stop")), join);
  EXPECT_EQ(text_of(other.call("playback_dispatch", {{"event", {{"type", "playIntent"}}}})), join);
  EXPECT_EQ(text_of(other.call("playback_trace_dump")), join);
  EXPECT_TRUE(control->snapshot().empty());
  host->shut_down();
}

// The shell is restored, leaving the release_player_hole note, unless the request sets
// restoreWebViewShell to false, by name or as the first array element; the disarm note is left on
// every destroy and the reply is always null.
TEST_F(CommandsTest, DestroyRestoresTheShellUnlessTheRequestSaysNot) {
  struct Case {
    Json args;
    std::vector<std::string> notes;
  };
  const std::vector<std::string> restored{"release_player_hole", "disarm"};
  const Case cases[] = {
      {Json::object(), restored},
      {{{"request", nullptr}}, restored},
      {{{"request", Json::object()}}, restored},
      {{{"request", Json::array()}}, restored},
      {{{"request", {{"restoreWebViewShell", true}}}}, restored},
      {{{"request", {{"restoreWebViewShell", false}}}}, {"disarm"}},
      {{{"request", {false}}}, {"disarm"}},
  };
  for (const auto& c : cases) {
    expect_reply("native_player_destroy", c.args, "null");
    EXPECT_EQ(take_notes(), c.notes) << c.args.dump();
  }

  // With a loaded session, a destroy that keeps the shell still ends the session.
  ASSERT_TRUE(sessions_->load_blocking("file:///tmp/a.mp4", 0));
  expect_reply("native_player_destroy", {{"request", {{"restoreWebViewShell", false}}}}, "null");
  EXPECT_FALSE(sessions_->has_active_session());
}

TEST_F(CommandsTest, ServerTrustIsSetOrClearedAsTheRequestSays) {
  using Setting = edge::ServerTrustSetting;
  struct Case {
    Json request;
    std::optional<Setting> stored;
  };
  const Setting full{"https://media.test:8920", "ab12", "secret"};
  // A request with an origin stores a setting and ignores extra fields; an empty request or a null
  // origin clears it; an array is read as origin, certSha256 and token; empty strings are stored
  // as given, apart from absent values.
  const Case cases[] = {
      {{{"origin", full.origin}, {"certSha256", "ab12"}, {"token", "secret"}, {"extra", 1}}, full},
      {Json::object(), std::nullopt},
      {{"https://a.test", nullptr, "t"}, Setting{"https://a.test", std::nullopt, "t"}},
      {{{"origin", nullptr}, {"token", "t"}}, std::nullopt},
      {{{"origin", ""}}, Setting{"", std::nullopt, std::nullopt}},
      {{{"origin", "https://b.test"}, {"certSha256", ""}}, Setting{"https://b.test", "", std::nullopt}},
  };
  for (const auto& c : cases) {
    expect_reply("native_player_set_server_trust", {{"request", c.request}}, "null");
    EXPECT_EQ(trust_->read_server_trust(), c.stored) << c.request.dump();
  }

  // The log is cleared first, so the count below covers only the two identical requests: the
  // second adds no log line.
  logs_->clear();
  const Json same = {{"origin", "https://c.test"}, {"token", "t"}};
  expect_reply("native_player_set_server_trust", {{"request", same}}, "null");
  expect_reply("native_player_set_server_trust", {{"request", same}}, "null");
  // pinned is false because no certSha256 was given, and authenticated true because a token was.
  EXPECT_EQ(logs_->containing("[native-player] server trust set: origin=https://c.test pinned=false "
                              "authenticated=true")
                .size(),
            1u);
  EXPECT_TRUE(logs_->containing("secret").empty());
}

// Engine commands fail with no active session, bounds, auto picture-in-picture and ambient glow
// are accepted, and picture-in-picture, haptics and zoom are not available on this platform.
TEST_F(CommandsTest, WithoutASessionTheEngineCommandsAnswerAsTheyMay) {
  struct Case {
    std::string command;
    Json args;
    std::string reply;
  };
  const Json off = {{"enabled", false}};
  const Case cases[] = {
      {"native_player_set_audio_track", {{"request", {2}}}, std::string("error: ") + kNoSession},
      {"native_player_set_volume", {{"request", {{"volume", 0.5}, {"muted", false}}}},
       std::string("error: ") + kNoSession},
      {"native_player_set_playback_rate", {{"request", {{"rate", 2}}}}, std::string("error: ") + kNoSession},
      {"native_player_get_state", Json::object(), std::string("error: ") + kNoSession},
      {"native_player_debug_compositor", Json::object(), std::string("error: ") + kNoSession},
      {"native_player_set_bounds", {{"bounds", {{"x", 10}, {"y", 20}, {"width", 640}, {"height", 360}}}}, "null"},
      {"native_player_pip_set_auto", {{"request", off}}, "null"},
      {"native_player_set_ambient_glow", {{"request", off}}, "null"},
      {"native_player_pip_start", Json::object(), std::string("error: ") + kUnavailable},
      {"native_player_pip_stop", Json::object(), std::string("error: ") + kUnavailable},
      {"native_player_haptic_tick", {{"request", {{"style", 1}}}}, std::string("error: ") + kUnavailable},
      {"native_player_set_zoom_preview", {{"request", {{"scale", 1.5}}}}, std::string("error: ") + kUnavailable},
      {"native_player_set_video_zoom", {{"request", {{"fill", true}}}}, std::string("error: ") + kUnavailable},
  };
  for (const auto& c : cases) expect_reply(c.command, c.args, c.reply);
  // The bounds set without a session are held, and the log line shows them as width x height at
  // (x,y).
  EXPECT_EQ(logs_->containing("holding 640x360 at (10,20)").size(), 1u) << "the bounds wait for the next session";
}

// Each command reaches the loaded session's fake engine in order: the volume 1.5 is passed on as
// given, the rate and the bounds are read from arrays, and an extra field in the audio track
// request is ignored.
TEST_F(CommandsTest, EngineCommandsReachTheLiveSessionInOrder) {
  ASSERT_TRUE(sessions_->load_blocking("file:///tmp/a.mp4", 0));
  expect_reply("native_player_set_volume", {{"request", {{"volume", 1.5}, {"muted", true}}}}, "null");
  expect_reply("native_player_set_playback_rate", {{"request", {2}}}, "null");
  expect_reply("native_player_set_audio_track", {{"request", {{"index", -1}, {"extra", true}}}}, "null");
  expect_reply("native_player_set_bounds", {{"bounds", {0, 0, 320, 180}}}, "null");

  const auto state = call("native_player_get_state");
  ASSERT_TRUE(state) << state.error();
  // playbackRate shows the rate set above, while currentAudioTrackIndex stays 0 because the engine
  // refused index -1.
  EXPECT_EQ(core::json::write_compact(*state),
            R"({"positionMs":0,"durationMs":0,"bufferedPositionMs":0,"bufferedRanges":[],"isPlaying":false,)"
            R"("isBuffering":false,"isReady":false,"videoWidth":0,"videoHeight":0,"playbackRate":2.0,"error":null,)"
            R"("currentAudioTrackIndex":0,"videoCodec":""})");
  EXPECT_EQ(edge::test::calls_named(engines_.latest(),
                                    {"set_volume", "set_muted", "set_playback_rate", "update_video_stream"}),
            (std::vector<std::string>{"set_volume(1.5)", "set_muted(true)", "set_playback_rate(2)",
                                      "update_video_stream(320, 180)"}));
  // An index the engine cannot take is its own log line, never the command's answer.
  EXPECT_TRUE(logs_->wait_for("[native-player] linux set_audio_track(-1) failed: no audio track map"));
}

TEST_F(CommandsTest, DebugCompositorLogsTheReportInPiecesAndReportsTheEngine) {
  logs_->clear();
  // A trigger starting with log-only writes the report to the log without a session and replies
  // with the text {}.
  expect_reply("native_player_debug_compositor", {{"trigger", "log-only:seek"}, {"report", std::string(8000, 'r')}},
               R"("{}")");
  std::vector<std::size_t> sizes;
  // 19 is the length of the diagnostic prefix with its space; the 8000-byte report comes out as
  // pieces of 3500, 3500 and 1000.
  for (const auto& line : logs_->containing("[ZelkPlaybackDiag] ")) sizes.push_back(line.message.size() - 19);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3500, 3500, 1000}));

  // A character cut in two shows as a replacement on each side of the cut.
  logs_->clear();
  // The 3500-byte cut falls between the two bytes that follow the 3499 a characters.
  expect_reply("native_player_debug_compositor",
               {{"trigger", "log-only"}, {"report", std::string(3499, 'a') + "\xC3\xA9" + "b"}}, R"("{}")");
  const auto pieces = logs_->containing("[ZelkPlaybackDiag] ");
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_TRUE(pieces[0].message.ends_with("aaa\xEF\xBF\xBD"));
  EXPECT_EQ(pieces[1].message, "[ZelkPlaybackDiag] \xEF\xBF\xBD" "b");

  logs_->clear();
  // A trigger that is not log-only goes to the engine, so without a session it fails and logs no
  // report.
  expect_reply("native_player_debug_compositor", {{"trigger", "log-onl"}, {"report", ""}},
               std::string("error: ") + kNoSession);
  EXPECT_TRUE(logs_->containing("[ZelkPlaybackDiag]").empty());

  ASSERT_TRUE(sessions_->load_blocking("file:///tmp/a.mp4", 0));
  // A null trigger is reported as invoke, and the report's keys come in a fixed order.
  const auto reply = call("native_player_debug_compositor", {{"trigger", nullptr}});
  ASSERT_TRUE(reply && reply->is_string()) << text_of(reply);
  const auto report = Json::parse(reply->get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"trigger", "engine", "preview", "webviewTransparency"}));
  EXPECT_EQ(report["trigger"], "invoke");
  EXPECT_EQ(report["engine"]["engineThreadResponsive"], true);
  EXPECT_EQ(report["webviewTransparency"], (Json{{"hole", "test"}}));
}

TEST_F(CommandsTest, DiagnosticsSwitchTheAutomaticDumps) {
  // The switch follows each request, on and off again; an array request is read positionally.
  for (const bool on : {true, false, true}) {
    expect_reply("native_player_set_diagnostics", {{"request", {{"autoCompositorDumps", on}}}}, "null");
    EXPECT_EQ(diagnostics_->auto_compositor_dumps(), on);
  }
  expect_reply("native_player_set_diagnostics", {{"request", {false}}}, "null");
  EXPECT_FALSE(diagnostics_->auto_compositor_dumps());
}

TEST_F(CommandsTest, CodecStorePagesExistForThreeExactNames) {
  // Only these three lowercase names are known; a change of case, a trailing space or an empty
  // name is refused with the name quoted.
  for (const char* codec : {"hevc", "av1", "vp9"})
    expect_reply("native_player_open_codec_store_page", {{"codec", codec}}, "null");
  for (const char* codec : {"HEVC", "hevc ", ""})
    expect_reply("native_player_open_codec_store_page", {{"codec", codec}},
                 std::string("error: linux native player: no Store product ID known for codec '") + codec + "'");
}

TEST_F(CommandsTest, CapabilitiesAnswerTheProbedRecord) {
  const auto reply = call("native_player_probe_capabilities");
  ASSERT_TRUE(reply) << reply.error();
  // The reply is the probed capability record as written, and its first key is videoCodecs.
  EXPECT_EQ(core::json::write_compact(*reply), edge::write_json(edge::to_record(edge::probe_capabilities())));
  EXPECT_EQ(reply->begin().key(), "videoCodecs");
}

// Both thumbnail commands accept the request, and afterwards no regular file exists under the
// temporary root.
TEST_F(CommandsTest, ThumbnailRequestsAreAcceptedAndMakeNothing) {
  const Json request = {{"mediaId", "m1"}, {"filePath", (dirs_->root() / "movie.mkv").string()}, {"planJson", "{}"}};
  expect_reply("native_player_generate_thumbnails", {{"request", request}}, "null");
  expect_reply("native_player_cancel_thumbnails", {{"request", {{"mediaId", "anything"}}}}, "null");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dirs_->root()))
    if (entry.is_regular_file()) ++files;
  EXPECT_EQ(files, 0u);
}

TEST_F(CommandsTest, TheSpectrumIsTheStoresCurrentRecord) {
  // With nothing published the store answers 64 zero bins and sequence 0.
  const auto zero = call("native_player_get_spectrum_snapshot");
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ((*zero)["bins"], Json(std::vector<double>(64, 0.0)));
  EXPECT_EQ((*zero)["seq"], 0);

  render_engine::SpectrumSnapshot published;
  published.bins[63] = 0.25f;
  published.beat_time = 0.1f;
  published.seq = 7;
  spectrum_->publish(published);
  const auto reply = call("native_player_get_spectrum_snapshot");
  ASSERT_TRUE(reply);
  EXPECT_EQ(core::json::write_compact(*reply), edge::write_json(edge::clone_spectrum_snapshot(published)));
  EXPECT_EQ((*reply)["bins"].size(), 64u);
  // The published float 0.1f is written as 0.1 in the reply.
  EXPECT_EQ(core::json::write_compact((*reply)["beatTime"]), "0.1");
}

// No data directory and no spectrum store: the one fails, the other answers zeros.
TEST_F(CommandsTest, AnAppWithoutPathsOrSpectrumStore) {
  // The lookup answers none for every name, so the app has no data paths and no spectrum store is
  // registered.
  RunningApp bare(runtime_.executor(), [](std::string_view) { return std::optional<std::string>(); },
                  [](const shell::AppHandle&) {});
  const Json request = {{"mediaId", "m1"}, {"filePath", "/x.mkv"}};
  EXPECT_EQ(text_of(bare.call("native_player_generate_thumbnails", {{"request", request}})), "error: unknown path");
  const auto spectrum = bare.call("native_player_get_spectrum_snapshot");
  ASSERT_TRUE(spectrum) << spectrum.error();
  EXPECT_EQ((*spectrum)["bins"].size(), 64u);
  EXPECT_EQ((*spectrum)["seq"], 0);
  // A name differing only in case is no command of the plugin.
  EXPECT_EQ(text_of(bare.call("NATIVE_PLAYER_GET_STATE")),
            "error: Command plugin:native-player|NATIVE_PLAYER_GET_STATE not found");
}

}  // namespace
}  // namespace zelk::native_player
