/*
 * Tests server mode: the stored close-to-tray setting and its tray icon, closing the main window
 * into a resident state and coming back from it, quitting, restarting, a second launch and deep
 * links. The ServerMode fixture builds an app holding only the server-mode commands, set-up and
 * event handlers, runs it headless, and captures log records and interface events for the checks.
 * FakePlayerHost answers the playback host's stop-session requests, so a test can hold the
 * teardown that waits on them or let the reply go unanswered. Settings are written before start(),
 * and TearDown shuts the playback host down before the runner and app go.
 */
#include "server_mode/server_mode.hpp"
#include "server_mode/commands.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "app_builder.hpp"
#include "app_lifecycle.hpp"
#include "deep_link/deep_link.hpp"
#include "server_mode/state.hpp"
#include "shutdown/shutdown.hpp"
#include "single_instance/single_instance.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/native_player/host_handle.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/shell/recording_interface_sink.hpp"
#include "zelk/shell/tray.hpp"
#include "zelk/shell/window.hpp"
#include "zelk/testing/eventually.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

using testing::eventually;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The player host with a stand-in actor body: answers stop-session requests as the test says.
struct FakePlayerHost {
  // `ok` replies to each stop request; `drop` leaves the reply unsent.
  enum class Answer { ok, drop };
  // Shared between the test and the actor coroutine; `held` and `stops` are atomic because the
  // actor runs on runtime threads.
  struct Shared {
    Answer answer = Answer::ok;
    std::atomic<bool> held{false};
    std::atomic<int> stops{0};
  };
  // The answer is set at construction, before the body is handed to the host.
  explicit FakePlayerHost(Answer a = Answer::ok) { shared->answer = a; }

  // The body `spawn_playback_host` runs for each message.
  native_player::HostActorBody body() const {
    // The lambda holds its own copy of the shared_ptr, so the state outlives this object for as
    // long as the body runs.
    return [shared = shared](native_player::HostActor&, native_player::HostMessage message) -> asio::awaitable<void> {
      auto* stop = std::get_if<native_player::host_message::StopSession>(&message);
      // Messages other than StopSession are ignored.
      if (stop == nullptr) co_return;
      asio::steady_timer wait(co_await asio::this_coro::executor);
      // Polls every 2 ms while the test holds the stop, which keeps the teardown waiting on it.
      while (shared->held.load()) {
        wait.expires_after(2ms);
        co_await wait.async_wait(asio::use_awaitable);
      }
      // Counted before the reply is decided, so dropped stops are counted too.
      ++shared->stops;
      if (shared->answer == Answer::ok) stop->reply.send(native_player::HostReply{});
      // Answer::drop lets the reply end go unanswered.
    };
  }

  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

class ServerMode : public ::testing::Test {
 protected:
  // Fresh temporary directories and a runtime for each test; the log capture sink is added to the
  // global logger and removed in TearDown.
  void SetUp() override {
    auto dirs = testing::TempXdgDirs::create();
    ASSERT_TRUE(dirs) << dirs.error();
    dirs_.emplace(std::move(*dirs));
    auto runtime = os::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
    ASSERT_TRUE(runtime) << runtime.error();
    runtime_ = std::move(*runtime);
    core::add_sink(log_);
  }
  void TearDown() override {
    // The stand-in actor would otherwise wait on its channel for ever.
    if (runner_)
      if (auto host = app().try_state<native_player::PlaybackHostState>()) host->shut_down();
    // The runner goes before the app it was built from.
    runner_.reset();
    app_.reset();
    core::remove_sink(log_);
  }

