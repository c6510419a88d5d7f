/*
 * Implements close-to-tray server mode around the shared ServerModeState. Set-up reads the stored
 * setting and may create the tray. A close of "main" with the setting on creates the tray, sets
 * resident and hands the playback stop and window teardown to another thread. A tray click clears
 * resident and raises or rebuilds the window. The resident flag lets a restore that arrives before
 * the teardown cancel it, and quitting keeps a tray quit from turning into server mode. Tray
 * creation and removal are serialized on tray_mutex.
 */
#include "server_mode/server_mode.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "server_mode/state.hpp"
#include "shutdown/shutdown.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/native_player/host_handle.hpp"
#include "zelk/shell/store.hpp"
#include "zelk/shell/window.hpp"

namespace zelk::host {
namespace {

const core::Logger& log() {
  static const core::Logger logger = core::logger(core::target("server_mode"));
  return logger;
}

constexpr std::string_view kMain = "main";

// A store that cannot be opened, a missing key or a non-boolean value all read as off, so
// close-to-tray starts disabled unless true was saved.
bool stored_close_to_tray(const shell::AppHandle& app) {
  auto store = shell::Store::open(app, kNativeSettingsStore);
  if (!store) return false;
  auto value = store->get(kCloseToTrayKey);
  return value && value->is_boolean() && value->get<bool>();
}

// The item ids must match the strings handle_tray_menu_event compares; the status entry is built
// disabled, so it only shows text.
std::expected<shell::Menu, std::string> tray_menu() {
  return shell::Menu::make({
      shell::MenuItem{"tray-open", "Open Zelk", true},
      shell::MenuSeparator{},
      shell::MenuItem{"tray-status", "Zelk is running in the background", false},
      shell::MenuSeparator{},
      shell::MenuItem{"tray-quit", "Quit Zelk", true},
  });
}

// Runs on the teardown thread: the playback stop may block for as long as the player takes,
// so it stays off the main thread, which only gets the window teardown.
void server_mode_teardown(const shell::AppHandle& app) {
  stop_native_playback_for_server_mode(app);
  (void)app.run_on_main_thread([app] { teardown_main_window(app); });
}

}  // namespace

// The state is registered even when the setting is off, because later calls look it up, and it
// must be managed before create_server_mode_tray, which reads it.
void init_server_mode(const shell::AppHandle& app) {
  app.assert_main_thread("init_server_mode");
  auto state = std::make_shared<ServerModeState>();
  const bool enabled = stored_close_to_tray(app);
  state->close_to_tray.store(enabled);
  app.manage(state);
  if (!enabled) return;
  if (auto created = create_server_mode_tray(app); !created)
    log()->warn("failed to create tray icon at startup: {}", created.error());
}

std::expected<void, std::string> create_server_mode_tray(const shell::AppHandle& app) {
  auto state = app.state<ServerModeState>();
  if (!state) return std::unexpected(state.error());
  std::lock_guard lock((*state)->tray_mutex);
  // Holding tray_mutex across the check and the creation means two concurrent callers make one
  // icon; an existing icon counts as success.
  if ((*state)->tray) return {};
  auto menu = tray_menu();
  if (!menu) return std::unexpected(menu.error());
  shell::TrayIconOptions options;
  options.id = std::string(kTrayId);
  options.tooltip = "Zelk";
  options.icon = app.default_window_icon();
  options.menu = std::move(*menu);
  options.menu_on_left_click = false;  // a left click restores the window instead
  options.on_menu_event = handle_tray_menu_event;
  options.on_icon_event = handle_tray_icon_event;
  auto icon = app.trays().create(std::move(options));
  if (!icon) return std::unexpected(icon.error());
  (*state)->tray = std::move(*icon);
  log()->info("tray icon created");
  return {};
}

bool enter_server_mode(const shell::AppHandle& app) {
  app.assert_main_thread("enter_server_mode");
  auto state = app.try_state<ServerModeState>();
  // No state, an exit already under way, or the setting off all refuse server mode, so the window
  // closes normally.
  if (!state || state->quitting.load() || !state->close_to_tray.load()) return false;
  // The tray must exist before the window goes, or nothing would be left to bring the app back.
  if (auto tray = create_server_mode_tray(app); !tray) {
    log()->warn("tray unavailable, closing normally instead of server mode: {}", tray.error());
    return false;
  }
  // Set before the teardown is scheduled; teardown_main_window rechecks it, so a restore in
  // between keeps the window.
  state->resident.store(true);
  log()->info("entering server mode (destroying webview, server keeps running)");
  try {
    // The detached thread owns a copy of the handle, so this returns at once and the close can be
    // refused while playback stops elsewhere.
    std::thread([app] { server_mode_teardown(app); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the main thread does both steps, after this close is refused.
    if (auto posted = app.run_on_main_thread([app] { server_mode_teardown(app); }); !posted)
      log()->error("failed to dispatch window teardown to main thread: {}", posted.error());
  }
  return true;
}

// Uses the same stopper the exit handling uses, but a failure is only logged, so the window
// teardown still follows.
void stop_native_playback_for_server_mode(const shell::AppHandle& app) {
  if (auto stopped = native_playback_stopper(app)(); !stopped)
    log()->warn("failed to stop native playback for server mode: {}", stopped.error());
}

std::function<std::expected<void, std::string>()> native_playback_stopper(const shell::AppHandle& app) {
  return [app]() -> std::expected<void, std::string> {
    auto host = app.try_state<native_player::PlaybackHostState>();
    // No player host registered means there is no native session to stop, which counts as success.
    if (!host) return {};
    auto stopped = host->stop_session();
    if (!stopped) return std::unexpected(stopped.error().display());
    return {};
  };
}

void teardown_main_window(const shell::AppHandle& app) {
  app.assert_main_thread("teardown_main_window");
  auto state = app.try_state<ServerModeState>();
  // Example: a tray click after enter_server_mode but before this runs has cleared resident
  // through restore_main_window, so the window is kept.
  if (!state || !state->resident.load()) {
    log()->info("server mode cancelled before teardown; keeping window");
    return;
  }
  auto& windows = app.windows();
  if (!windows.exists(kMain)) return;
  if (auto destroyed = windows.destroy(kMain); !destroyed)
    log()->error("failed to destroy main window: {}", destroyed.error());
}

void restore_main_window(const shell::AppHandle& app) {
  // Cleared before posting, so a teardown still queued on the main thread sees resident false and
  // leaves the window in place.
  if (auto state = app.try_state<ServerModeState>()) state->resident.store(false);
  if (auto posted = app.run_on_main_thread([app] { recreate_main_window(app); }); !posted)
    log()->error("failed to dispatch window restore to main thread: {}", posted.error());
}

void recreate_main_window(const shell::AppHandle& app) {
  app.assert_main_thread("recreate_main_window");
  auto& windows = app.windows();
  // A window that still exists, because teardown was cancelled or has not run, is only brought
  // forward; the results of these calls are ignored.
  if (windows.exists(kMain)) {
    (void)windows.unminimize(kMain);
    (void)windows.show(kMain);
    (void)windows.focus(kMain);
    return;
  }
  const auto& configs = app.window_configs();
  if (configs.empty()) {
    log()->error("no window config found; cannot restore window");
    return;
  }
  // Only the first configured window is rebuilt, from a copy, so setting visible below leaves the
  // stored configuration unchanged.
  shell::WindowOptions options = configs.front();
  if (options.label.empty()) {
    log()->error("failed to build window from config: {}", "the window configuration has no label");
    return;
  }
  // The configured window starts hidden so that set-up can paint it before showing it; a
  // rebuilt one has nobody to show it afterwards.
  options.visible = true;
  if (auto built = windows.create(options); !built) {
    log()->error("failed to recreate main window: {}", built.error());
    return;
  }
  log()->info("main window recreated from server mode");
  (void)windows.focus(options.label);
}

std::expected<void, std::string> apply_close_to_tray(const shell::AppHandle& app, bool enabled) {
  app.assert_main_thread("apply_close_to_tray");
  auto state = app.state<ServerModeState>();
  if (!state) return std::unexpected(state.error());
  (*state)->close_to_tray.store(enabled);
  auto store = shell::Store::open(app, kNativeSettingsStore);
  if (!store) return std::unexpected(store.error());
  store->set(kCloseToTrayKey, enabled);
  if (auto saved = store->save(); !saved) return std::unexpected(saved.error());
  // Turning the setting on only ensures the tray exists; the window is untouched until the next
  // close.
  if (enabled) return create_server_mode_tray(app);
  std::unique_ptr<shell::TrayIcon> removed;
  {
    std::lock_guard lock((*state)->tray_mutex);
    // Taken and dropped while tray_mutex is held, so a concurrent create_server_mode_tray sees
    // either the old icon or none.
    removed = std::move((*state)->tray);
    const bool had_icon = removed != nullptr;
    removed.reset();  // the icon leaves the notification area here, under the lock
    if (had_icon) log()->info("tray icon removed");
  }
  return {};
}

void handle_tray_menu_event(const shell::AppHandle& app, std::string_view item_id) {
  app.assert_main_thread("handle_tray_menu_event");
  if (item_id == "tray-open") return restore_main_window(app);
  if (item_id != "tray-quit") return;
  // Once quitting is set, enter_server_mode refuses, so closing the window during this exit is not
  // turned into server mode.
  if (auto state = app.try_state<ServerModeState>()) state->quitting.store(true);
  // The request carries a code, so the exit handling never refuses it.
  app.exit(0);
}

void handle_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event) {
  app.assert_main_thread("handle_tray_icon_event");
  const auto* click = std::get_if<shell::TrayClick>(&event);
  // Only the release of a left click restores; presses, other buttons and other tray event kinds
  // are ignored.
  if (click && click->button == shell::MouseButton::Left && click->state == shell::MouseButtonState::Up)
    restore_main_window(app);
}

}  // namespace zelk::host
