/*
 * Decides whether the plugin host runs in safe mode and why, using the boot command-line flag and
 * the two safe-mode flags stored in the plugin store, and renders that decision as JSON for status
 * replies and events. The command-line flag always wins over stored state, and stored safe mode is
 * reported as a boot crash or as user-enabled depending on a second flag. safe_mode_state also
 * lists quarantined plugins and treats any quarantine as safe mode, whereas
 * startup_safe_mode_reason and effective_safe_mode look only at the flags.
 * clear_safe_mode_in_store resets both flags and then persists the store.
 */
#include "zelk/plugin_store/safe_mode.hpp"

namespace zelk::plugin_store {

std::string_view to_string(SafeModeReason reason) {
  switch (reason) {
    case SafeModeReason::Normal: return "normal";
    case SafeModeReason::CliForced: return "cli_forced";
    case SafeModeReason::AutoQuarantine: return "auto_quarantine";
    case SafeModeReason::UserEnabled: return "user_enabled";
    case SafeModeReason::BootCrash: return "boot_crash";
  }
  // Reached only when the value matches none of the listed enumerators; it falls back to the
  // normal label.
  return "normal";
}

SafeModeReason startup_safe_mode_reason(const BootCliOptions& cli, const PluginStoreData& data) {
  if (cli.safe_mode) return SafeModeReason::CliForced;
  if (data.safe_mode_active)
    return data.safe_mode_from_boot_crash ? SafeModeReason::BootCrash : SafeModeReason::UserEnabled;
  return SafeModeReason::Normal;
}

bool effective_safe_mode(const BootCliOptions& cli, const PluginStoreData& data) {
  return cli.safe_mode || data.safe_mode_active;
}

std::vector<std::string> quarantined_plugin_ids(const PluginStoreData& data) {
  std::vector<std::string> ids;
  for (const auto& [id, plugin] : data.plugins)
    if (plugin.health.status == PluginHealthStatus::Quarantined) ids.push_back(id);
  return ids;
}

SafeModeState safe_mode_state(const BootCliOptions& cli, const PluginStore* store) {
  // A CLI-forced state carries no quarantined ids, even when the store holds some.
  if (cli.safe_mode) return SafeModeState{true, SafeModeReason::CliForced, {}};
  if (store == nullptr) return SafeModeState{};
  SafeModeState state;
  state.quarantined_plugin_ids = quarantined_plugin_ids(store->data);
  if (store->data.safe_mode_active) {
    state.active = true;
    state.reason = store->data.safe_mode_from_boot_crash ? SafeModeReason::BootCrash : SafeModeReason::UserEnabled;
  } else if (!state.quarantined_plugin_ids.empty()) {
    state.active = true;
    state.reason = SafeModeReason::AutoQuarantine;
  }
  return state;
}

nlohmann::ordered_json to_json_value(const SafeModeState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["active"] = state.active;
  out["reason"] = to_string(state.reason);
  out["quarantinedPluginIds"] = state.quarantined_plugin_ids;
  return out;
}

nlohmann::ordered_json safe_mode_event_payload(SafeModeReason reason, bool active) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["reason"] = to_string(reason);
  out["active"] = active;
  return out;
}

StoreResult clear_safe_mode_in_store(PluginStore& store) {
  store.data.safe_mode_active = false;
  store.data.safe_mode_from_boot_crash = false;
  return save_plugin_store(store);
}

}  // namespace zelk::plugin_store
