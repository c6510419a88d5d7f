/*
 * Replaces a running plugin with a fresh load of the same library file, and falls back to the
 * install directory's previous payload when that load fails. reload_plugin_lifecycle and
 * activate_plugin take the plugin's lifecycle lock and then hand over to reload_plugin_locked.
 * That function refuses parked ids, unregisters and drains the plugin, loads the library again and
 * finishes activation. A failed load goes through reload_from_previous, which swaps the payload,
 * reports an incident, loads the restored library and syncs the store. activate_plugin sends
 * plugins that are not library-loaded to reload_plugin_from_install_dir instead. Only a successful
 * result is announced.
 */
#include "plugins/lifecycle/reload.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "plugins/lifecycle/store_sync.hpp"
#include "plugins/lifecycle/unload.hpp"
#include "zelk/core/blocking.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_packaging/platform.hpp"
#include "zelk/plugin_store/install_dirs.hpp"
#include "zelk/plugin_runtime/incidents.hpp"

namespace zelk::host {
namespace {

using Json = nlohmann::ordered_json;

const core::Logger& reload_log() {
  static const core::Logger log = core::logger(core::target("plugins::lifecycle::reload"));
  return log;
}

// One library load under the registry lock; the declared id or the loader's text.
boost::asio::awaitable<std::expected<std::string, std::string>> load_locked(
    const std::shared_ptr<plugin_runtime::SharedPluginRegistry>& registry, std::filesystem::path library,
    plugin_runtime::PluginContext base) {
  // The registry lock stays held until this coroutine returns, so it covers the whole load. The
  // PluginError is flattened to text so both callers can embed it in their own messages.
  auto locked = co_await registry->lock();
  auto loaded = co_await load_plugin_from_library(*locked, std::move(library), std::move(base));
  if (!loaded) co_return std::unexpected(plugin_api::plugin_error_text(loaded.error()));
  co_return std::move(*loaded);
}

// Step after a failed fresh load: previous payload back, incident, restored load.
boost::asio::awaitable<ManifestResult> reload_from_previous(const std::shared_ptr<plugin_runtime::SharedPluginRegistry>& registry,
                                                            const std::string& plugin_id,
                                                            const std::filesystem::path& install_dir,
                                                            const std::string& load_error, plugin_runtime::PluginContext base,
                                                            const shell::AppHandle& app) {
  // `load_error` is nested into every later failure text, so the caller still sees why the fresh
  // load failed.
  reload_log()->error("❌ Reload failed for '{}': {} — attempting rollback", plugin_id, load_error);
  // At this point no plugin is registered under this id, because reload_plugin_locked unregistered
  // and drained it before the load that failed.
  if (auto rolled = plugin_store::rollback_plugin_payload(install_dir); !rolled) {
    co_return std::unexpected(fmt::format("Reload failed ({}) and rollback failed: {}", load_error, rolled.error()));
  }
  // Reported as soon as the files are swapped, before the restored load is known to work, so the
  // incident is sent even when the load below fails.
  plugin_runtime::emit_plugin_incident(&app, plugin_runtime::kIncidentRollback, plugin_id, kReloadRollbackDetail);

  // The library is looked up afresh in the swapped directory rather than reusing the path that
  // failed to load.
  const auto library = plugin_packaging::find_canonical_plugin_binary(install_dir);
  if (!library) co_return std::unexpected(fmt::format("Rollback completed but no library found for '{}'", plugin_id));
  auto loaded = co_await load_locked(registry, *library, std::move(base));
  if (!loaded) co_return std::unexpected(fmt::format("Reload failed and rollback reload failed: {}", loaded.error()));

  // Held, because the caller of reload_plugin_locked already owns the lifecycle lock, so a failed
  // post_init must not take it again.
  auto manifest = co_await finish_plugin_activation(registry, *loaded, app, LifecycleLock::Held);
  if (!manifest) co_return manifest;
  // A missing store skips the sync. A failed sync is only a warning, so the restored manifest is
  // still returned and announced.
  if (auto store = app.try_state<plugin_store::SharedPluginStore>()) {
    // The lambda returns nothing, so `synced` can only carry the blocking executor's own error.
    auto synced = co_await core::run_blocking(registry->blocking_executor(), [&] {
      sync_store_after_packaging_rollback(*store, plugin_id, manifest->version);
    });
    if (!synced) {
      core::log_with(reload_log(), core::LogLevel::warn, "failed to sync PluginStore after packaging rollback",
                     {{"plugin_id", plugin_id}, {"error", synced.error()}});
    }
  }
  co_return manifest;
}

}  // namespace

// The switch covers the only enumerator. The return after it is reached only by a value outside
// the enum, and it gives the same text.
std::string_view to_string(ReloadReason reason) {
  switch (reason) {
    case ReloadReason::ManualOrInstall:
      return "ManualOrInstall";
  }
  return "ManualOrInstall";
}

// Unlike the activation payload, this one carries no tx_id and no ack timeout.
Json reload_event_payload(const plugin_api::PluginExtensionManifest& manifest) {
  Json payload = Json::object();
  payload["plugin_id"] = manifest.id;
  payload["manifest"] = plugin_api::to_json_value(manifest);
  return payload;
}

boost::asio::awaitable<ManifestResult> reload_plugin_lifecycle(std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry,
                                                               std::string plugin_id, plugin_runtime::PluginContext base,
                                                               shell::AppHandle app) {
  // `held` is never read, but it keeps the lifecycle lock until the reload has finished, drain
  // included.
  auto held = co_await lock_plugin_lifecycle(registry, plugin_id);
  co_return co_await reload_plugin_locked(std::move(registry), std::move(plugin_id), std::move(base), std::move(app));
}

boost::asio::awaitable<ManifestResult> reload_plugin_locked(std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry,
                                                            std::string plugin_id, plugin_runtime::PluginContext base,
                                                            shell::AppHandle app) {
  const auto reason = ReloadReason::ManualOrInstall;
  {
    // A separate short lock section, so a parked id is refused before anything is unregistered and
    // is left untouched.
    auto locked = co_await registry->lock();
    if (locked->is_parked(plugin_id)) co_return std::unexpected(activation_parked_text(plugin_id));
  }

  std::filesystem::path library;
  std::optional<plugin_runtime::RegisteredPlugin> entry;
  {
    // Path lookup, load-time stamp and unregister share one lock section, so the registry cannot
    // change this id between the three steps.
    auto locked = co_await registry->lock();
    auto path = locked->plugin_library_path(plugin_id);
    if (!path) co_return std::unexpected(fmt::format("Plugin '{}' is not loaded or is a static plugin", plugin_id));
    library = std::move(*path);
    // Stamped while the id is still registered, just before it is removed.
    locked->record_plugin_load_time(plugin_id);
    auto removed = locked->unregister_plugin(plugin_id);
    if (!removed) co_return std::unexpected(removed.error());
    entry.emplace(std::move(*removed));
  }

  // The drain runs without the registry lock. A returned value means the library was parked after
  // a drain time-out; the reload then stops and leaves the plugin unregistered.
  if (auto parked = co_await drain_and_park_plugin(registry, std::move(*entry), app)) {
    co_return std::unexpected(unload_parked_text(*parked));
  }

  // The install directory is the library's parent. For example, a library path of just "plugin.so"
  // has an empty parent and is refused here, before any load is tried.
  const auto install_dir = library.parent_path();
  if (install_dir.empty()) co_return std::unexpected(fmt::format("Invalid plugin library path for '{}'", plugin_id));

  ManifestResult manifest;
  // `base` is copied rather than moved, because the rollback branch still needs it for its own
  // load.
  auto loaded = co_await load_locked(registry, library, base);
  if (loaded) {
    manifest = co_await finish_plugin_activation(registry, *loaded, app, LifecycleLock::Held);
  } else {
    manifest = co_await reload_from_previous(registry, plugin_id, install_dir, loaded.error(), std::move(base), app);
  }
  // A failure from either branch returns before the event, so "plugin:reloaded" is sent only for a
  // manifest that finished activation.
  if (!manifest) co_return manifest;

  // A failed emit is returned as an error even though the new version is already loaded and
  // running.
  if (auto sent = app.emit("plugin:reloaded", reload_event_payload(*manifest)); !sent) {
    co_return std::unexpected(fmt::format("Failed to emit plugin:reloaded event: {}", sent.error()));
  }
  reload_log()->info("✅ Plugin '{}' hot-reloaded ({})", manifest->id, to_string(reason));
  co_return manifest;
}

boost::asio::awaitable<ManifestResult> activate_plugin(std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry,
                                                       std::string plugin_id, std::filesystem::path install_dir,
                                                       plugin_runtime::PluginContext base, shell::AppHandle app) {
  // Held across the decision and the load, so a second activation of the same
  // plugin finds the first one's result and reloads instead of loading twice.
  auto held = co_await lock_plugin_lifecycle(registry, plugin_id);
  // The choice is read under a short registry lock. It stays valid because the lifecycle lock is
  // still held for whichever call follows.
  bool from_library = false;
  {
    auto locked = co_await registry->lock();
    from_library = locked->plugin_library_path(plugin_id).has_value();
  }
  if (from_library) {
    co_return co_await reload_plugin_locked(std::move(registry), std::move(plugin_id), std::move(base),
                                            std::move(app));
  }
  // Passed with no transaction id; Held stops a post_init failure from taking the lifecycle lock
  // already held above.
  co_return co_await reload_plugin_from_install_dir(std::move(registry), std::move(plugin_id), std::move(install_dir),
                                                    std::move(base), std::move(app), std::nullopt,
                                                    LifecycleLock::Held);
}

}  // namespace zelk::host
