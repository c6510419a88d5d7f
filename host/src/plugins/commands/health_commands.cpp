/*
 * Answers health and safe-mode queries by combining the plugin store (records, safe-mode flags,
 * extension health) with the registry (what is actually loaded). Each synchronous command takes
 * the store lock once and reads or writes a single fact. The two asynchronous report commands copy
 * the records they need under the store lock and release it. They then await the registry lock to
 * learn which plugins are registered and at which version, and build the reports from those copies
 * with neither lock held. The report builders produce text, which parsed turns back into JSON.
 */
#include "plugins/commands/health_commands.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zelk/plugin_api/ids.hpp"
#include "zelk/plugin_store/boot_cli.hpp"
#include "zelk/plugin_store/health_report.hpp"
#include "zelk/plugin_store/install_dirs.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/plugin_store/safe_mode.hpp"
#include "zelk/plugin_runtime/registry.hpp"

namespace zelk::host {
namespace {

namespace ps = plugin_store;
using Json = nlohmann::ordered_json;
using shell::CommandResult;
using shell::Invoke;

// Names under which the call hands over the store and the registry, shared by every command below.
constexpr std::string_view kStoreArg = "registryState";
constexpr std::string_view kRegistryArg = "runtime";

// Json::parse throws on invalid text instead of returning an error value, so this helper has no
// error branch of its own.
CommandResult parsed(const std::string& text) { return Json::parse(text); }

// When the boot options already request safe mode, the store is not consulted. When no store has
// been registered yet, the state is computed from the boot options alone with a null store, so
// this command works before start-up finishes.
CommandResult get_safe_mode_state(const Invoke& call) {
  auto cli = call.state_arg<ps::BootCliOptions>("bootCli");
  if (!cli) return std::unexpected(cli.error());
  if ((*cli)->safe_mode) return ps::to_json_value(ps::safe_mode_state(**cli, nullptr));
  auto shared = call.app().try_state<ps::SharedPluginStore>();
  if (!shared) return ps::to_json_value(ps::safe_mode_state(**cli, nullptr));
  // Only a registered store is locked, and a lock failure here is returned as this command's
  // error.
  auto store = ps::lock_plugin_store(*shared);
  if (!store) return std::unexpected(store.error());
  return ps::to_json_value(ps::safe_mode_state(**cli, &**store));
}

// The store change is committed inside its own block, so the lock is released before the event is
// emitted. The emit result is discarded, so the command returns null even if sending fails.
CommandResult clear_safe_mode(const Invoke& call) {
  auto shared = call.state_arg<ps::SharedPluginStore>(kStoreArg);
  if (!shared) return std::unexpected(shared.error());
  {
    auto store = ps::lock_plugin_store(**shared);
    if (!store) return std::unexpected(store.error());
    if (auto cleared = ps::clear_safe_mode_in_store(**store); !cleared) return std::unexpected(cleared.error());
  }
  (void)call.app().emit("plugin:safe_mode", ps::safe_mode_event_payload(ps::SafeModeReason::Normal, false));
  return nullptr;
}

// Returns the store's answer directly as the command result, under a lock held only for this one
// read.
CommandResult is_plugin_enabled(const Invoke& call) {
  auto shared = call.state_arg<ps::SharedPluginStore>(kStoreArg);
  if (!shared) return std::unexpected(shared.error());
  auto id = call.arg<std::string>("pluginId", shell::read::string);
  if (!id) return std::unexpected(id.error());
  auto store = ps::lock_plugin_store(**shared);
  if (!store) return std::unexpected(store.error());
  return ps::is_plugin_enabled_in_store(**store, *id);
}

// When loaded is true, the stored health is ExtensionLoaded and any error text is ignored. When
// loaded is false, it is ExtensionFailed carrying the given error, or "Extension failed to load"
// when no error was sent.
CommandResult report_extension_health(const Invoke& call) {
  auto shared = call.state_arg<ps::SharedPluginStore>(kStoreArg);
  if (!shared) return std::unexpected(shared.error());
  auto id = call.arg<std::string>("pluginId", shell::read::string);
  if (!id) return std::unexpected(id.error());
  auto loaded = call.arg<bool>("loaded", shell::read::boolean);
  if (!loaded) return std::unexpected(loaded.error());
  // An absent error is accepted; only a value of the wrong type fails here.
  auto error = call.optional_arg<std::string>("error", shell::read::string);
  if (!error) return std::unexpected(error.error());
  if (auto valid = plugin_api::validate_plugin_id(*id); !valid) return std::unexpected(valid.error());

  auto store = ps::lock_plugin_store(**shared);
  if (!store) return std::unexpected(store.error());
  ps::ExtensionHealth extension = ps::ExtensionLoaded{};
  if (!*loaded) extension = ps::ExtensionFailed{error->value_or("Extension failed to load")};
  if (auto stored = ps::set_plugin_extension_health(**store, *id, std::move(extension)); !stored)
    return std::unexpected(stored.error());
  return nullptr;
}

// Snapshot of the registry facts for one plugin, returned by value so the report can be built
// without the registry lock.
struct LoadedFacts {
  bool is_loaded = false;
  std::optional<std::string> version;
};

boost::asio::awaitable<LoadedFacts> loaded_facts(plugin_runtime::SharedPluginRegistry& shared, const std::string& id) {
  auto registry = co_await shared.lock();
  LoadedFacts facts;
  facts.is_loaded = registry->is_registered(id);
  // The version is looked up only for a registered id, and stays empty when the registry has no
  // metadata for it.
  if (facts.is_loaded)
    if (auto metadata = registry->loaded_plugin_metadata(id)) facts.version = metadata->version;
  co_return facts;
}

boost::asio::awaitable<CommandResult> get_plugin_health(Invoke call) {
  auto shared = call.state_arg<ps::SharedPluginStore>(kStoreArg);
  if (!shared) co_return std::unexpected(shared.error());
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>(kRegistryArg);
  if (!registry) co_return std::unexpected(registry.error());
  auto id = call.arg<std::string>("pluginId", shell::read::string);
  if (!id) co_return std::unexpected(id.error());
  if (auto valid = plugin_api::validate_plugin_id(*id); !valid) co_return std::unexpected(valid.error());

  // Copied out of the store so the report can be built after the store lock is dropped.
  ps::ManagedPlugin record;
  bool has_previous = false;
  {
    auto store = ps::lock_plugin_store(**shared);
    if (!store) co_return std::unexpected(store.error());
    const auto* found = ps::get_managed_plugin(**store, *id);
    if (found == nullptr) co_return std::unexpected(fmt::format("Plugin '{}' not found", *id));
    // Checked against the record's active path while the store is still locked.
    has_previous = ps::has_previous_payload(found->paths.active);
    record = *found;
  }
  // The store lock is already released here, so waiting on the registry never holds both locks.
  const auto facts = co_await loaded_facts(**registry, *id);
  co_return parsed(ps::build_plugin_health_report(
      ps::plugin_health_report(record, has_previous, facts.is_loaded, facts.version)));
}

// Reports cover every store record, loaded or not. A plugin that is registered in the registry but
// has no store record gets no report.
boost::asio::awaitable<CommandResult> get_all_plugin_health(Invoke call) {
  auto shared = call.state_arg<ps::SharedPluginStore>(kStoreArg);
  if (!shared) co_return std::unexpected(shared.error());
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>(kRegistryArg);
  if (!registry) co_return std::unexpected(registry.error());

  std::vector<ps::ManagedPlugin> records;
  {
    auto store = ps::lock_plugin_store(**shared);
    if (!store) co_return std::unexpected(store.error());
    for (const auto& [id, plugin] : (*store)->data.plugins) records.push_back(plugin);
  }
  std::set<std::string> loaded;
  std::map<std::string, std::string> versions;
  {
    auto locked = co_await (*registry)->lock();
    // The metadata map is fetched once, so each record needs one map lookup rather than a registry
    // call.
    const auto metadata = locked->loaded_plugin_metadata_map();
    for (const auto& record : records) {
      if (!locked->is_registered(record.id)) continue;
      loaded.insert(record.id);
      // A registered plugin that is missing from the metadata map still counts as loaded, just
      // with no version.
      if (auto it = metadata.find(record.id); it != metadata.end()) versions.emplace(record.id, it->second.version);
    }
  }
  std::vector<ps::PluginHealthReport> reports;
  // Here the previous-payload check runs per record after both locks are released, and reports
  // keep the store's record order.
  for (const auto& record : records) {
    const auto version = versions.find(record.id);
    reports.push_back(ps::plugin_health_report(
        record, ps::has_previous_payload(record.paths.active), loaded.contains(record.id),
        version == versions.end() ? std::nullopt : std::optional<std::string>(version->second)));
  }
  co_return parsed(ps::build_plugin_health_reports(reports));
}

}  // namespace

// Only the two report commands are asynchronous, since only they await the registry lock.
void add_health_commands(shell::CommandSet& table) {
  table.add_sync("get_safe_mode_state", get_safe_mode_state);
  table.add_sync("clear_safe_mode", clear_safe_mode);
  table.add_sync("is_plugin_enabled", is_plugin_enabled);
  table.add_sync("report_extension_health", report_extension_health);
  table.add_async("get_plugin_health", get_plugin_health);
  table.add_async("get_all_plugin_health", get_all_plugin_health);
}

}  // namespace zelk::host
