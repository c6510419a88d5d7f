/*
 * Reports a plugin incident by logging a warning and, when an app is given, emitting a
 * plugin:incident event. The payload carries kind, pluginId, detail and an RFC 3339 UTC timestamp.
 */
#include "zelk/plugin_runtime/incidents.hpp"

#include "zelk/core/logging.hpp"

namespace zelk::plugin_runtime {

nlohmann::ordered_json plugin_incident_payload(std::string_view kind, std::string_view plugin_id,
                                               std::string_view detail, core::UtcTime at) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["kind"] = kind;
  payload["pluginId"] = plugin_id;
  payload["detail"] = detail;
  // The timestamp uses a "+00:00" style suffix, as the PlusZero option selects.
  payload["at"] = core::format_rfc3339(at, core::UtcSuffix::PlusZero);
  return payload;
}

void emit_plugin_incident(const shell::AppHandle* app, std::string_view kind, std::string_view plugin_id,
                          std::string_view detail) {
  static const core::Logger log = core::logger(core::target("plugins::telemetry"));
  try {
    log->warn("📋 Plugin incident: kind={} plugin={} detail={}", kind, plugin_id, detail);
    // A null app still gets the log line, but no event is emitted.
    if (app != nullptr) {
      (void)app->emit("plugin:incident", plugin_incident_payload(kind, plugin_id, detail, core::utc_now()));
    }
  } catch (...) {
    // Reporting never fails its caller.
  }
}

}  // namespace zelk::plugin_runtime
