#pragma once
// Safe mode: why plugins are held back, as the start-up decides it and as
// `get_safe_mode_state` reports it, and the one change (`clear_safe_mode`).
//
// A run is in safe mode when the command line asked for it or the store's
// `safe_mode_active` is set; a quarantined plugin alone makes the report say
// "auto_quarantine" while plugins still load. Only clearing turns the stored
// flags off.
//
// Pure functions, except clear_safe_mode_in_store, a store operation (the
// caller holds the store's mutex; it saves).

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/plugin_store/boot_cli.hpp"
#include "zelk/plugin_store/plugin_store.hpp"

namespace zelk::plugin_store {

enum class SafeModeReason { Normal, CliForced, AutoQuarantine, UserEnabled, BootCrash };
[[nodiscard]] std::string_view to_string(SafeModeReason reason);  // "normal", "cli_forced", ...

// The reason the start-up announces: command line, then the stored flags
// ("boot_crash" before "user_enabled"); Normal otherwise. Quarantines are not
// looked at here.
[[nodiscard]] SafeModeReason startup_safe_mode_reason(const BootCliOptions& cli, const PluginStoreData& data);
// What the loader is told: command line or stored flag.
[[nodiscard]] bool effective_safe_mode(const BootCliOptions& cli, const PluginStoreData& data);

// Ids of the stored plugins whose health is quarantined, in the store's order.
[[nodiscard]] std::vector<std::string> quarantined_plugin_ids(const PluginStoreData& data);

struct SafeModeState {
  bool active = false;
  SafeModeReason reason = SafeModeReason::Normal;
  std::vector<std::string> quarantined_plugin_ids;
  bool operator==(const SafeModeState&) const = default;
};

// The report. `store` is null while no store is registered; the command line
// wins without looking at it.
[[nodiscard]] SafeModeState safe_mode_state(const BootCliOptions& cli, const PluginStore* store);
// {"active","reason","quarantinedPluginIds"} in that order.
[[nodiscard]] nlohmann::ordered_json to_json_value(const SafeModeState& state);

// The `plugin:safe_mode` payload: {"reason","active"}.
[[nodiscard]] nlohmann::ordered_json safe_mode_event_payload(SafeModeReason reason, bool active);

// Both stored flags off, then saved; a failed save leaves them off in memory.
[[nodiscard]] StoreResult clear_safe_mode_in_store(PluginStore& store);

}  // namespace zelk::plugin_store
