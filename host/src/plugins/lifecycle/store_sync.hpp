#pragma once
// Bringing the plugin store in line with the host after an activation, a
// reload or a rollback, the same way for every caller. Each store operation
// takes the store's mutex for its own duration only (never across an await)
// and does blocking file work: call between awaits, from a runtime task. A
// poisoned store lock is never taken over. Warnings go to
// `Zelk::plugins::lifecycle::store_sync` with the fields `plugin_id` and `error`.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/plugin_runtime/registry.hpp"

namespace zelk::host {

// The plugin runs in the host: active and healthy (ends `pending_restart`).
// Failures are logged; an unknown id changes nothing.
void clear_pending_restart_after_activation(plugin_store::SharedPluginStore& store, std::string_view plugin_id);

// The plugin's load failed with `error`. Failures are logged.
void record_load_failure_after_activation(plugin_store::SharedPluginStore& store, std::string_view plugin_id,
                                          std::string_view error);

// The previous payload is now the live one at `version`: health reset, load
// success, no previous path, the restored manifest's API stamp. The first
// error ends it ("Failed to lock registry: {}", "Plugin '{}' not found", a
// save error); saves made before it stay.
[[nodiscard]] std::expected<void, std::string> sync_store_after_rollback(plugin_store::SharedPluginStore& store,
                                                                         std::string_view plugin_id,
                                                                         std::string_view version);

// `sync_store_after_rollback` whose failure is only logged.
void sync_store_after_packaging_rollback(plugin_store::SharedPluginStore& store, std::string_view plugin_id,
                                         std::string_view version);

// Records now as the plugin's load time, under the registry lock.
[[nodiscard]] boost::asio::awaitable<void> stamp_plugin_load_time(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, std::string plugin_id);

}  // namespace zelk::host
