#pragma once
// Unloading a plugin that may still be running commands: unregister it (no
// new command can start), drain the commands already running for at most
// `Timings::drain_limit`, then free it, or park its library for the rest of
// the process when they do not finish. The drain itself is the registry's
// (`plugin_runtime::drain_and_unload_plugin`); this adds the lifecycle lock, the
// "nothing to unload" cases and the recording of a parking.
//
// Lock order: the plugin's lifecycle lock, then the registry lock (short
// sections only; never across the drain or `shutdown`). The lifecycle lock is
// not re-entrant: code that holds it calls `unload_plugin_locked`.
//
// All operations are coroutines on the caller's task (any executor of the
// app's runtime); the registry must outlive them.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::host {

using UnloadResult = std::expected<void, std::string>;

// "Plugin '{}' library was parked after unload drain timeout; restart the app to remount it"
[[nodiscard]] std::string unload_parked_text(std::string_view plugin_id);

// Takes the plugin's lifecycle lock, runs `unload_plugin_locked`, releases
// the lock on every outcome. `app` may be absent (host-side clean-up is then
// only logged).
[[nodiscard]] boost::asio::awaitable<UnloadResult> unload_plugin_lifecycle(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, std::optional<shell::AppHandle> app,
    std::string plugin_id);

// The unload itself; the caller holds the plugin's lifecycle lock. Success
// also when there is nothing to unload (unknown, static or parked id).
// Errors: the registry's refusal text, or `unload_parked_text`.
[[nodiscard]] boost::asio::awaitable<UnloadResult> unload_plugin_locked(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, std::optional<shell::AppHandle> app,
    std::string plugin_id);

// Drains an entry `unregister_plugin` handed over, with the registry's
// timings; a parked entry is kept by the registry and its id marked parked.
// Answers none when freed, the parked plugin's id when parked. Takes the
// registry lock only to park.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> drain_and_park_plugin(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, plugin_runtime::RegisteredPlugin entry,
    std::optional<shell::AppHandle> app);

// The plugin's lifecycle lock (got under the registry lock, awaited after it).
[[nodiscard]] boost::asio::awaitable<core::AsyncMutexGuard> lock_plugin_lifecycle(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, std::string plugin_id);

}  // namespace zelk::host
