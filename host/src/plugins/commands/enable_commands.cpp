/*
 * Registers the two asynchronous commands that switch a plugin off and on, each pairing a registry
 * step with a store write. Both commands read the id, the store and the registry from the call and
 * validate the id before they touch anything. Disabling unloads from the registry before writing
 * the store. Enabling writes the store first, reads the record's active path under that same lock,
 * releases it, and then activates from that path. Each store write sits in its own braced block,
 * so the lock is dropped before any co_await.
 */
#include "plugins/commands/enable_commands.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plugins/commands/management_common.hpp"
#include "plugins/lifecycle/activation.hpp"
#include "plugins/lifecycle/reload.hpp"
#include "plugins/lifecycle/store_sync.hpp"
#include "plugins/lifecycle/unload.hpp"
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

// Returns a JSON null on success. Any failed argument read, id check, unload, store write or event
// send ends the command with that error. An unload failure leaves the store untouched, because the
// store step comes after it.
boost::asio::awaitable<CommandResult> disable_plugin(Invoke call) {
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  auto store = call.state_arg<ps::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(store.error());
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("runtime");
  if (!registry) co_return std::unexpected(registry.error());
  // Validation runs after all three reads, so a missing store or registry is reported before a
  // malformed id.
  if (auto valid = plugin_api::validate_plugin_id(*plugin_id); !valid) co_return std::unexpected(valid.error());
  const auto& id = *plugin_id;
  management_log()->info("⏸️ Disabling plugin: {}", id);

  if (auto unloaded = co_await unload_plugin_lifecycle(*registry, call.app(), id); !unloaded)
    co_return std::unexpected(unloaded.error());
  {
    // The lock lives only to the end of this block, so the event below is sent without the store
    // held.
    auto locked = (*store)->lock();
    if (!locked) co_return std::unexpected(management::store_lock_error_record(locked.error()));
    if (auto disabled = ps::disable_plugin_in_store(**locked, id); !disabled)
      co_return std::unexpected(disabled.error());
  }
  // If sending fails, the plugin is already unloaded and stored as disabled, yet the send error is
  // still returned.
  if (auto sent = management::emit_state_changed(call.app(), management::state_changed_payload("disabled", id)); !sent)
    co_return std::unexpected(sent.error());
  management_log()->info("⏸️ Plugin '{}' disabled", id);
  co_return Json(nullptr);
}

boost::asio::awaitable<CommandResult> enable_plugin(Invoke call) {
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  auto store = call.state_arg<ps::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(store.error());
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("runtime");
  if (!registry) co_return std::unexpected(registry.error());
  if (auto valid = plugin_api::validate_plugin_id(*plugin_id); !valid) co_return std::unexpected(valid.error());
  const auto& id = *plugin_id;
  management_log()->info("✅ Enabling plugin: {}", id);

  // Copied out of the locked block so that activation can use it after the lock is released.
  std::filesystem::path install_dir;
  {
    auto locked = (*store)->lock();
    if (!locked) co_return std::unexpected(management::store_lock_error_record(locked.error()));
    if (auto enabled = ps::enable_plugin_in_store(**locked, id); !enabled) co_return std::unexpected(enabled.error());
    // Looked up only after the enable write succeeded; a null record at this point yields the "not
    // found after enable" error instead of a crash.
    const auto* record = ps::get_managed_plugin(**locked, id);
    if (record == nullptr) co_return std::unexpected(fmt::format("Plugin '{}' not found after enable", id));
    install_dir = record->paths.active;
  }

  auto base = lifecycle_base_context(call.app());
  if (!base) co_return std::unexpected(base.error());
  // Activation awaits, and the store lock was already released before it; the base context is
  // moved in and cannot be reused.
  auto activated = co_await activate_plugin(*registry, id, install_dir, std::move(*base), call.app());
  if (!activated) {
    management_log()->error("❌ Plugin '{}' failed to load after enable: {}", id, activated.error());
    // The store is relocked only to mark a pending restart and record the error, and both results
    // are discarded. If the lock cannot be taken, neither is written, but the same activation
    // error is returned either way.
    if (auto locked = (*store)->lock()) {
      (void)ps::mark_plugin_pending_restart(**locked, id);
      (void)ps::record_plugin_load_failure(**locked, id, activated.error());
    }
    co_return std::unexpected(
        fmt::format("Plugin '{}' was enabled in the store but failed to load: {}", id, activated.error()));
  }

  // Reached only after a successful activation, so a failed load keeps its pending-restart mark.
  clear_pending_restart_after_activation(**store, id);
  if (auto sent = management::emit_state_changed(call.app(), management::state_changed_payload("enabled", id)); !sent)
    co_return std::unexpected(sent.error());
  management_log()->info("✅ Plugin '{}' enabled", id);
  co_return Json(nullptr);
}

}  // namespace

// Both are registered as asynchronous, since each awaits a registry operation.
void add_enable_commands(shell::CommandSet& table) {
  table.add_async("disable_plugin", disable_plugin);
  table.add_async("enable_plugin", enable_plugin);
}

}  // namespace zelk::host
