#pragma once
// The start-up load: every plugin of the store into the registry, once per
// start, in three phases (plugins built into the host, stored plugins in
// dependency order, one post-initialisation pass over everything registered).
//
// Before a plugin's code runs, its step is written to the boot journal and
// the store saved, and the journal's phase moves along, so a crash inside
// plugin code leaves the trace the next start reconciles. One plugin's
// failure is recorded against it and never stops the others; the load itself
// cannot fail. A failed save of the store is ignored here (the in-memory
// record stands and the next save writes it).
//
// Called by the plugin-system start-up only, which owns the store and holds
// the registry lock for the whole load. Runs on a runtime worker; library
// loads go to the "zelk-plugin-dlopen" thread one at a time; built-in
// plugins' initialisation and every post_init run on the caller's thread.
// Logs under `Zelk::plugins::registry::load`.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/plugin_runtime/context.hpp"
#include "zelk/plugin_runtime/registry.hpp"

namespace zelk::host {

// A plugin compiled into the host. `commands` may throw (the plugin is then
// registered without commands); `initialize` reports failures as values.
struct StaticPlugin {
  std::string metadata_json;
  std::function<plugin_runtime::PluginCallStatus(plugin_runtime::PluginContext)> initialize;
  std::function<std::vector<std::shared_ptr<plugin_runtime::PluginCommand>>()> commands;
  plugin_runtime::StaticPluginObject object;  // post_init and shutdown; its metadata is `metadata_json`
};

struct StartupLoadOptions {
  bool safe_mode = false;
  std::vector<StaticPlugin> static_plugins;  // none in this build
  plugin_runtime::LibraryLoadFunction load = plugin_runtime::load_plugin_library;
  // Asked before each plugin and before post_init: true stops the load there (an exit was
  // requested), and the journal is closed as complete, since no plugin code is left running.
  std::function<bool()> stop_requested;
};

[[nodiscard]] boost::asio::awaitable<void> load_all_plugins(plugin_runtime::PluginRegistry& registry,
                                                            const plugin_runtime::PluginContext& base,
                                                            plugin_store::PluginStore& store,
                                                            StartupLoadOptions options);

}  // namespace zelk::host
