/*
 * Answers the interface's read-only plugin queries from the plugin registry held in the "registry"
 * state. Each command fetches that state, awaits the registry's lock and reads loaded ids or
 * metadata under it, so a load or unload cannot change what one answer sees. Nothing is written,
 * and every failure comes back as error text in the command result.
 */
#include "plugins/commands/metadata_queries.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelk/core/logging.hpp"
#include "zelk/plugin_api/metadata.hpp"
#include "zelk/plugin_runtime/invoke.hpp"
#include "zelk/plugin_runtime/registry.hpp"

namespace zelk::host {
namespace {

using Json = nlohmann::ordered_json;
using shell::CommandResult;
using shell::Invoke;

// The logger is built once, on first use, and shared by every command here; C++ runs a
// function-local static's initialisation only once even when first calls race.
const core::Logger& metadata_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::metadata"));
  return log;
}

boost::asio::awaitable<CommandResult> list_plugins(Invoke call) {
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(registry.error());
  auto locked = co_await (*registry)->lock();
  const auto ids = locked->loaded_plugin_ids();
  metadata_log()->info("📋 Frontend requested plugin list: {}", plugin_runtime::debug_list(ids));
  co_return Json(ids);
}

boost::asio::awaitable<CommandResult> get_plugin_metadata(Invoke call) {
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(registry.error());
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  // Looked up as given: an id that breaks the rule is simply not loaded.
  auto locked = co_await (*registry)->lock();
  auto metadata = locked->loaded_plugin_metadata(*plugin_id);
  // The error text quotes the id exactly as it was received.
  if (!metadata) co_return std::unexpected(fmt::format("Plugin not found: {}", *plugin_id));
  co_return plugin_api::to_json_value(*metadata);
}

boost::asio::awaitable<CommandResult> list_plugins_with_metadata(Invoke call) {
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(registry.error());
  auto locked = co_await (*registry)->lock();
  Json list = Json::array();
  // An id whose metadata cannot be read is skipped rather than failing the whole list, so the
  // array can be shorter than the id list: three loaded ids with one unreadable record give two
  // entries.
  for (const auto& id : locked->loaded_plugin_ids())
    if (auto metadata = locked->loaded_plugin_metadata(id)) list.push_back(plugin_api::to_json_value(*metadata));
  // The count logged is the number of records returned, not the number of ids loaded.
  metadata_log()->info("📋 Frontend requested plugin list with metadata: {} plugins", list.size());
  co_return list;
}

}  // namespace

// Each command is registered as asynchronous under the name the interface invokes.
void add_metadata_query_commands(shell::CommandSet& table) {
  table.add_async("list_plugins", list_plugins);
  table.add_async("get_plugin_metadata", get_plugin_metadata);
  table.add_async("list_plugins_with_metadata", list_plugins_with_metadata);
}

}  // namespace zelk::host
