/*
 * Rolls one installed plugin back. The plugin's active install folder is read from the plugin
 * store, then the id, the folder, the store, the registry and the app go to the lifecycle
 * rollback, and a "rolled_back" state change is emitted. The store is locked only in an inner
 * scope, so its mutex is released before the rollback is awaited.
 */
#include "plugins/commands/rollback_commands.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plugins/lifecycle/rollback.hpp"
#include "zelk/plugin_api/errors.hpp"
#include "zelk/plugin_api/ids.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/plugin_runtime/invoke.hpp"
#include "zelk/plugin_runtime/registry.hpp"

namespace zelk::host {
namespace {

namespace ps = plugin_store;
using Json = nlohmann::ordered_json;
using shell::CommandResult;

boost::asio::awaitable<CommandResult> rollback_plugin(shell::Invoke call) {
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  // The id is checked before any state is read, so a malformed id fails without touching the
  // store.
  if (auto valid = plugin_api::validate_plugin_id(*plugin_id); !valid) co_return std::unexpected(valid.error());
  auto store = call.state_arg<ps::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(store.error());
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("runtime");
  if (!registry) co_return std::unexpected(registry.error());

  std::filesystem::path install_dir;
  {
    // The guard lives only in this block and is gone before the rollback below suspends.
    auto locked = (*store)->lock();
    if (!locked) {
      co_return std::unexpected(plugin_runtime::command_error_answer(
          plugin_api::PluginCommandError::lock(fmt::format("Failed to lock registry: {}", locked.error()))));
    }
    // Only plugins recorded in the store can be rolled back; an id missing from it fails with "not
    // found" whatever the registry holds, since the registry is not consulted here.
    const auto* record = ps::get_managed_plugin(**locked, *plugin_id);
    if (record == nullptr) co_return std::unexpected(fmt::format("Plugin '{}' not found", *plugin_id));
    // Only the folder path is copied out, because the record pointer is not used once the lock is
    // released.
    install_dir = record->paths.active;
  }

  auto restored = co_await rollback_plugin_to_previous(*plugin_id, install_dir, *store, *registry, call.app(), false);
  if (!restored) co_return std::unexpected(restored.error());
  // An emit failure is reported as an error even though the rollback has already happened.
  if (auto sent = call.app().emit("plugin:state_changed", Json{{"event", "rolled_back"}, {"plugin_id", *plugin_id}});
      !sent) {
    co_return std::unexpected(fmt::format("Failed to emit event: {}", sent.error()));
  }
  co_return Json(nullptr);
}

}  // namespace

void add_rollback_commands(shell::CommandSet& table) { table.add_async("rollback_plugin", rollback_plugin); }

}  // namespace zelk::host
