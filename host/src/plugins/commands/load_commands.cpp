/*
 * Provides the commands that bring plugins into the registry and keep the store in step with disk.
 * load_plugin resolves the active install path from the store under a short lock, then activates
 * from that path with the lock released. reload_plugin skips the store lookup, leaves the paths to
 * the reload lifecycle, and answers with the resulting manifest. After either command succeeds,
 * the pending-restart mark is cleared. register_plugins_from_disk holds the store lock for its
 * whole sync and returns the ids that the sync reports.
 */
#include "plugins/commands/load_commands.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plugins/commands/management_common.hpp"
#include "plugins/lifecycle/activation.hpp"
#include "plugins/lifecycle/reload.hpp"
#include "plugins/lifecycle/store_sync.hpp"
#include "zelk/plugin_api/ids.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/plugin_runtime/registry.hpp"

namespace zelk::host {
namespace {

namespace ps = plugin_store;
using Json = nlohmann::ordered_json;
using management::management_log;
using shell::CommandResult;
using shell::Invoke;

// Unlike enable_plugin, a failed activation here writes nothing back to the store; the error is
// returned as is.
boost::asio::awaitable<CommandResult> load_plugin(Invoke call) {
  auto store = call.state_arg<ps::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(store.error());
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("runtime");
  if (!registry) co_return std::unexpected(registry.error());
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  if (auto valid = plugin_api::validate_plugin_id(*plugin_id); !valid) co_return std::unexpected(valid.error());
  const auto& id = *plugin_id;
  management_log()->info("📥 Explicitly loading plugin: {}", id);

  std::filesystem::path install_dir;
  {
    auto locked = (*store)->lock();
    if (!locked) co_return std::unexpected(management::store_lock_error_record(locked.error()));
    const auto* record = ps::get_managed_plugin(**locked, id);
    // An id with no store record is refused with "not installed" before any registry work.
    if (record == nullptr) co_return std::unexpected(fmt::format("Plugin '{}' not installed", id));
    install_dir = record->paths.active;
  }

  auto base = lifecycle_base_context(call.app());
  if (!base) co_return std::unexpected(base.error());
  auto activated = co_await activate_plugin(*registry, id, install_dir, std::move(*base), call.app());
  if (!activated) co_return std::unexpected(activated.error());
  // Cleared after activation succeeds and before the event, so a failed send still leaves the
  // restart mark cleared.
  clear_pending_restart_after_activation(**store, id);

  if (auto sent = management::emit_state_changed(call.app(), management::state_changed_payload("loaded", id)); !sent)
    co_return std::unexpected(sent.error());
  management_log()->info("✅ Plugin '{}' loaded", id);
  co_return Json(nullptr);
}

// Sends no state-changed event, and the caller gets the manifest instead of null.
boost::asio::awaitable<CommandResult> reload_plugin(Invoke call) {
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(registry.error());
  auto store = call.state_arg<ps::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(store.error());
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  // The id becomes part of the alias and folder paths the reload builds.
  if (auto valid = plugin_api::validate_plugin_id(*plugin_id); !valid) co_return std::unexpected(valid.error());
  const auto& id = *plugin_id;
  management_log()->info("🔄 Hot-reloading plugin: {}", id);

  auto base = lifecycle_base_context(call.app());
  if (!base) co_return std::unexpected(base.error());
  auto manifest = co_await reload_plugin_lifecycle(*registry, id, std::move(*base), call.app());
  if (!manifest) co_return std::unexpected(manifest.error());
  // As in load_plugin, the mark is cleared only after a successful reload.
  clear_pending_restart_after_activation(**store, id);
  co_return plugin_api::to_json_value(*manifest);
}

// The store lock is held across the entire disk sync, so other store commands wait for it to
// finish. The result is the JSON form of the ids the sync returns.
CommandResult register_plugins_from_disk(const Invoke& call) {
  auto store = call.state_arg<ps::SharedPluginStore>("registryState");
  if (!store) return std::unexpected(store.error());
  auto locked = (*store)->lock();
  if (!locked) return std::unexpected(management::store_lock_error_record(locked.error()));
  auto ids = ps::sync_plugins_from_disk(**locked);
  if (!ids) return std::unexpected(ids.error());
  return Json(*ids);
}

}  // namespace

void add_load_commands(shell::CommandSet& table) {
  table.add_async("load_plugin", load_plugin);
  table.add_async("reload_plugin", reload_plugin);
  table.add_sync("register_plugins_from_disk", register_plugins_from_disk);
}

}  // namespace zelk::host
