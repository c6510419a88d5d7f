/*
 * Converts the plugin store's records to and from JSON and computes a few values from stored
 * plugins, namely readiness and the installed-plugin summary. Enum values map to fixed strings
 * through tables indexed by enum value, and the same tables drive both to_string and the enum
 * readers, so one table governs writing and reading. Records are read through declarative reader
 * specs, built once each, and written as hand-built JSON objects whose keys must match those
 * specs. Writing the store walks every plugin and turns paths into UTF-8 text, and one non-UTF-8
 * path fails the whole write. The store document uses snake_case keys, while update records and
 * installed-plugin summaries use camelCase.
 */
#include "zelk/plugin_store/store_data.hpp"

#include <array>
#include <utility>

#include "zelk/core/debug_list.hpp"
#include "zelk/core/json/reader.hpp"
#include "zelk/core/json/writer.hpp"

namespace zelk::plugin_store {
namespace json = core::json;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Each enumeration's strings in declaration order; the enum's value is the index.
constexpr std::array<std::string_view, 2> kActivation{"active", "pending_restart"};
// Because stored text maps back to an index, reordering or inserting entries in any table makes
// files already on disk read back as different values.
constexpr std::array<std::string_view, 4> kSource{"marketplace", "manual", "dev", "bundled"};
constexpr std::array<std::string_view, 3> kHealthStatus{"healthy", "load_failed", "quarantined"};
constexpr std::array<std::string_view, 4> kQuarantineReason{"boot_crash", "runtime_panic", "timeout", "load_failed"};
constexpr std::array<std::string_view, 2> kBootStatus{"in_progress", "complete"};
constexpr std::array<std::string_view, 5> kHostPhase{"host_setup", "loading_plugins", "post_init", "webview_ready",
                                                     "complete"};
constexpr std::array<std::string_view, 6> kUpdatePhase{"started",   "quiesced", "promoted",
                                                       "activated", "surfaced", "committed"};
constexpr std::array<std::string_view, 4> kUpdateOutcome{"applied", "reverted", "staged_for_restart", "failed"};
constexpr std::array<std::string_view, 3> kUpdateRecovery{"retry", "restart", "reinstall"};
// No reader is built from this table; it is used only by to_string for output.
constexpr std::array<std::string_view, 5> kReadiness{"disabled", "quarantined", "failed", "pending_restart", "ready"};

template <class E, std::size_t N>
std::string_view name_of(E v, const std::array<std::string_view, N>& names) {
  // Casting to size_t turns any out-of-range value, including a negative one, into an index of N
  // or more, so it yields "?" instead of reading past the array.
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view("?");
}

template <class E, std::size_t N>
json::Reader<E> enum_reader(std::string type_name, const std::array<std::string_view, N>& names) {
  json::EnumSpec<E> spec(std::move(type_name));
  // Registers each table entry as a unit case, so the string at index i reads as enum value i; for
  // example, "pending_restart" reads as PluginActivation value 1.
  for (std::size_t i = 0; i < N; ++i) spec.unit(std::string(names[i]), static_cast<E>(i));
  return spec.build();
}

json::Reader<fs::path> path_reader() {
  // Built once on the first call and copied on each return; any JSON string is accepted as a path,
  // with no further checks.
  static const auto r = json::mapped<fs::path>(
      json::string_reader(),
      [](std::string&& s) -> std::expected<fs::path, std::string> { return fs::path(std::move(s)); });
  return r;
}

json::Reader<UtcTime> time_reader() {
  // Timestamps are stored as RFC 3339 text, matching the core::format_rfc3339 output of time_value
  // on the write side.
  static const auto r = json::string_parsed<UtcTime>("an RFC 3339 date-time",
                                                     [](std::string_view text) { return core::parse_rfc3339(text); });
  return r;
}

bool valid_utf8(std::string_view s) {
  // Walks one encoded character at a time; a length of zero from core::utf8_sequence_length marks
  // an invalid sequence and ends the scan. An empty string counts as valid.
  for (std::size_t i = 0; i < s.size();) {
    const auto len = core::utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Paths are written as text; a path that is not Unicode cannot be.
struct PathError {};

// Throws instead of returning an error so that plugin_value can remain a plain Json builder;
// write_store_document catches PathError and turns it into an error result.
Json path_value(const fs::path& p) {
  if (!valid_utf8(p.native())) throw PathError{};
  return Json(p.native());
}

Json time_value(const UtcTime& t) { return Json(core::format_rfc3339(t)); }

template <class T, class F>
Json optional_value(const std::optional<T>& v, F make) {
  // An absent value writes an explicit JSON null rather than leaving the key out.
  return v ? make(*v) : Json(nullptr);
}

Json strings_value(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// The key names here must match the ManagedPlugin, PluginPaths and PluginHealth reader specs
// below, or the written document will not read back.
Json plugin_value(const ManagedPlugin& p) {
  Json paths = Json::object();
  paths["active"] = path_value(p.paths.active);
  // previous and staging are left out when unset, unlike last_error and the health timestamps,
  // which are written as null.
  if (p.paths.previous) paths["previous"] = path_value(*p.paths.previous);
  if (p.paths.staging) paths["staging"] = path_value(*p.paths.staging);

  const auto& h = p.health;
  Json health = Json::object();
  health["status"] = to_string(h.status);
  health["extension"] = to_json_value(h.extension);
  health["failure_count"] = h.failure_count;
  // quarantine_reason is left out when absent, while the three fields after it always appear,
  // possibly as null.
  if (h.quarantine_reason) health["quarantine_reason"] = to_string(*h.quarantine_reason);
  health["last_error"] = optional_value(h.last_error, [](const std::string& s) { return Json(s); });
  health["last_success_at"] = optional_value(h.last_success_at, time_value);
  health["quarantined_at"] = optional_value(h.quarantined_at, time_value);

  Json out = Json::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["version"] = p.version;
  out["platform"] = p.platform;
  out["arch"] = p.arch;
  out["enabled"] = p.enabled;
  out["activation"] = to_string(p.activation);
  out["source"] = to_string(p.source);
  out["install_date"] = p.install_date;
  out["paths"] = std::move(paths);
  out["health"] = std::move(health);
  if (p.marketplace)
    out["marketplace"] = Json{{"version_id", p.marketplace->version_id}, {"slug", p.marketplace->slug}};
  out["dependencies"] = strings_value(p.dependencies);
  out["granted_permissions"] = strings_value(p.granted_permissions);
  if (p.plugin_api_version) out["plugin_api_version"] = *p.plugin_api_version;
  return out;
}

Json boot_journal_value(const BootJournal& j) {
  Json entries = Json::array();
  for (const auto& e : j.entries)
    entries.push_back(Json{{"plugin_id", e.plugin_id}, {"step", e.step}, {"at", time_value(e.at)}});
  Json out = Json::object();
  out["boot_id"] = j.boot_id;
  out["status"] = to_string(j.status);
  out["host_phase"] = to_string(j.host_phase);
  out["entries"] = std::move(entries);
  return out;
}

}  // namespace

std::string_view to_string(PluginActivation v) { return name_of(v, kActivation); }
std::string_view to_string(PluginSource v) { return name_of(v, kSource); }
std::string_view to_string(PluginHealthStatus v) { return name_of(v, kHealthStatus); }
std::string_view to_string(QuarantineReason v) { return name_of(v, kQuarantineReason); }
std::string_view to_string(BootStatus v) { return name_of(v, kBootStatus); }
std::string_view to_string(HostPhase v) { return name_of(v, kHostPhase); }
std::string_view to_string(UpdatePhase v) { return name_of(v, kUpdatePhase); }
std::string_view to_string(UpdateOutcome v) { return name_of(v, kUpdateOutcome); }
std::string_view to_string(UpdateRecovery v) { return name_of(v, kUpdateRecovery); }
std::string_view to_string(PluginReadiness v) { return name_of(v, kReadiness); }

// ----- readers (found by reader_of through argument-dependent lookup) -----

json::Reader<PluginActivation> zelk_json_reader(std::type_identity<PluginActivation>) {
  // Each reader is built once in a function-local static, which the language initializes
  // thread-safely on first use, and a copy is returned on every call.
  static const auto r = enum_reader<PluginActivation>("PluginActivation", kActivation);
  return r;
}
json::Reader<PluginSource> zelk_json_reader(std::type_identity<PluginSource>) {
  static const auto r = enum_reader<PluginSource>("PluginSource", kSource);
  return r;
}
json::Reader<PluginHealthStatus> zelk_json_reader(std::type_identity<PluginHealthStatus>) {
  static const auto r = enum_reader<PluginHealthStatus>("PluginHealthStatus", kHealthStatus);
  return r;
}
json::Reader<QuarantineReason> zelk_json_reader(std::type_identity<QuarantineReason>) {
  static const auto r = enum_reader<QuarantineReason>("QuarantineReason", kQuarantineReason);
  return r;
}
json::Reader<BootStatus> zelk_json_reader(std::type_identity<BootStatus>) {
  static const auto r = enum_reader<BootStatus>("BootStatus", kBootStatus);
  return r;
}
json::Reader<HostPhase> zelk_json_reader(std::type_identity<HostPhase>) {
  static const auto r = enum_reader<HostPhase>("HostPhase", kHostPhase);
  return r;
}
json::Reader<UpdatePhase> zelk_json_reader(std::type_identity<UpdatePhase>) {
  static const auto r = enum_reader<UpdatePhase>("UpdatePhase", kUpdatePhase);
  return r;
}
json::Reader<UpdateOutcome> zelk_json_reader(std::type_identity<UpdateOutcome>) {
  static const auto r = enum_reader<UpdateOutcome>("UpdateOutcome", kUpdateOutcome);
  return r;
}
json::Reader<UpdateRecovery> zelk_json_reader(std::type_identity<UpdateRecovery>) {
  static const auto r = enum_reader<UpdateRecovery>("UpdateRecovery", kUpdateRecovery);
  return r;
}

json::Reader<ExtensionFailed> zelk_json_reader(std::type_identity<ExtensionFailed>) {
  static const auto r =
      json::RecordSpec<ExtensionFailed>("ExtensionFailed").field("message", &ExtensionFailed::message).build();
  return r;
}
json::Reader<ExtensionHealth> zelk_json_reader(std::type_identity<ExtensionHealth>) {
  // The "state" key selects the alternative: "not_bundled" and "loaded" need no other fields,
  // while "failed" is read as an ExtensionFailed record with its "message", matching the output of
  // to_json_value(ExtensionHealth).
  static const auto r = json::TaggedSpec<ExtensionHealth>("ExtensionHealth", "state")
                            .unit("not_bundled", ExtensionHealth{ExtensionNotBundled{}})
                            .unit("loaded", ExtensionHealth{ExtensionLoaded{}})
                            .variant<ExtensionFailed>("failed")
                            .build();
  return r;
}

json::Reader<PluginPaths> zelk_json_reader(std::type_identity<PluginPaths>) {
  // Only "active" is required; "previous" and "staging" may be missing, matching plugin_value,
  // which leaves them out when unset.
  static const auto r = json::RecordSpec<PluginPaths>("PluginPaths")
                            .field("active", &PluginPaths::active, path_reader())
                            .field("previous", &PluginPaths::previous, json::optional_of(path_reader()))
                            .optional()
                            .field("staging", &PluginPaths::staging, json::optional_of(path_reader()))
                            .optional()
                            .build();
  return r;
}

json::Reader<MarketplaceRef> zelk_json_reader(std::type_identity<MarketplaceRef>) {
  static const auto r = json::RecordSpec<MarketplaceRef>("MarketplaceRef")
                            .field("version_id", &MarketplaceRef::version_id)
                            .field("slug", &MarketplaceRef::slug)
                            .build();
  return r;
}

json::Reader<PluginHealth> zelk_json_reader(std::type_identity<PluginHealth>) {
  // A health record without "extension" or "failure_count" reads with defaults, and failure_count
  // is also accepted under the key "consecutive_boot_failures".
  static const auto r = json::RecordSpec<PluginHealth>("PluginHealth")
                            .field("status", &PluginHealth::status)
                            .field("extension", &PluginHealth::extension)
                            .defaulted()
                            .field("failure_count", &PluginHealth::failure_count)
                            .defaulted()
                            .alias("consecutive_boot_failures")
                            .field("quarantine_reason", &PluginHealth::quarantine_reason)
                            .optional()
                            .field("last_error", &PluginHealth::last_error)
                            .optional()
                            .field("last_success_at", &PluginHealth::last_success_at, json::optional_of(time_reader()))
                            .optional()
                            .field("quarantined_at", &PluginHealth::quarantined_at, json::optional_of(time_reader()))
                            .optional()
                            .build();
  return r;
}

json::Reader<ManagedPlugin> zelk_json_reader(std::type_identity<ManagedPlugin>) {
  // Every field through "health" is required, and a missing one fails the read of the whole store
  // document; dependencies and granted_permissions fall back to defaults when absent.
  static const auto r = json::RecordSpec<ManagedPlugin>("ManagedPlugin")
                            .field("id", &ManagedPlugin::id)
                            .field("name", &ManagedPlugin::name)
                            .field("version", &ManagedPlugin::version)
                            .field("platform", &ManagedPlugin::platform)
                            .field("arch", &ManagedPlugin::arch)
                            .field("enabled", &ManagedPlugin::enabled)
                            .field("activation", &ManagedPlugin::activation)
                            .field("source", &ManagedPlugin::source)
                            .field("install_date", &ManagedPlugin::install_date)
                            .field("paths", &ManagedPlugin::paths)
                            .field("health", &ManagedPlugin::health)
                            .field("marketplace", &ManagedPlugin::marketplace)
                            .optional()
                            .field("dependencies", &ManagedPlugin::dependencies)
                            .defaulted()
                            .field("granted_permissions", &ManagedPlugin::granted_permissions)
                            .defaulted()
                            .field("plugin_api_version", &ManagedPlugin::plugin_api_version)
                            .optional()
                            .build();
  return r;
}

json::Reader<PluginJournalEntry> zelk_json_reader(std::type_identity<PluginJournalEntry>) {
  static const auto r = json::RecordSpec<PluginJournalEntry>("PluginJournalEntry")
                            .field("plugin_id", &PluginJournalEntry::plugin_id)
                            .field("step", &PluginJournalEntry::step)
                            .field("at", &PluginJournalEntry::at, time_reader())
                            .build();
  return r;
}

json::Reader<BootJournal> zelk_json_reader(std::type_identity<BootJournal>) {
  // A journal without "entries" reads with the default list; boot_id, status and host_phase are
  // required.
  static const auto r = json::RecordSpec<BootJournal>("BootJournal")
                            .field("boot_id", &BootJournal::boot_id)
                            .field("status", &BootJournal::status)
                            .field("host_phase", &BootJournal::host_phase)
                            .field("entries", &BootJournal::entries)
                            .defaulted()
                            .build();
  return r;
}

json::Reader<UpdateRecord> zelk_json_reader(std::type_identity<UpdateRecord>) {
  // Update records use camelCase keys, unlike the snake_case plugin records;
  // to_json_value(UpdateRecord) writes the same names, leaving the optional ones out when empty.
  static const auto r = json::RecordSpec<UpdateRecord>("UpdateRecord")
                            .field("txId", &UpdateRecord::tx_id)
                            .field("pluginId", &UpdateRecord::plugin_id)
                            .field("fromVersion", &UpdateRecord::from_version)
                            .optional()
                            .field("toVersion", &UpdateRecord::to_version)
                            .field("phase", &UpdateRecord::phase)
                            .field("outcome", &UpdateRecord::outcome)
                            .optional()
                            .field("recovery", &UpdateRecord::recovery)
                            .optional()
                            .field("restartAttempted", &UpdateRecord::restart_attempted)
                            .defaulted()
                            .field("error", &UpdateRecord::error)
                            .optional()
                            .field("startedAt", &UpdateRecord::started_at, time_reader())
                            .field("updatedAt", &UpdateRecord::updated_at, time_reader())
                            .build();
  return r;
}

json::Reader<PluginStoreData> zelk_json_reader(std::type_identity<PluginStoreData>) {
  // safe_mode_active, boot_journal and plugins are required, so a store missing any of them fails
  // to read instead of falling back to defaults.
  static const auto r = json::RecordSpec<PluginStoreData>("PluginStoreData")
                            .field("safe_mode_active", &PluginStoreData::safe_mode_active)
                            .field("safe_mode_from_boot_crash", &PluginStoreData::safe_mode_from_boot_crash)
                            .defaulted()
                            .field("boot_journal", &PluginStoreData::boot_journal)
                            .field("plugins", &PluginStoreData::plugins)
                            .field("update_journal", &PluginStoreData::update_journal)
                            .defaulted()
                            .build();
  return r;
}

// ----- derived values -----

PluginReadiness plugin_readiness(const ManagedPlugin& plugin) {
  // The checks run in priority order: quarantine outranks disabled, which outranks pending
  // restart, which outranks a load failure. Example: a disabled plugin whose status is LoadFailed
  // reports Disabled, and a quarantined disabled plugin reports Quarantined.
  if (plugin.health.status == PluginHealthStatus::Quarantined) return PluginReadiness::Quarantined;
  if (!plugin.enabled) return PluginReadiness::Disabled;
  if (plugin.activation == PluginActivation::PendingRestart) return PluginReadiness::PendingRestart;
  if (plugin.health.status == PluginHealthStatus::LoadFailed) return PluginReadiness::Failed;
  return PluginReadiness::Ready;
}

// Copies display fields from the stored plugin and adds loaded_version, which the caller supplies
// and which is not part of the stored record; readiness is computed here, not stored.
InstalledPluginInfo installed_plugin_info(const ManagedPlugin& plugin, std::optional<std::string> loaded_version) {
  InstalledPluginInfo info;
  info.id = plugin.id;
  info.name = plugin.name;
  info.version = plugin.version;
  info.enabled = plugin.enabled;
  info.install_date = plugin.install_date;
  info.plugin_path = plugin.paths.active;
  info.platform = plugin.platform;
  info.arch = plugin.arch;
  info.health_status = plugin.health.status;
  info.activation = plugin.activation;
  info.readiness = plugin_readiness(plugin);
  info.plugin_api_version = plugin.plugin_api_version;
  info.loaded_version = std::move(loaded_version);
  info.source = plugin.source;
  return info;
}

PluginHealth fresh_health() { return PluginHealth{}; }

// ----- writing -----

Json to_json_value(const ExtensionHealth& extension) {
  // Any alternative other than loaded or failed is written as not_bundled.
  if (std::holds_alternative<ExtensionLoaded>(extension)) return Json{{"state", "loaded"}};
  if (const auto* failed = std::get_if<ExtensionFailed>(&extension))
    return Json{{"state", "failed"}, {"message", failed->message}};
  return Json{{"state", "not_bundled"}};
}

Json to_json_value(const UpdateRecord& r) {
  Json out = Json::object();
  out["txId"] = r.tx_id;
  out["pluginId"] = r.plugin_id;
  if (r.from_version) out["fromVersion"] = *r.from_version;
  out["toVersion"] = r.to_version;
  out["phase"] = to_string(r.phase);
  if (r.outcome) out["outcome"] = to_string(*r.outcome);
  if (r.recovery) out["recovery"] = to_string(*r.recovery);
  out["restartAttempted"] = r.restart_attempted;
  if (r.error) out["error"] = *r.error;
  out["startedAt"] = time_value(r.started_at);
  out["updatedAt"] = time_value(r.updated_at);
  return out;
}

std::expected<Json, std::string> to_json_value(const InstalledPluginInfo& info) {
  // The path is checked before any output is built, and the error text is the same as the one
  // write_store_document uses for a bad path.
  if (!valid_utf8(info.plugin_path.native())) return std::unexpected("path contains invalid UTF-8 characters");
  Json out = Json::object();
  out["id"] = info.id;
  out["name"] = info.name;
  out["version"] = info.version;
  out["enabled"] = info.enabled;
  out["installDate"] = info.install_date;
  out["pluginPath"] = info.plugin_path.native();
  out["platform"] = info.platform;
  out["arch"] = info.arch;
  out["healthStatus"] = to_string(info.health_status);
  out["activation"] = to_string(info.activation);
  out["readiness"] = to_string(info.readiness);
  if (info.plugin_api_version) out["pluginApiVersion"] = *info.plugin_api_version;
  if (info.loaded_version) out["loadedVersion"] = *info.loaded_version;
  out["source"] = to_string(info.source);
  return out;
}

// Produces compact text, unlike write_store_document, which pretty-prints.
std::string write_update_journal(const std::vector<UpdateRecord>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(to_json_value(r));
  return json::write_compact(out);
}

// The first summary whose path is not valid UTF-8 stops the loop, and its error is returned in
// place of a partial array.
std::expected<std::string, std::string> write_installed_plugins(const std::vector<InstalledPluginInfo>& infos) {
  Json out = Json::array();
  for (const auto& info : infos) {
    auto value = to_json_value(info);
    if (!value) return std::unexpected(std::move(value).error());
    out.push_back(std::move(*value));
  }
  return json::write_compact(out);
}

std::expected<std::string, std::string> write_store_document(const PluginStoreData& data) {
  Json plugins = Json::object();
  try {
    // Each entry is keyed by its map key rather than by ManagedPlugin::id, which is also written
    // inside the entry.
    for (const auto& [id, plugin] : data.plugins) plugins[id] = plugin_value(plugin);
  } catch (const PathError&) {
    return std::unexpected("path contains invalid UTF-8 characters");
  }
  Json updates = Json::array();
  for (const auto& r : data.update_journal) updates.push_back(to_json_value(r));

  Json doc = Json::object();
  doc["safe_mode_active"] = data.safe_mode_active;
  // Always written, even though the reader falls back to a default when the key is absent.
  doc["safe_mode_from_boot_crash"] = data.safe_mode_from_boot_crash;
  doc["boot_journal"] = boot_journal_value(data.boot_journal);
  doc["plugins"] = std::move(plugins);
  doc["update_journal"] = std::move(updates);
  return json::write_pretty(doc);
}

std::expected<PluginStoreData, std::string> read_store_document(std::string_view text) {
  return json::read_text<PluginStoreData>(text);
}

}  // namespace zelk::plugin_store
