/*
 * Stops plugins and, for uninstall, also removes them. Uninstall refuses a store entry whose
 * source is Bundled and a statically linked registry entry, unloads through the lifecycle, deletes
 * the store entry, removes anything left at the install path and emits "uninstalled". Unload keeps
 * only the static-link refusal, the lifecycle unload and an "unloaded" event. Both refusals are
 * decided before anything is stopped, so a refused request changes nothing.
 */
#include "plugins/commands/uninstall_commands.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plugins/commands/management_common.hpp"
#include "plugins/lifecycle/unload.hpp"
#include "zelk/plugin_api/ids.hpp"
#include "zelk/plugin_store/install_dirs.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/plugin_runtime/install_dir.hpp"
#include "zelk/plugin_runtime/registry.hpp"

namespace zelk::host {
namespace {

namespace fs = std::filesystem;
namespace ps = plugin_store;
using Json = nlohmann::ordered_json;
using management::management_log;
using shell::CommandResult;
using shell::Invoke;

std::string bundled_text(std::string_view id) {
  return fmt::format("Plugin '{}' is bundled with this build and cannot be uninstalled", id);
}

// The lifecycle unload passes over a built-in plugin and reports success, so
// the commands would announce a plugin gone that keeps answering.
boost::asio::awaitable<std::optional<std::string>> built_in_refusal(plugin_runtime::SharedPluginRegistry& registry,
                                                                     const std::string& id) {
  // The registry lock is held only while this one entry is read, and it is released when the
  // coroutine returns, before the caller starts the unload.
  auto locked = co_await registry.lock();
  const auto* plugin = locked->find_plugin(id);
  // An id the registry does not know is not refused here; the lifecycle unload decides what
  // happens to it.
  if (plugin == nullptr || !plugin->is_static()) co_return std::nullopt;
  co_return fmt::format("Plugin '{}' is statically linked and cannot be unloaded at runtime", id);
}

boost::asio::awaitable<CommandResult> uninstall_plugin(Invoke call) {
  auto store = call.state_arg<ps::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(store.error());
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("runtime");
  if (!registry) co_return std::unexpected(registry.error());
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  if (auto valid = plugin_api::validate_plugin_id(*plugin_id); !valid) co_return std::unexpected(valid.error());
  const auto& id = *plugin_id;
  management_log()->info("🗑️ Uninstalling plugin: {}", id);

  {
    // The store lock is limited to this check and released before the registry is awaited.
    auto locked = (*store)->lock();
    if (!locked) co_return std::unexpected(management::store_lock_error_record(locked.error()));
    const auto* record = ps::get_managed_plugin(**locked, id);
    // A missing store record is not refused, because only a Bundled source stops the command; a
    // plugin the store does not manage still goes on to be unloaded and cleaned up.
    if (record != nullptr && record->source == ps::PluginSource::Bundled) co_return std::unexpected(bundled_text(id));
  }
  if (auto refused = co_await built_in_refusal(**registry, id)) co_return std::unexpected(*refused);

  // From here on the plugin is stopped, so a later failure leaves it unloaded but with its store
  // entry or files still in place.
  if (auto unloaded = co_await unload_plugin_lifecycle(*registry, call.app(), id); !unloaded)
    co_return std::unexpected(unloaded.error());

  // Held to the end: nobody sees the entry gone while its files remain.
  auto locked = (*store)->lock();
  // The store is locked again after the unload, and the entry is looked up afresh rather than
  // through the earlier record.
  if (!locked) co_return std::unexpected(management::store_lock_error_record(locked.error()));
  if (auto removed = ps::remove_plugin_from_store(**locked, id); !removed) co_return std::unexpected(removed.error());

  // The id rule keeps this directly inside `plugins/`; a link there is removed, not followed.
  auto install_dir = plugin_runtime::plugin_install_dir(call.app(), id);
  if (!install_dir) co_return std::unexpected(install_dir.error());
  // The error-code overloads are used so that neither a missing path nor a failed status query
  // throws.
  std::error_code ec;
  // Removal runs only when something exists at the path and the status query succeeded. If the
  // query fails, removal is skipped without an error and the command still reports success;
  // because symlink_status is used, a link is judged as itself.
  if (fs::symlink_status(*install_dir, ec).type() != fs::file_type::not_found && !ec) {
    management_log()->info("🗑️ Cleaning up leftover plugin directory for '{}': {}", id, install_dir->string());
    if (auto gone = ps::remove_path(*install_dir); !gone)
      co_return std::unexpected(fmt::format("Failed to remove plugin directory: {}", gone.error()));
  }

  // The event is sent only after both the store entry and the folder are gone.
  if (auto sent = management::emit_state_changed(call.app(), management::state_changed_payload("uninstalled", id));
      !sent)
    co_return std::unexpected(sent.error());
  management_log()->info("🗑️ Plugin '{}' uninstalled", id);
  co_return Json(nullptr);
}

// No store lookup is made, so a bundled plugin can be unloaded here, and its store entry and files
// stay as they are.
boost::asio::awaitable<CommandResult> unload_plugin(Invoke call) {
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("runtime");
  if (!registry) co_return std::unexpected(registry.error());
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  if (auto valid = plugin_api::validate_plugin_id(*plugin_id); !valid) co_return std::unexpected(valid.error());
  const auto& id = *plugin_id;
  management_log()->info("📤 Explicitly unloading plugin: {}", id);

  // The only refusal here is for a statically linked plugin.
  if (auto refused = co_await built_in_refusal(**registry, id)) co_return std::unexpected(*refused);
  if (auto unloaded = co_await unload_plugin_lifecycle(*registry, call.app(), id); !unloaded)
    co_return std::unexpected(unloaded.error());
  if (auto sent = management::emit_state_changed(call.app(), management::state_changed_payload("unloaded", id)); !sent)
    co_return std::unexpected(sent.error());
  management_log()->info("✅ Plugin '{}' unloaded", id);
  co_return Json(nullptr);
}

}  // namespace

void add_uninstall_commands(shell::CommandSet& table) {
  table.add_async("uninstall_plugin", uninstall_plugin);
  table.add_async("unload_plugin", unload_plugin);
}

}  // namespace zelk::host
