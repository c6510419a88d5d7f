#pragma once
// The plugin-system start-up: one background task per process that opens the
// plugin store, settles what the previous run left unfinished (an interrupted
// start, interrupted directory swaps, missing interface stamps), opens this
// start's boot journal, loads the plugins, tells the interface about safe mode
// and quarantined plugins, registers what the plugin commands need as shared
// state, and finally reports readiness with `plugin-system-ready` (exactly
// once, also after a failure, which sends `system_error` first).
//
// Spawned once by set-up on the runtime after BootCliOptions and the ready
// flag are registered. The task owns the store until plugins are loaded; only
// then does it become shared state ("registryState", a SharedPluginStore).
// The registry lock is held for the whole load.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "events/bus.hpp"
#include "plugins/ready.hpp"
#include "plugins/startup_load.hpp"
#include "shutdown/startup_tasks.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::host {

struct PluginSystemInputs {
  shell::AppHandle app;
  std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry;
  std::shared_ptr<PluginSystemReady> ready;
  std::shared_ptr<EventBus> event_bus;
  plugin_store::StoreOptions store_options{};  // the real clock and durable writes unless a test changes them
  std::vector<StaticPlugin> static_plugins{};  // none in this build
  // Tells the task that the application is exiting; without it nothing stops the start.
  std::shared_ptr<StartupTasks> tasks{};
};

// The whole start-up with its outer report. Any executor of the app's runtime; never fails.
// An exit asked for before it begins skips it (no store is opened, nothing is announced);
// one asked for while plugins load ends the load at the next plugin with the journal closed.
// `ticket` is held until the task ends.
[[nodiscard]] boost::asio::awaitable<void> init_plugin_system_task(PluginSystemInputs inputs,
                                                                   std::optional<StartupTasks::Ticket> ticket);

// Makes the process's thread panic handler log "plugin panic at {file}:{line}: {message}"
// under `Zelk::plugins::boot` and nothing else. Fatal signals and std::terminate keep the
// process hook. Any thread.
void install_plugin_panic_hook();

}  // namespace zelk::host
