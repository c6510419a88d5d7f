#pragma once
// The plugin store document `registry.json`: its records, their enumerations
// and the exact text written and accepted.
//
// Written pretty (two-space indentation), members in declaration order,
// snake_case except `UpdateRecord` (camelCase). Read strictly with the
// core JSON kit: unknown members skipped, a repeated member refused, optional
// members defaulted. Date-times are kept as UTC instants and written as RFC
// 3339 ending in Z; `install_date` is plain text ending in +00:00.
//
// Everything here is a value type or a pure function; any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/core/datetime.hpp"

namespace zelk::plugin_store {

using core::UtcTime;

enum class PluginActivation { Active, PendingRestart };
enum class PluginSource { Marketplace, Manual, Dev, Bundled };
enum class PluginHealthStatus { Healthy, LoadFailed, Quarantined };
enum class QuarantineReason { BootCrash, RuntimePanic, Timeout, LoadFailed };
enum class BootStatus { InProgress, Complete };
enum class HostPhase { HostSetup, LoadingPlugins, PostInit, WebviewReady, Complete };
enum class UpdatePhase { Started, Quiesced, Promoted, Activated, Surfaced, Committed };
enum class UpdateOutcome { Applied, Reverted, StagedForRestart, Failed };
enum class UpdateRecovery { Retry, Restart, Reinstall };
enum class PluginReadiness { Disabled, Quarantined, Failed, PendingRestart, Ready };

// The stored strings ("pending_restart", "runtime_panic", ...).
[[nodiscard]] std::string_view to_string(PluginActivation v);
[[nodiscard]] std::string_view to_string(PluginSource v);
[[nodiscard]] std::string_view to_string(PluginHealthStatus v);
[[nodiscard]] std::string_view to_string(QuarantineReason v);
[[nodiscard]] std::string_view to_string(BootStatus v);
[[nodiscard]] std::string_view to_string(HostPhase v);
[[nodiscard]] std::string_view to_string(UpdatePhase v);
[[nodiscard]] std::string_view to_string(UpdateOutcome v);
[[nodiscard]] std::string_view to_string(UpdateRecovery v);
[[nodiscard]] std::string_view to_string(PluginReadiness v);

// The web UI extension's state, tagged by `state`.
struct ExtensionNotBundled {
  friend bool operator==(const ExtensionNotBundled&, const ExtensionNotBundled&) = default;
};
struct ExtensionLoaded {
  friend bool operator==(const ExtensionLoaded&, const ExtensionLoaded&) = default;
};
struct ExtensionFailed {
  std::string message;
  friend bool operator==(const ExtensionFailed&, const ExtensionFailed&) = default;
};
using ExtensionHealth = std::variant<ExtensionNotBundled, ExtensionLoaded, ExtensionFailed>;

struct PluginPaths {
  std::filesystem::path active;
  std::optional<std::filesystem::path> previous;  // left out when none
  std::optional<std::filesystem::path> staging;   // left out when none
  friend bool operator==(const PluginPaths&, const PluginPaths&) = default;
};

struct MarketplaceRef {
  std::string version_id;
  std::string slug;
  friend bool operator==(const MarketplaceRef&, const MarketplaceRef&) = default;
};

struct PluginHealth {
  PluginHealthStatus status = PluginHealthStatus::Healthy;
  ExtensionHealth extension = ExtensionNotBundled{};
  std::uint32_t failure_count = 0;                    // also read as `consecutive_boot_failures`
  std::optional<QuarantineReason> quarantine_reason;  // left out when none
  std::optional<std::string> last_error;              // null when none
  std::optional<UtcTime> last_success_at;             // null when none
  std::optional<UtcTime> quarantined_at;              // null when none
  friend bool operator==(const PluginHealth&, const PluginHealth&) = default;
};

struct ManagedPlugin {
  std::string id;
  std::string name;
  std::string version;
  std::string platform;
  std::string arch;
  bool enabled = true;
  PluginActivation activation = PluginActivation::Active;
  PluginSource source = PluginSource::Manual;
  std::string install_date;  // text, never parsed
  PluginPaths paths;
  PluginHealth health;
  std::optional<MarketplaceRef> marketplace;  // left out when none
  std::vector<std::string> dependencies;
  std::vector<std::string> granted_permissions;
  std::optional<std::uint32_t> plugin_api_version;  // left out when none
  friend bool operator==(const ManagedPlugin&, const ManagedPlugin&) = default;
};

struct PluginJournalEntry {
  std::string plugin_id;
  std::string step;
  UtcTime at;
  friend bool operator==(const PluginJournalEntry&, const PluginJournalEntry&) = default;
};

struct BootJournal {
  std::string boot_id;
  BootStatus status = BootStatus::InProgress;
  HostPhase host_phase = HostPhase::HostSetup;
  std::vector<PluginJournalEntry> entries;
  friend bool operator==(const BootJournal&, const BootJournal&) = default;
};

// One plugin update transaction; camelCase on disk and to the interface.
struct UpdateRecord {
  std::string tx_id;
  std::string plugin_id;
  std::optional<std::string> from_version;
  std::string to_version;
  UpdatePhase phase = UpdatePhase::Started;
  std::optional<UpdateOutcome> outcome;  // none while unfinished
  std::optional<UpdateRecovery> recovery;
  bool restart_attempted = false;
  std::optional<std::string> error;
  UtcTime started_at;
  UtcTime updated_at;
  friend bool operator==(const UpdateRecord&, const UpdateRecord&) = default;
};

struct PluginStoreData {
  bool safe_mode_active = false;
  bool safe_mode_from_boot_crash = false;
  BootJournal boot_journal;
  std::map<std::string, ManagedPlugin> plugins;  // keyed by plugin id
  std::vector<UpdateRecord> update_journal;      // oldest first, at most 32
  friend bool operator==(const PluginStoreData&, const PluginStoreData&) = default;
};

// The interface's view of one installed plugin (compact camelCase).
struct InstalledPluginInfo {
  std::string id;
  std::string name;
  std::string version;
  bool enabled = false;
  std::string install_date;
  std::filesystem::path plugin_path;
  std::string platform;
  std::string arch;
  PluginHealthStatus health_status = PluginHealthStatus::Healthy;
  PluginActivation activation = PluginActivation::Active;
  PluginReadiness readiness = PluginReadiness::Ready;
  std::optional<std::uint32_t> plugin_api_version;
  std::optional<std::string> loaded_version;  // from the registry; none when not loaded
  PluginSource source = PluginSource::Manual;
};

// First match wins: quarantined, disabled, pending restart, load failed, ready.
[[nodiscard]] PluginReadiness plugin_readiness(const ManagedPlugin& plugin);

[[nodiscard]] InstalledPluginInfo installed_plugin_info(const ManagedPlugin& plugin,
                                                        std::optional<std::string> loaded_version);

// A fresh health: healthy, no extension, no counts, no times.
[[nodiscard]] PluginHealth fresh_health();

// The whole document as pretty text. Fails only on a path that is not UTF-8:
// "path contains invalid UTF-8 characters".
[[nodiscard]] std::expected<std::string, std::string> write_store_document(const PluginStoreData& data);

// Reads the document strictly; the error names the member or string at fault
// with its line and column. No partial result.
[[nodiscard]] std::expected<PluginStoreData, std::string> read_store_document(std::string_view text);

// Values as they leave the store (same members, order and omissions).
[[nodiscard]] nlohmann::ordered_json to_json_value(const ExtensionHealth& extension);
[[nodiscard]] nlohmann::ordered_json to_json_value(const UpdateRecord& record);
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> to_json_value(const InstalledPluginInfo& info);

// Compact lists for `list_plugin_update_journal` and `list_installed_plugins`.
[[nodiscard]] std::string write_update_journal(const std::vector<UpdateRecord>& records);
[[nodiscard]] std::expected<std::string, std::string> write_installed_plugins(
    const std::vector<InstalledPluginInfo>& infos);

}  // namespace zelk::plugin_store
