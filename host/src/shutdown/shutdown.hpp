#pragma once
// Ending the application: the bounded plugin shutdown, the bounded stop of native playback and
// the interrupt (SIGINT/SIGTERM) listener.
//
// The pieces that do the real work belong to other subsystems (the plugin registry, the native
// player), so they come in as callables in `ShutdownHooks`, registered once as application
// state by the set-up step. Without that state, or with a hook left empty, the matching step
// does nothing (the log lines around it still appear).

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zelk/shell/app_handle.hpp"

namespace zelk::host {

struct ShutdownTimings {
  // How long an exit waits for start-up work still running (a plugin being loaded) to reach
  // a point where it can stop, before plugins are shut down.
  std::chrono::milliseconds startup_tasks = std::chrono::seconds(6);
  // How long the caller waits for the plugins to shut down before it goes on regardless.
  std::chrono::milliseconds plugin_shutdown = std::chrono::seconds(6);
  // How long the caller waits for the native player to confirm the stop.
  std::chrono::milliseconds native_playback_stop = std::chrono::seconds(5);
};

struct ShutdownHooks {
  // Locks the plugin registry and asks every loaded plugin to shut down, logging failures
  // itself; returns when done. Runs on a thread of its own; may block past the wait.
  std::function<void()> shutdown_plugins;
  // Asks the native player host to stop its session and waits for the answer. Runs on a
  // thread of its own; an error is logged as a warning.
  std::function<std::expected<void, std::string>()> stop_native_playback;
  ShutdownTimings timings{};

  // Set by the first plugin shutdown; later requests (the exit after an interrupt, a second
  // exit request) do not start another one.
  std::atomic<bool> plugin_shutdown_started{false};
};

// Runs `hooks.shutdown_plugins` on the thread "zelk-exit-shutdown" and waits for it at most
// `hooks.timings.plugin_shutdown`. Under `log_target` it logs "✅ All plugins shut down
// successfully" when the work ends (even after the wait), or "Plugin shutdown timed out after
// {}s; continuing exit" when the wait runs out, the work throws or the thread cannot start;
// the thread is never joined. Returns whether
// it finished in time. Once a shutdown has been started, later calls return true at once.
// Any thread except the shutdown's own.
bool shutdown_plugins_bounded(ShutdownHooks& hooks, std::string_view log_target);

// Asks the start-up work registered as `StartupTasks` to stop and waits for it at most
// `hooks.timings.startup_tasks`, warning under `log_target` when it is still running then.
// Before the plugin shutdown, so a plugin load ends at a point the boot journal records as
// finished. Any thread but a runtime worker.
void stop_startup_tasks(const shell::AppHandle& app, const ShutdownHooks& hooks, std::string_view log_target);

// Calls `hooks.stop_native_playback` (when set) on the thread "zelk-playback-stop" and waits
// at most `hooks.timings.native_playback_stop`; a failure or a time-out is logged as
// "failed to stop native playback for server mode: {}" and otherwise ignored. Any thread.
void stop_native_playback_for_server_mode(ShutdownHooks& hooks);

// The hooks registered as application state, or a shared empty set when there are none.
[[nodiscard]] std::shared_ptr<ShutdownHooks> shutdown_hooks_of(const shell::AppHandle& app);

// The exit code of the interrupt road, for the graceful exit and for a second interrupt.
inline constexpr int kInterruptExitCode = 0;

// Logs "✅ Signal handler registered (Ctrl+C)", then listens for SIGINT and SIGTERM on the app's
// runtime and returns at once. On the first signal: the warning line, the bounded plugin
// shutdown (on a thread of its own, not on the runtime), a log flush and an exit of the app with
// code 0. A second signal flushes the logs and ends the process at once with
// `kInterruptExitCode`. When the signals cannot be taken, "Failed to listen for Ctrl+C: ..."
// goes to the thread panic handler (the panic hook) and comes back as the error; the app then
// runs on without a listener. Call once per process; any thread.
[[nodiscard]] std::expected<void, std::string> start_interrupt_listener(const shell::AppHandle& app);

}  // namespace zelk::host
