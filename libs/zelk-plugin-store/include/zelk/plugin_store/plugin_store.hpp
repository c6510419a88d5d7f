#pragma once
// PluginStore: the record of installed plugins, their health, the safe-mode
// flags and the boot and update journals, kept in `plugins/registry.json`.
//
// Ownership and locking. One PluginStore exists per process, and per folder:
// it holds `registry.json.lock` (flock) for its life, so another process on
// the same data refuses to open the store. Start-up owns it
// alone until plugins are loaded; afterwards it is shared state behind one
// `SharedPluginStore` (a PoisonableMutex). Every operation below takes the
// store by reference and must be called with that mutex held by the caller
// (or by the sole owner during start-up); an operation completes, including
// its file writes, before the caller releases the mutex. Callers release the
// store's mutex before taking the plugin registry's lock and never run plugin
// code while holding it. File work is blocking: call from a blocking-pool
// thread or the start-up task, never from a strand that must stay responsive.
//
// Changes end with `save_plugin_store` and return its result; a failed save
// never undoes the change in memory (the next successful save writes it).
//
// Persistence: `.tmp` + fsync + rename with `.bak` refreshed before each write
// (a boot-journal step is renamed into place unflushed, see SaveKind);
// a document that does not read (including bytes that are not UTF-8) is moved
// aside as `registry.json.corrupt-YYYYMMDDHHMMSS` (the three newest kept) and
// the backup is tried; a refused backup is moved aside too. A missing document
// with a readable backup (a crash right after a refused document was moved
// aside) restores the backup. A restored document is written by the next save,
// which then leaves the backup as it is. Something in the document's place that
// cannot be read (a directory, a FIFO, a file without read permission) is moved
// aside untouched as `registry.json.unreadable-YYYYMMDDHHMMSS` (never pruned)
// and the backup is tried, so it is neither saved over nor in the way of saves;
// an unreadable backup is moved aside the same way and the store starts empty.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/core/document.hpp"
#include "zelk/core/poisonable_mutex.hpp"
#include "zelk/plugin_api/errors.hpp"
#include "zelk/plugin_store/store_data.hpp"

