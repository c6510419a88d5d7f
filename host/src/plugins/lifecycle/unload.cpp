/*
 * Coordinates a plugin unload in three steps. lock_plugin_lifecycle serializes lifecycle work for
 * one plugin. unload_plugin_locked takes the entry out of the registry under a short registry
 * lock. drain_and_park_plugin hands the entry to the runtime drain and parks any library that did
 * not finish. Callers that do not yet hold the lifecycle lock use unload_plugin_lifecycle, and a
 * parked library comes back as the unload_parked_text error.
 */
#include "plugins/lifecycle/unload.hpp"

#include <utility>

#include <fmt/format.h>

namespace zelk::host {

std::string unload_parked_text(std::string_view plugin_id) {
  return plugin_runtime::parked_library_text(plugin_id, plugin_runtime::ParkedTextForm::Unload);
}

boost::asio::awaitable<core::AsyncMutexGuard> lock_plugin_lifecycle(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, std::string plugin_id) {
  // The per-plugin mutex is fetched under the registry lock. That lock is released at the end of
  // the block, before the lifecycle lock is awaited, so waiting on a busy plugin never holds the
  // registry.
  std::shared_ptr<core::AsyncMutex> lifecycle;
  {
    auto locked = co_await registry->lock();
    lifecycle = locked->plugin_lifecycle_lock(plugin_id);
  }
  co_return co_await lifecycle->lock();
}

boost::asio::awaitable<UnloadResult> unload_plugin_lifecycle(std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry,
                                                             std::optional<shell::AppHandle> app,
                                                             std::string plugin_id) {
  // held stays alive until the inner unload has finished, and only then releases the lifecycle
  // lock.
  auto held = co_await lock_plugin_lifecycle(registry, plugin_id);
  co_return co_await unload_plugin_locked(std::move(registry), std::move(app), std::move(plugin_id));
}

boost::asio::awaitable<UnloadResult> unload_plugin_locked(std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry,
                                                          std::optional<shell::AppHandle> app,
                                                          std::string plugin_id) {
  // The entry is moved out of the locked block so that the drain runs without the registry lock.
  std::optional<plugin_runtime::RegisteredPlugin> entry;
  {
    auto locked = co_await registry->lock();
    // Parked, unknown and built-in plugins have nothing that could be unloaded.
    if (locked->is_parked(plugin_id) || !locked->plugin_library_path(plugin_id)) co_return UnloadResult{};
    // Once the plugin is unregistered, no new command can start on it.
    auto removed = locked->unregister_plugin(plugin_id);
    if (!removed) co_return std::unexpected(removed.error());
    entry.emplace(std::move(*removed));
  }
  // A returned id means the library was parked, which is reported as an error.
  auto parked = co_await drain_and_park_plugin(registry, std::move(*entry), std::move(app));
  if (parked) co_return std::unexpected(unload_parked_text(*parked));
  co_return UnloadResult{};
}

boost::asio::awaitable<std::optional<std::string>> drain_and_park_plugin(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, plugin_runtime::RegisteredPlugin entry,
    std::optional<shell::AppHandle> app) {
  // The app handle is passed as a raw pointer, null when absent.
  auto kept = co_await plugin_runtime::drain_and_unload_plugin(std::move(entry), registry->timings(), app ? &*app : nullptr);
  if (!kept) co_return std::nullopt;
  std::string id = kept->plugin_id();
  // The registry lock is taken only when there is something to park.
  auto locked = co_await registry->lock();
  locked->park(std::move(*kept));
  co_return id;
}

}  // namespace zelk::host
