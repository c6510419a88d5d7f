#pragma once
// Plugin incident reports: a warning in the log and the event "plugin:incident"
// to the interface. Keeps no history. Any thread; takes no lock.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk/core/datetime.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::plugin_runtime {

inline constexpr std::string_view kIncidentQuarantine = "PLUGIN_QUARANTINE";
inline constexpr std::string_view kIncidentRollback = "PLUGIN_ROLLBACK";
inline constexpr std::string_view kIncidentLibraryParked = "PLUGIN_LIBRARY_PARKED";

// {kind, pluginId, detail, at}; `at` in RFC 3339 UTC ending in +00:00.
[[nodiscard]] nlohmann::ordered_json plugin_incident_payload(std::string_view kind, std::string_view plugin_id,
                                                             std::string_view detail, core::UtcTime at);

// Logs the incident; with an app, also sends it to the interface (a failed
// send is ignored). The kind is the caller's text, not checked. Never fails.
void emit_plugin_incident(const shell::AppHandle* app, std::string_view kind, std::string_view plugin_id,
                          std::string_view detail);

}  // namespace zelk::plugin_runtime