  void write_settings(std::string_view text) {
    const auto file = dirs_->data_home() / "zelk" / std::string(kNativeSettingsStore);
    fs::create_directories(file.parent_path());
    // Truncates, so each call replaces the whole document.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  fs::path settings_file() const { return dirs_->data_home() / "zelk" / std::string(kNativeSettingsStore); }

  // The server-mode parts of set-up and the builder's handlers, in an app of their own.
  void start(native_player::HostActorBody player = {}) {
    shell::AppOptions options;
    // The app's environment points at the temporary directories, so the settings file is found
    // under their data home.
    options.environment = dirs_->lookup();
    app_.emplace(runtime_->executor(), std::move(options));
    shell::CommandSet commands;
    add_server_mode_commands(commands);
    ASSERT_TRUE(app_->add_commands(std::move(commands)));
    (void)app_->set_setup([player](const shell::AppHandle& app) -> std::expected<void, std::string> {
      // The playback host is managed only when a body is given, and before init_server_mode and
      // the shutdown hooks, which look for it.
      if (player)
        app.manage(std::make_shared<native_player::PlaybackHostState>(native_player::spawn_playback_host(app, player)));
      init_server_mode(app);
      auto hooks = std::make_shared<ShutdownHooks>();
      // The shutdown hooks get a stopper for native playback, which is how quitting stops playback
      // once more.
      hooks->stop_native_playback = native_playback_stopper(app);
      app.manage(hooks);
      emit_launch_deep_links(app);
      return {};
    });
    app_->handle().add_interface_sink(interface_);
    // Window events go through handle_window_event before run events go through handle_run_event.
    runner_.emplace(*app_, [](const shell::AppHandle& app, const shell::RunEvent& event) {
      handle_window_event(app, event);
      handle_run_event(app, event);
    });
    // Tests use app() and state() right away, so start() returns only once the runner is ready.
    ASSERT_TRUE(runner_->wait_ready());
  }

  const shell::AppHandle& app() const { return runner_->handle(); }
  shell::WindowManager& windows() const { return app().windows(); }
  std::shared_ptr<ServerModeState> state() const { return app().try_state<ServerModeState>(); }
  shell::CommandResult invoke(std::string cmd, ordered_json args = ordered_json::object()) {
    return runner_->invoke(shell::InvokeRequest{std::move(cmd), std::move(args)});
  }
  // Waits until the main thread has run what was handed to it so far.
  void drain() {
    std::promise<void> done;
    ASSERT_TRUE(app().run_on_main_thread([&] { done.set_value(); }));
    // Bounded by 5 seconds, so a stuck main thread fails the test instead of hanging it.
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }
  // Counts only records matching target, level and message exactly.
  std::size_t logged(std::string_view target, core::LogLevel level, std::string_view message) {
    std::size_t n = 0;
    for (const auto& r : log_->records())
      if (r.target == target && r.level == level && r.message == message) ++n;
    return n;
  }
  std::size_t server_logged(core::LogLevel level, std::string_view message) {
    return logged("Zelk::server_mode", level, message);
  }
  // True when the app has not exited within 100 ms.
  bool still_running() { return !runner_->wait_exit(100ms).has_value(); }

  std::optional<testing::TempXdgDirs> dirs_;
  std::unique_ptr<os::Runtime> runtime_;
  std::optional<shell::App> app_;
  std::optional<shell::HeadlessRunner> runner_;
  std::shared_ptr<core::CaptureSink> log_ = std::make_shared<core::CaptureSink>();
  std::shared_ptr<shell::RecordingInterfaceSink> interface_ = std::make_shared<shell::RecordingInterfaceSink>();
};

TEST_F(ServerMode, StartsWithTheStoredSettingAndATrayOnlyWhenItIsTrue) {
  struct Case {
    std::optional<std::string> document;
    bool on;
  };
  // Only a JSON boolean true turns the setting on; a missing file, another key, a string, a
  // number, false and invalid JSON all leave it off.
  const Case cases[] = {
      {std::nullopt, false},
      {R"({"other":true})", false},
      {R"({"closeToTray":"true"})", false},
      {R"({"closeToTray":1})", false},
      {R"({"closeToTray":false})", false},
      {R"(not json)", false},
      {R"({"closeToTray":true})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.value_or("(no document)"));
    std::error_code ec;
    // The error code swallows the failure when there is no file to remove.
    fs::remove(settings_file(), ec);
    if (c.document) write_settings(*c.document);
    start();
    ASSERT_TRUE(state());
    EXPECT_EQ(state()->close_to_tray.load(), c.on);
    EXPECT_EQ(app().trays().find(kTrayId).has_value(), c.on);
    EXPECT_FALSE(state()->resident.load());
    EXPECT_FALSE(state()->quitting.load());
    // Both are reset so the next case starts a new app that reads the settings again.
    runner_.reset();
    app_.reset();
  }
}

TEST_F(ServerMode, TheTrayHasItsIdTooltipAndMenuAndNoLeftClickMenu) {
  write_settings(R"({"closeToTray":true})");
  start();
  auto tray = app().trays().find(kTrayId);
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Zelk");
  EXPECT_FALSE(tray->menu_on_left_click);
  // No icon, as the app has no default window icon configured.
  EXPECT_FALSE(tray->icon) << "the configuration has no default window icon";
  ASSERT_TRUE(tray->menu);
  const std::vector<shell::MenuEntry> expected{
      shell::MenuItem{"tray-open", "Open Zelk", true},
      shell::MenuSeparator{},
      shell::MenuItem{"tray-status", "Zelk is running in the background", false},
      shell::MenuSeparator{},
      shell::MenuItem{"tray-quit", "Quit Zelk", true},
  };
  EXPECT_EQ(tray->menu->entries(), expected);
  EXPECT_EQ(server_logged(core::LogLevel::info, "tray icon created"), 1u);
}

TEST_F(ServerMode, SetCloseToTrayStoresTheSettingAndKeepsOneTray) {
  start();
  // Enabling twice still leaves one tray and one creation log line.
  for (int i = 0; i < 2; ++i) {
    auto reply = invoke("set_close_to_tray", {{"enabled", true}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, ordered_json(nullptr));
  }
  // The settings file holds exactly this one key.
  EXPECT_EQ(ordered_json::parse(read_text(settings_file())), (ordered_json{{"closeToTray", true}}));
  EXPECT_EQ(app().trays().icons().size(), 1u);
  EXPECT_EQ(server_logged(core::LogLevel::info, "tray icon created"), 1u);
  EXPECT_TRUE(state()->close_to_tray.load());

  ASSERT_TRUE(invoke("set_close_to_tray", {{"enabled", false}}));
  EXPECT_TRUE(app().trays().icons().empty());
  EXPECT_EQ(ordered_json::parse(read_text(settings_file())), (ordered_json{{"closeToTray", false}}));
  ASSERT_TRUE(invoke("set_close_to_tray", {{"enabled", false}}));
  // One removal line for two disables: the second had no icon to remove.
  EXPECT_EQ(server_logged(core::LogLevel::info, "tray icon removed"), 1u) << "no icon, no second line";

  auto bad = invoke("set_close_to_tray", {{"enabled", "yes"}});
  ASSERT_FALSE(bad);
  // A string where a boolean is expected is refused with an argument error naming the command.
  EXPECT_TRUE(bad.error().starts_with("invalid args `enabled` for command `set_close_to_tray`: ")) << bad.error();
}

TEST_F(ServerMode, TheFlagIsSetEvenWhenTheStoreCannotBeSaved) {
  start();
  fs::remove_all(dirs_->data_home());
  // A file now sits where the data home should be, so saving the settings fails.
  std::ofstream(dirs_->data_home()) << "a file where the data home should be";
  auto reply = invoke("set_close_to_tray", {{"enabled", true}});
  ASSERT_FALSE(reply);
  // The in-memory flag is set before the save is tried.
  EXPECT_TRUE(state()->close_to_tray.load());
  EXPECT_TRUE(app().trays().icons().empty()) << "the tray comes only after a saved setting";
}

// Closing main with the setting on stops playback, destroys the window and keeps the app running;
// a left click restores the window, and the tray's Quit ends the run.
TEST_F(ServerMode, ClosingMainStopsPlaybackTearsDownAndStaysResident) {
  FakePlayerHost player;
  write_settings(R"({"closeToTray":true})");
  start(player.body());

  ASSERT_TRUE(windows().request_close("main"));
  ASSERT_TRUE(eventually([&] { return !windows().exists("main"); }));
  // One stop for the first close.
  EXPECT_EQ(player.shared->stops.load(), 1);
  EXPECT_TRUE(state()->resident.load());
  EXPECT_EQ(server_logged(core::LogLevel::info, "entering server mode (destroying webview, server keeps running)"), 1u);
  ASSERT_TRUE(eventually([&] {
    return logged("Zelk::app_builder", core::LogLevel::info, "🫥 Last window closed; staying resident in tray server mode") == 1;
  }));
  EXPECT_TRUE(still_running());

  // A left click on the icon rebuilds the window without opening the menu.
  ASSERT_TRUE(app().trays().send_icon_event(kTrayId, shell::TrayClick{shell::MouseButton::Left, shell::MouseButtonState::Up}));
  ASSERT_TRUE(eventually([&] { return windows().exists("main"); }));
  // Drained so the main-thread steps after the window's creation have run before the checks.
  drain();
  EXPECT_EQ(server_logged(core::LogLevel::info, "main window recreated from server mode"), 1u);
  EXPECT_TRUE(windows().is_focused("main").value());
  EXPECT_TRUE(windows().is_visible("main").value());
  // The left click must not open the tray menu.
  EXPECT_EQ(app().trays().find(kTrayId)->menu_opened, 0u);
  EXPECT_FALSE(state()->resident.load());

  // Quit from the tray: an exit with code 0 that is not refused.
  ASSERT_TRUE(windows().request_close("main"));
  ASSERT_TRUE(eventually([&] { return !windows().exists("main"); }));
  ASSERT_TRUE(app().trays().click_menu_item(kTrayId, "tray-quit"));
  auto outcome = runner_->wait_exit(10s);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->exit_code, 0);
  EXPECT_TRUE(state()->quitting.load());
  // Three stops: the first close, the close of the rebuilt window, and the exit.
  EXPECT_EQ(player.shared->stops.load(), 3) << "the exit stops playback once more";
}

TEST_F(ServerMode, ClosingMainWhileQuittingOrWithTheSettingOffEndsTheApp) {
  for (const bool quitting : {false, true}) {
    SCOPED_TRACE(quitting ? "quitting" : "setting off");
    write_settings(quitting ? R"({"closeToTray":true})" : R"({"closeToTray":false})");
    start();
    // Set directly, so the close happens as if a quit were already under way.
    if (quitting) state()->quitting.store(true);
    ASSERT_TRUE(windows().request_close("main"));
    auto outcome = runner_->wait_exit(10s);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ((*outcome)->exit_code, 0);
    // Neither path marks the app resident.
    EXPECT_FALSE(state()->resident.load());
    runner_.reset();
    app_.reset();
  }
}

TEST_F(ServerMode, ARestoreBeforeTheTeardownKeepsTheWindow) {
  FakePlayerHost player;
  // The existing comment explains the hold: the window is restored from the tray before the
  // teardown can run.
  player.shared->held = true;  // the playback stop, and so the teardown, waits for the test
  write_settings(R"({"closeToTray":true})");
  start(player.body());
  ASSERT_TRUE(windows().minimize("main"));

  ASSERT_TRUE(windows().request_close("main"));
  // Resident is set before the held playback stop lets the teardown go on.
  ASSERT_TRUE(eventually([&] { return state()->resident.load(); }));
  ASSERT_TRUE(app().trays().click_menu_item(kTrayId, "tray-open"));
  drain();
  drain();  // the handler hands the raise on to the main thread once more
  EXPECT_FALSE(state()->resident.load());
  EXPECT_FALSE(windows().is_minimized("main").value());
  EXPECT_TRUE(windows().is_visible("main").value());
  EXPECT_TRUE(windows().is_focused("main").value());

  // Released only after the restore, so the teardown finds the window wanted again and keeps it.
  player.shared->held = false;
  ASSERT_TRUE(eventually([&] {
    return server_logged(core::LogLevel::info, "server mode cancelled before teardown; keeping window") == 1;
  }));
  EXPECT_TRUE(windows().exists("main"));
  // The restore raised the existing window and built no second one.
  EXPECT_EQ(windows().labels().size(), 1u) << "no second window";
}

TEST_F(ServerMode, AFailedPlaybackStopIsLoggedAndTheTeardownGoesOn) {
  FakePlayerHost player(FakePlayerHost::Answer::drop);
  write_settings(R"({"closeToTray":true})");
  start(player.body());
  ASSERT_TRUE(windows().request_close("main"));
  ASSERT_TRUE(eventually([&] { return !windows().exists("main"); }));
  // The warning carries the playback host's error for the unanswered reply.
  EXPECT_EQ(server_logged(core::LogLevel::warn, "failed to stop native playback for server mode: playback host: host stop_session dropped"),
            1u);
  // The teardown went on and the app stays running.
  EXPECT_TRUE(still_running());
}

TEST_F(ServerMode, RestartAppAnswersNullAndEndsTheRunForARestart) {
  start();
  auto reply = invoke("restart_app");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, ordered_json(nullptr));
  auto outcome = runner_->wait_exit(10s);
  ASSERT_TRUE(outcome && *outcome);
  // The outcome asks for a restart, with exit code 0.
  EXPECT_TRUE((*outcome)->restart);
  EXPECT_EQ((*outcome)->exit_code, 0);
  EXPECT_EQ(logged("Zelk::app_lifecycle", core::LogLevel::info, "🔄 Restart requested from the UI"), 1u);
}

TEST_F(ServerMode, ASecondLaunchRaisesOrRebuildsTheWindow) {
  write_settings(R"({"closeToTray":true})");
  start();
  const auto log_target = "Zelk::app_builder";
  ASSERT_TRUE(windows().minimize("main"));
  // A second launch with extra arguments, run on the main thread while main is minimized.
  ASSERT_TRUE(app().run_on_main_thread([app = app()] { focus_existing_instance(app, {"zelk", "--x"}, "/"); }));
  drain();
  EXPECT_FALSE(windows().is_minimized("main").value());
  EXPECT_TRUE(windows().is_focused("main").value());
  EXPECT_EQ(logged(log_target, core::LogLevel::info, "🪟 Brought existing Zelk window to focus (single instance)"), 1u);

  ASSERT_TRUE(windows().request_close("main"));
  ASSERT_TRUE(eventually([&] { return !windows().exists("main"); }));
  // The same call with main gone rebuilds the window.
  ASSERT_TRUE(app().run_on_main_thread([app = app()] { focus_existing_instance(app, {"zelk"}, "/"); }));
  ASSERT_TRUE(eventually([&] { return windows().exists("main"); }));
  EXPECT_EQ(logged(log_target, core::LogLevel::info, "🪟 Restored Zelk window from server mode (single instance)"), 1u);
}

TEST_F(ServerMode, DeepLinksWhileRunningReachTheInterfaceInOrder) {
  write_settings(R"({"closeToTray":true})");
  start();
  const auto log_target = "Zelk::app_builder";
  auto links = [&] {
    std::vector<ordered_json> out;
    for (const auto& e : interface_->events_named(std::string(kDeepLinkReceivedEvent))) out.push_back(e.payload);
    return out;
  };

  ASSERT_TRUE(app().emit("deep-link://new-url", ordered_json::array({"ZELK://open/a", "zelk:play?id=2"})));
  EXPECT_EQ(links(), (std::vector<ordered_json>{"zelk://open/a", "zelk:play?id=2"}));
  EXPECT_EQ(logged(log_target, core::LogLevel::info, "🔗 [DeepLink] Received URL while running: zelk://open/a"), 1u);
  // With main open, no restore is logged.
  EXPECT_EQ(logged(log_target, core::LogLevel::info, "🔗 [DeepLink] No window (server mode); restoring UI for link"), 0u);

  // Payloads that are not an array of URLs are dropped whole.
  for (const auto& bad : {ordered_json("zelk://one"), ordered_json::array({"zelk://ok", 7}),
                          ordered_json::array({"no scheme here"}), ordered_json(R"(["zelk://as-text"])")}) {
    ASSERT_TRUE(app().emit("deep-link://new-url", bad));
  }
  // Three: the two from before plus the array sent as JSON text; the other three bad payloads were
  // dropped whole.
  EXPECT_EQ(links().size(), 3u);
  EXPECT_EQ(links().back(), "zelk://as-text") << "the payload may be the array's JSON text";

  ASSERT_TRUE(windows().request_close("main"));
  ASSERT_TRUE(eventually([&] { return !windows().exists("main"); }));
  ASSERT_TRUE(app().emit("deep-link://new-url", ordered_json::array({"zelk://back"})));
  // A link with no window first restores the UI, then reaches the interface.
  EXPECT_EQ(logged(log_target, core::LogLevel::info, "🔗 [DeepLink] No window (server mode); restoring UI for link"), 1u);
  EXPECT_EQ(links().back(), "zelk://back");
  ASSERT_TRUE(eventually([&] { return windows().exists("main"); }));
}

}  // namespace
}  // namespace zelk::host