namespace zelk::plugin_store {

// Seams for tests; the defaults are the real clock and durable writes.
struct StoreOptions {
  std::function<UtcTime()> now = core::utc_now;
  // Stop a save at a step, as a kill would (tests only).
  std::function<bool(core::SaveStep)> stop_save_at;
  bool sync = true;  // flush files and the directory
};

// Move-only: it holds the lock on its document.
struct PluginStore {
  PluginStoreData data;
  std::filesystem::path registry_path;  // <plugins_dir>/registry.json
  std::filesystem::path plugins_dir;    // <app data>/plugins
  StoreOptions options;
  // `registry.json.lock`, held for the store's life: the document lives in memory and every
  // save writes it whole, so a second process with its own copy would undo this one's changes.
  core::DocumentLock lock;
  // Whether the document on disk was flushed by its save (false after a journal step).
  bool flushed = true;
};

// How much a save must survive.
enum class SaveKind : std::uint8_t {
  // Flushed (file and directory), the backup refreshed first: survives a power cut.
  Durable,
  // Renamed into place unflushed, the backup left alone: survives the process
  // dying, which is what the boot journal watches for; after a power cut the
  // document may be refused and the backup, the last durable save, is read.
  // A durable save that follows leaves the backup as it is too, since the
  // document it would link as the backup may not be on disk.
  JournalStep,
};

// The shared form after start-up ("registryState").
using SharedPluginStore = core::PoisonableMutex<PluginStore>;

// Locks the shared store; a poisoned lock answers "Failed to lock registry: {}".
// Any thread; blocks.
[[nodiscard]] std::expected<SharedPluginStore::Guard, std::string> lock_plugin_store(SharedPluginStore& shared);
// The same without waiting: none while another holder has the store. Never blocks.
[[nodiscard]] std::optional<std::expected<SharedPluginStore::Guard, std::string>> try_lock_plugin_store(
    SharedPluginStore& shared);

// Opens the store of `app_data_dir` (creating `plugins/`) and takes its lock.
// Fails with "Failed to get app data dir: {}" when the directory could not be
// resolved, "Failed to create plugins directory: {}", "Failed to read
// registry.json: {}" when an unreadable document cannot even be moved aside,
// or "{path} is in use by another Zelk process (pid N)" when another store
// holds the lock; a lock file that cannot be made is logged and the store
// opens without it. A refused document never fails the load. Does not save.
// Start-up only.
[[nodiscard]] std::expected<PluginStore, std::string> load_plugin_store(
    const std::expected<std::filesystem::path, std::string>& app_data_dir, StoreOptions options = {});

// Writes the document crash-safely. Errors: "Failed to serialize registry: {}",
// "Failed to create temp registry file: {}", "Failed to write temp registry: {}",
// "Failed to fsync temp registry: {}", "Failed to rename registry file: {}".
[[nodiscard]] std::expected<void, std::string> save_plugin_store(PluginStore& store,
                                                               SaveKind kind = SaveKind::Durable);

// The empty document: no plugins, flags off, a freshly begun boot journal.
[[nodiscard]] PluginStoreData empty_store_data(UtcTime now);

// ----- queries (no change, no save) -----

// Why a plugin may not take commands now: the plugin contract's reason.
using BlockReason = plugin_api::BlockReason;
[[nodiscard]] std::string_view to_string(BlockReason reason);  // "pending-restart", ...

struct InvocationBlock {
  BlockReason reason;
  std::string message;  // "Plugin '{id}' is quarantined", ...
};

// The record, or nullptr; valid while the caller holds the lock and makes no change.
[[nodiscard]] const ManagedPlugin* get_managed_plugin(const PluginStore& store, std::string_view id);
// Has a record, enabled and not quarantined.
[[nodiscard]] bool is_plugin_enabled_in_store(const PluginStore& store, std::string_view id);
// Requested permissions not in the record's grant, in request order; empty without a record.
[[nodiscard]] std::vector<std::string> permissions_beyond_granted(const PluginStore& store, std::string_view id,
                                                                  const std::vector<std::string>& requested);
// The newest finished record of `tx_id`.
[[nodiscard]] std::optional<UpdateRecord> find_update_record(const PluginStore& store, std::string_view tx_id);
// The newest finished record of `plugin_id` (scanning from the newest): what a new failure escalates from.
[[nodiscard]] std::optional<UpdateRecord> find_latest_finished_update(const PluginStore& store,
                                                                     std::string_view plugin_id);
// Enabled, not quarantined, active (a failed last load included), in dependency order.
[[nodiscard]] std::vector<std::string> plugins_in_load_order(const PluginStore& store);
// None when the plugin may take commands (also when it has no record). Asked
// under the store's lock before every invocation; release it before the registry lock.
[[nodiscard]] std::optional<InvocationBlock> plugin_invocation_block(const PluginStore& store, std::string_view id);
// "<unix millis>-<pid>".
[[nodiscard]] std::string new_boot_id(UtcTime now);

// ----- changes of one record -----

// Input of register_plugin_in_store, filled by installation and update.
struct PluginRegistration {
  std::string id;
  std::string name;
  std::string version;
  std::filesystem::path active;
  std::string platform;
  std::string arch;
  std::vector<std::string> dependencies;
  std::vector<std::string> granted_permissions;
  std::optional<MarketplaceRef> marketplace;
  std::optional<std::uint32_t> plugin_api_version;
  PluginSource source = PluginSource::Manual;
};

using StoreResult = std::expected<void, std::string>;

// These fail with "Plugin '{id}' not found" without a record.
[[nodiscard]] StoreResult enable_plugin_in_store(PluginStore& store, std::string_view id);
[[nodiscard]] StoreResult disable_plugin_in_store(PluginStore& store, std::string_view id);
[[nodiscard]] StoreResult mark_plugin_pending_restart(PluginStore& store, std::string_view id);
[[nodiscard]] StoreResult reset_plugin_health_for_activation(PluginStore& store, std::string_view id);
// Clears the quarantine (one save), then enables (a second save).
[[nodiscard]] StoreResult clear_plugin_quarantine_in_store(PluginStore& store, std::string_view id);

// These do nothing and succeed without a record.
[[nodiscard]] StoreResult quarantine_plugin_in_store(PluginStore& store, std::string_view id, QuarantineReason reason,
                                                     std::string error);
[[nodiscard]] StoreResult record_plugin_load_failure(PluginStore& store, std::string_view id, std::string error);
[[nodiscard]] StoreResult record_plugin_load_success(PluginStore& store, std::string_view id);
// For each id in turn: appends its post-init step ("plugin:post_init") to the
// boot journal and records the load success; one save for all.
[[nodiscard]] StoreResult record_plugin_load_successes(PluginStore& store, const std::vector<std::string>& ids);
[[nodiscard]] StoreResult set_plugin_extension_health(PluginStore& store, std::string_view id,
                                                      ExtensionHealth extension);
// Refuses bundled plugins. Deletes the active directory only when it lies
// inside `plugins_dir` (paths compared without following symlinks); otherwise
// only the record goes.
[[nodiscard]] StoreResult remove_plugin_from_store(PluginStore& store, std::string_view id);
// Replaces any record of the id (keeping only `enabled`); pending restart.
[[nodiscard]] StoreResult register_plugin_in_store(PluginStore& store, const PluginRegistration& registration);

// ----- whole-store changes -----

// Registers plugin directories of `plugins_dir` holding the canonical library;
// returns the ids registered by this run. A directory whose manifest cannot be
// read is skipped with a warning.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> sync_plugins_from_disk(PluginStore& store);
// "pending_restart" -> "active"; returns the ids changed (no save when none).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> promote_pending_restart_plugins(PluginStore& store);
// Fills a missing plugin_api_version from the installed manifest's stamp.
[[nodiscard]] StoreResult backfill_plugin_abi_stamps(PluginStore& store);
// Staged-for-restart updates started before `cutoff` get restartAttempted.
[[nodiscard]] StoreResult mark_staged_updates_restart_attempted(PluginStore& store, UtcTime cutoff);
// Replaces the record of the same txId in place, or appends keeping the 32 newest.
[[nodiscard]] StoreResult upsert_update_record(PluginStore& store, UpdateRecord record);
// A fresh boot journal; does not save.
void start_new_boot_journal(PluginStore& store);
// Appends {plugin_id, step, now} to the boot journal and saves it as a journal step.
[[nodiscard]] StoreResult record_boot_journal_step(PluginStore& store, std::string_view plugin_id,
                                                   std::string_view step);

inline constexpr std::size_t kUpdateJournalLimit = 32;

}  // namespace zelk::plugin_store
