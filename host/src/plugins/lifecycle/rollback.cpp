/*
 * Rolls a plugin back to its previous payload, and provides two helpers that inspect or swap
 * install directories. rollback_plugin_to_previous vets the folder, takes the lifecycle lock,
 * refuses parked ids, stamps the load time, unloads the plugin and swaps the payload. It then
 * reloads by whichever path fits the plugin. A failed load marks the store record quarantined; a
 * successful one syncs the store and reports an incident. All store work runs on the registry's
 * blocking executor.
 */
#include "plugins/lifecycle/rollback.hpp"

#include <utility>

#include <fmt/format.h>

#include "plugins/lifecycle/reload.hpp"
#include "plugins/lifecycle/store_sync.hpp"
#include "plugins/lifecycle/unload.hpp"
#include "plugins/management.hpp"
#include "zelk/core/blocking.hpp"
#include "zelk/core/try.hpp"
#include "zelk/plugin_store/install_dirs.hpp"
#include "zelk/plugin_runtime/incidents.hpp"

namespace zelk::host {

namespace ps = plugin_store;

std::string rollback_parked_text(std::string_view plugin_id) {
  return plugin_runtime::parked_library_text(plugin_id, plugin_runtime::ParkedTextForm::Rollback);
}

boost::asio::awaitable<ManifestResult> rollback_plugin_to_previous(std::string plugin_id,
                                                                   std::filesystem::path install_dir,
                                                                   std::shared_ptr<ps::SharedPluginStore> store,
                                                                   std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry,
                                                                   shell::AppHandle app, bool automatic) {
  // The swap renames and deletes folders: only ever the plugin's own one in `plugins/`.
  ZELK_CO_TRY(install_dir, management::own_plugin_folder(app, plugin_id, install_dir));
  // `held` keeps the lifecycle lock for the rest of the coroutine, which is why the unload and
  // reload below use the locked variants and LifecycleLock::Held.
  auto held = co_await lock_plugin_lifecycle(registry, plugin_id);
  {
    auto locked = co_await registry->lock();
    if (locked->is_parked(plugin_id)) co_return std::unexpected(rollback_parked_text(plugin_id));
  }
  co_await stamp_plugin_load_time(registry, plugin_id);

  if (auto unloaded = co_await unload_plugin_locked(registry, app, plugin_id); !unloaded) {
    co_return std::unexpected(fmt::format("Failed to unload '{}' before rollback: {}", plugin_id, unloaded.error()));
  }
  // The swap runs only after a successful unload, so the live payload is never replaced under a
  // registered library.
  if (auto swapped = ps::rollback_plugin_payload(install_dir); !swapped) co_return std::unexpected(swapped.error());

  // Built after the swap; an error here leaves the plugin unloaded with the restored files already
  // in place.
  auto base = lifecycle_base_context(app);
  if (!base) co_return std::unexpected(base.error());

  // Checked after the unload. A plugin that still reports a library path is reloaded in place; any
  // other is activated from the install directory.
  bool from_library = false;
  {
    auto locked = co_await registry->lock();
    from_library = locked->plugin_library_path(plugin_id).has_value();
  }
  ManifestResult loaded;
  if (from_library) {
    loaded = co_await reload_plugin_locked(registry, plugin_id, std::move(*base), app);
  } else {
    loaded = co_await reload_plugin_from_install_dir(registry, plugin_id, install_dir, std::move(*base), app,
                                                     std::nullopt, LifecycleLock::Held);
  }
  const auto& pool = registry->blocking_executor();
  if (!loaded) {
    // The store lock is taken and released inside the pool task, so it is never held across an
    // await.
    auto quarantined = co_await core::run_blocking(pool, [&]() -> std::expected<void, std::string> {
      auto locked = store->lock();
      if (!locked) return std::unexpected(fmt::format("Failed to lock registry: {}", locked.error()));
      // The load's own text is what the caller needs; a failed store write adds nothing to it.
      (void)ps::quarantine_plugin_in_store(**locked, plugin_id, ps::QuarantineReason::LoadFailed, loaded.error());
      return {};
    });
    // The result has two layers: the outer one is the pool's failure and the inner one the lock
    // failure. The load's own error is returned only when both succeed.
    ZELK_CO_TRY(auto locked, std::move(quarantined));  // the pool's error
    ZELK_CO_TRY_VOID(std::move(locked));
    co_return loaded;
  }

  // Reached only after a successful load. The result has the same two layers: the pool's error
  // first, then the sync's own.
  auto synced =
      co_await core::run_blocking(pool, [&] { return sync_store_after_rollback(*store, plugin_id, loaded->version); });
  ZELK_CO_TRY(auto written, std::move(synced));  // the pool's error
  ZELK_CO_TRY_VOID(std::move(written));
  plugin_runtime::emit_plugin_incident(&app, plugin_runtime::kIncidentRollback, plugin_id,
                                automatic ? kAutoRollbackDetail : kUserRollbackDetail);
  co_return loaded;
}

// Reads the active path from the managed record; an unknown id gives none before the file system
// is touched.
std::optional<std::filesystem::path> previous_payload_install_dir(const ps::PluginStore& store,
                                                                  std::string_view plugin_id) {
  const auto* record = ps::get_managed_plugin(store, plugin_id);
  if (record == nullptr) return std::nullopt;
  auto dir = record->paths.active;
  if (!ps::has_previous_payload(dir)) return std::nullopt;
  return dir;
}

// Checked before the swap, so a directory without a previous payload is left as it is and reported
// as false rather than as a swap error.
std::expected<bool, std::string> rollback_files_if_previous(const std::filesystem::path& install_dir) {
  if (!ps::has_previous_payload(install_dir)) return false;
  if (auto swapped = ps::rollback_plugin_payload(install_dir); !swapped) return std::unexpected(swapped.error());
  return true;
}

}  // namespace zelk::host
