/*
 * Builds a flat health snapshot of one managed plugin and renders one or many snapshots as compact
 * JSON. plugin_health_report copies the stored health fields and activation, derives readiness,
 * and adds the caller's facts about a previous payload and the loaded version. to_json_value maps
 * a snapshot to camelCase keys, and the two build functions serialise either one object or an
 * array of them.
 */
#include "zelk/plugin_store/health_report.hpp"

#include "zelk/core/json/writer.hpp"

namespace zelk::plugin_store {
namespace {

using Json = nlohmann::ordered_json;

Json optional_time(const std::optional<UtcTime>& t) {
  // An absent time becomes JSON null rather than a missing key, so every report carries both time
  // fields.
  if (!t) return nullptr;
  return core::format_rfc3339(*t, core::UtcSuffix::PlusZero);
}

}  // namespace

PluginHealthReport plugin_health_report(const ManagedPlugin& plugin, bool has_previous, bool is_loaded,
                                        std::optional<std::string> loaded_version) {
  PluginHealthReport r;
  r.id = plugin.id;
  r.status = plugin.health.status;
  r.extension = plugin.health.extension;
  r.failure_count = plugin.health.failure_count;
  r.quarantine_reason = plugin.health.quarantine_reason;
  r.last_error = plugin.health.last_error;
  r.last_success_at = plugin.health.last_success_at;
  r.quarantined_at = plugin.health.quarantined_at;
  r.activation = plugin.activation;
  r.readiness = plugin_readiness(plugin);
  r.has_previous = has_previous;
  r.is_loaded = is_loaded;
  // A version passed for a plugin that is not loaded is dropped, so the JSON then has no
  // "loadedVersion" key.
  if (is_loaded) r.loaded_version = std::move(loaded_version);
  return r;
}

Json to_json_value(const PluginHealthReport& r) {
  Json out = Json::object();
  out["id"] = r.id;
  out["status"] = to_string(r.status);
  out["extension"] = to_json_value(r.extension);
  out["failureCount"] = r.failure_count;
  out["quarantineReason"] = r.quarantine_reason ? Json(to_string(*r.quarantine_reason)) : Json(nullptr);
  out["lastError"] = r.last_error ? Json(*r.last_error) : Json(nullptr);
  out["lastSuccessAt"] = optional_time(r.last_success_at);
  out["quarantinedAt"] = optional_time(r.quarantined_at);
  out["activation"] = to_string(r.activation);
  out["readiness"] = to_string(r.readiness);
  out["hasPrevious"] = r.has_previous;
  out["isLoaded"] = r.is_loaded;
  // Unlike the other optional fields, an absent version omits the key instead of writing null.
  if (r.loaded_version) out["loadedVersion"] = *r.loaded_version;
  return out;
}

std::string build_plugin_health_report(const PluginHealthReport& report) {
  return core::json::write_compact(to_json_value(report));
}

std::string build_plugin_health_reports(const std::vector<PluginHealthReport>& reports) {
  Json list = Json::array();
  for (const auto& r : reports) list.push_back(to_json_value(r));
  return core::json::write_compact(list);
}

}  // namespace zelk::plugin_store
