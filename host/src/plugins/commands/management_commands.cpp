/*
 * Lists installed plugins together with their loaded versions, and clears a plugin's quarantine.
 * Listing builds one info entry per store record under the store lock, releases it, then under the
 * registry lock fills in the loaded version for each id that has metadata. Clearing quarantine
 * edits the store, resets the session strike counters, then tries a hot reload. The reload's
 * outcome goes into the state-changed event rather than into the command's own error.
 */
#include "plugins/commands/management_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plugins/commands/management_common.hpp"
#include "plugins/lifecycle/activation.hpp"
#include "plugins/lifecycle/reload.hpp"
#include "plugins/lifecycle/store_sync.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_api/ids.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/plugin_runtime/strikes.hpp"

namespace zelk::host {
namespace {

namespace ps = plugin_store;
using Json = nlohmann::ordered_json;
using shell::CommandResult;
using shell::Invoke;

const core::Logger& health_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::health"));
  return log;
}

// Entries start from installed_plugin_info with an empty second argument. loaded_version is then
// filled only for plugins whose metadata the registry holds.
boost::asio::awaitable<CommandResult> list_installed_plugins(Invoke call) {
  auto store = call.state_arg<ps::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(store.error());
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("runtime");
  if (!registry) co_return std::unexpected(registry.error());

  std::vector<ps::InstalledPluginInfo> infos;
  {
    auto locked = ps::lock_plugin_store(**store);
    if (!locked) co_return std::unexpected(locked.error());
    for (const auto& [id, plugin] : (*locked)->data.plugins) infos.push_back(ps::installed_plugin_info(plugin, {}));
  }
  {
    auto locked = co_await (*registry)->lock();
    for (auto& info : infos)
      if (auto metadata = locked->loaded_plugin_metadata(info.id)) info.loaded_version = metadata->version;
  }
  Json list = Json::array();
  for (const auto& info : infos) {
    auto value = ps::to_json_value(info);
    // A single entry that fails to convert aborts the whole list.
    if (!value) co_return std::unexpected(value.error());
    list.push_back(std::move(*value));
  }
  co_return list;
}

// Returns null even when the reload fails; a reload error reaches the interface only through the
// event payload.
boost::asio::awaitable<CommandResult> clear_plugin_quarantine(Invoke call) {
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(registry.error());
  auto store = call.state_arg<ps::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(store.error());
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  if (auto valid = plugin_api::validate_plugin_id(*plugin_id); !valid) co_return std::unexpected(valid.error());
  const auto& id = *plugin_id;

  {
    auto locked = ps::lock_plugin_store(**store);
    if (!locked) co_return std::unexpected(locked.error());
    if (auto cleared = ps::clear_plugin_quarantine_in_store(**locked, id); !cleared)
      co_return std::unexpected(cleared.error());
  }
  // The registry holds the same counters when they are not managed on their own.
  if (auto strikes = call.app().try_state<plugin_runtime::SessionStrikes>()) {
    plugin_runtime::clear_session_strikes(*strikes, id);
  } else {
    plugin_runtime::clear_session_strikes(*(*registry)->strikes(), id);
  }

  // If the base context cannot be built, the command fails after the store quarantine and the
  // strikes have already been cleared.
  auto base = lifecycle_base_context(call.app());
  if (!base) co_return std::unexpected(base.error());
  auto reloaded = co_await reload_plugin_lifecycle(*registry, id, std::move(*base), call.app());

  Json payload = management::state_changed_payload("quarantine_cleared", id);
  // On success the pending-restart mark is cleared. On failure the store is relocked to set it,
  // and if that lock fails the mark is skipped without an error.
  if (reloaded) {
    health_log()->info("plugin '{}' reloaded after quarantine clear", id);
    clear_pending_restart_after_activation(**store, id);
    payload["reloaded"] = true;
  } else {
    health_log()->warn("plugin '{}' reload after quarantine clear failed: {}", id, reloaded.error());
    if (auto locked = (*store)->lock()) (void)ps::mark_plugin_pending_restart(**locked, id);
    payload["reloaded"] = false;
    // On failure the payload is the "quarantine_cleared" state-changed fields plus reloaded false
    // and reload_error carrying the lifecycle's message.
    payload["reload_error"] = reloaded.error();
  }
  if (auto sent = management::emit_state_changed(call.app(), payload); !sent) co_return std::unexpected(sent.error());
  co_return Json(nullptr);
}

}  // namespace

void add_management_commands(shell::CommandSet& table) {
  table.add_async("list_installed_plugins", list_installed_plugins);
  table.add_async("clear_plugin_quarantine", clear_plugin_quarantine);
}

}  // namespace zelk::host
