/*
 * Acts only on exit requests: a request without a code is refused while server mode is resident
 * and not yet quitting; otherwise quitting is marked and start-up tasks, native playback and
 * plugins are stopped in that order.
 */
#include "app_lifecycle.hpp"

#include <variant>

#include "server_mode/state.hpp"
#include "shutdown/shutdown.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::host {

void handle_run_event(const shell::AppHandle& app, const shell::RunEvent& event) {
  const auto* request = std::get_if<shell::ExitRequested>(&event);
  if (!request) return;
  const auto log = core::logger(core::target("app_builder"));

  // With no server-mode state both flags read false, so every exit request goes ahead.
  auto server_mode = app.try_state<ServerModeState>();
  const bool resident = server_mode && server_mode->resident.load();
  const bool quitting = server_mode && server_mode->quitting.load();
  // Only the last window going away (no code) is refused; a quit from the tray carries one.
  if (!request->code && resident && !quitting) {
    log->info("🫥 Last window closed; staying resident in tray server mode");
    request->prevent_exit();
    return;
  }

  log->info("🛑 Exit requested, shutting down plugins...");
  // Once quitting is set, a later codeless request is no longer refused.
  if (server_mode) server_mode->quitting.store(true);
  auto hooks = shutdown_hooks_of(app);
  stop_startup_tasks(app, *hooks, log->name());
  stop_native_playback_for_server_mode(*hooks);
  (void)shutdown_plugins_bounded(*hooks, log->name());
}

}  // namespace zelk::host
