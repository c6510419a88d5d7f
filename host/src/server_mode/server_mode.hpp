#pragma once
// Server mode: with the close-to-tray setting on, closing the main window leaves the process
// running in the tray (plugins loaded, a media server still serving) instead of ending it.
//
// The setting lives under "closeToTray" in the key-value store `zelk-native-settings.json`.
// The tray icon `zelk-tray` has the items "tray-open" (rebuild or raise the window),
// "tray-status" (disabled) and "tray-quit" (exit with code 0); a left click on the icon
// restores the window too. Entering server mode stops native playback and destroys the window
// on a teardown thread; the exit request that follows carries no code and is refused by
// `handle_run_event` while resident.
//
// Threads: the functions marked "main thread" must run there; `restore_main_window` and
// `stop_native_playback_for_server_mode` may be called from any thread (the latter blocks and
// must not run on a thread of the asynchronous runtime).

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "zelk/shell/app_handle.hpp"
#include "zelk/shell/invoke.hpp"
#include "zelk/shell/tray.hpp"

namespace zelk::host {

inline constexpr std::string_view kNativeSettingsStore = "zelk-native-settings.json";
inline constexpr std::string_view kCloseToTrayKey = "closeToTray";
inline constexpr std::string_view kTrayId = "zelk-tray";

// Main thread, once, from set-up: registers `ServerModeState` with the stored setting and
// creates the tray when it is on (a failure is only logged).
void init_server_mode(const shell::AppHandle& app);

// Creates the tray icon unless it exists. Any thread; holds the tray lock throughout.
[[nodiscard]] std::expected<void, std::string> create_server_mode_tray(const shell::AppHandle& app);

// Main thread, from the window-event listener when "main" is asked to close: true when server
// mode took over and the close must be refused.
[[nodiscard]] bool enter_server_mode(const shell::AppHandle& app);

// Any thread: clears `resident` and has the main thread raise or rebuild "main".
void restore_main_window(const shell::AppHandle& app);

// Main thread only.
void recreate_main_window(const shell::AppHandle& app);
void teardown_main_window(const shell::AppHandle& app);

// Stops native playback through the player host when its state is registered; a failure is
// logged. Blocks; never on a runtime thread.
void stop_native_playback_for_server_mode(const shell::AppHandle& app);

// The playback stop as the exit handling's hook: asks the player host through
// `PlaybackHostState` when registered, else succeeds at once. Blocks; any non-runtime thread.
[[nodiscard]] std::function<std::expected<void, std::string>()> native_playback_stopper(const shell::AppHandle& app);

// Body of `set_close_to_tray`: the flag first, then the store, then the tray. Main thread.
[[nodiscard]] std::expected<void, std::string> apply_close_to_tray(const shell::AppHandle& app, bool enabled);

// The tray's handlers. Main thread.
void handle_tray_menu_event(const shell::AppHandle& app, std::string_view item_id);
void handle_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event);

}  // namespace zelk::host
