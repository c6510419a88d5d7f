#pragma once
// A plugin's health as the interface sees it: the stored health and
// activation, the derived readiness, whether a previous version is kept for
// rollback, and whether (and which version) the registry runs now.
//
// The registry facts come in as values, so building a report takes no lock;
// callers copy the record under the store's mutex and ask the registry after
// releasing it. Pure; any thread.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/plugin_store/store_data.hpp"

namespace zelk::plugin_store {

struct PluginHealthReport {
  std::string id;
  PluginHealthStatus status = PluginHealthStatus::Healthy;
  ExtensionHealth extension = ExtensionNotBundled{};
  std::uint32_t failure_count = 0;
  std::optional<QuarantineReason> quarantine_reason;
  std::optional<std::string> last_error;
  std::optional<UtcTime> last_success_at;
  std::optional<UtcTime> quarantined_at;
  PluginActivation activation = PluginActivation::Active;
  PluginReadiness readiness = PluginReadiness::Ready;
  bool has_previous = false;
  bool is_loaded = false;
  std::optional<std::string> loaded_version;  // none also when loaded but unreadable
  bool operator==(const PluginHealthReport&) const = default;
};

// `loaded_version` counts only when `is_loaded`.
[[nodiscard]] PluginHealthReport plugin_health_report(const ManagedPlugin& plugin, bool has_previous, bool is_loaded,
                                                      std::optional<std::string> loaded_version);

// camelCase members in record order; absent optionals are null, except
// `loadedVersion`, which is left out. Date-times end in +00:00.
[[nodiscard]] nlohmann::ordered_json to_json_value(const PluginHealthReport& report);
// The compact text of one report, and of a list (`get_all_plugin_health`).
[[nodiscard]] std::string build_plugin_health_report(const PluginHealthReport& report);
[[nodiscard]] std::string build_plugin_health_reports(const std::vector<PluginHealthReport>& reports);

}  // namespace zelk::plugin_store
