/*
 * Keeps the persistent plugin registry at <app data>/plugins/registry.json. It loads the registry
 * under a file lock with backup and quarantine fallbacks, answers queries about plugin records,
 * and applies changes. Most mutators change PluginStore::data in memory and then call
 * save_plugin_store, and a failed save does not undo the in-memory change. Journal steps save
 * without sync or backup refresh, and the flushed flag records whether the last save was durable,
 * so the backup is only refreshed from a durable document. Whole-store operations discover dev
 * plugins on disk, promote pending restarts, backfill ABI stamps and keep the update journal
 * bounded.
 */
#include "zelk/plugin_store/plugin_store.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "zelk/core/logging.hpp"
#include "zelk/plugin_packaging/files.hpp"
#include "zelk/plugin_packaging/manifest.hpp"
#include "zelk/plugin_packaging/platform.hpp"
#include "zelk/plugin_api/ids.hpp"
#include "zelk/plugin_store/boot_journal.hpp"
#include "zelk/plugin_store/dependency_order.hpp"
#include "zelk/plugin_store/install_dirs.hpp"

namespace zelk::plugin_store {
namespace fs = std::filesystem;

namespace {

const core::Logger& log() {
  static const core::Logger logger = core::logger(core::target("plugins::plugin_store"));
  return logger;
}

// Builds the load and save settings for registry.json from the store options; the sync flag, clock
// and save-stop hook come from the caller.
core::DocumentOptions document_options(const StoreOptions& options) {
  core::DocumentOptions o;
  o.tmp_suffix = ".tmp";
  o.backup_suffix = ".bak";
  o.corrupt_infix = ".corrupt-";
  o.corrupt_match = "json.corrupt-";
  o.keep_corrupt = 3;
  o.sync = options.sync;
  // A missing document with a readable backup is a crash between moving a
  // refused document aside and the next save: the backup is still the truth.
  o.backup_when_missing = true;
  // The restored document is written by the next save, not by the load.
  o.write_back_restored = false;
  o.quarantine_refused_backup = true;
  o.invalid_utf8 = core::InvalidUtf8::Corrupt;
  // A directory or unreadable file in the document's place must not stop the plugin system,
  // and must not be saved over either: it goes aside as it is and the backup is tried.
  o.unreadable_infix = ".unreadable-";
  o.now = options.now;
  o.stop_at = options.stop_save_at;
  return o;
}

std::string not_found(std::string_view id) { return fmt::format("Plugin '{}' not found", id); }

// Mutable lookup; the pointer stays valid only until the plugin map is changed.
ManagedPlugin* find(PluginStore& store, std::string_view id) {
  const auto it = store.data.plugins.find(std::string(id));
  return it == store.data.plugins.end() ? nullptr : &it->second;
}

// Changes the record of `id` and saves; "not found" without a record.
template <class F>
StoreResult change_existing(PluginStore& store, std::string_view id, F change) {
  ManagedPlugin* p = find(store, id);
  if (p == nullptr) return std::unexpected(not_found(id));
  change(*p);
  return save_plugin_store(store);
}

// Changes the record of `id` and saves; nothing at all without a record.
template <class F>
StoreResult change_if_present(PluginStore& store, std::string_view id, F change) {
  ManagedPlugin* p = find(store, id);
  if (p == nullptr) return {};
  change(*p);
  return save_plugin_store(store);
}

// `path` lies strictly inside `root`, judged by the names alone, and no
// directory between them is a symlink (deleting through one would reach
// outside `root`).
bool lies_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const auto r = fs::absolute(root, ec).lexically_normal();
  if (ec) return false;
  const auto p = fs::absolute(path, ec).lexically_normal();
  if (ec) return false;
  auto ri = r.begin();
  auto pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi) {
    if (ri->empty() && std::next(ri) == r.end()) break;  // trailing separator
    if (pi == p.end() || *ri != *pi) return false;
  }
  fs::path walk = r;
  std::size_t depth = 0;
  for (; pi != p.end(); ++pi) {
    if (pi->empty()) continue;
    if (*pi == "." || *pi == "..") return false;
    ++depth;
    const bool last = std::next(pi) == p.end();
    walk /= *pi;
    if (!last && fs::is_symlink(fs::symlink_status(walk, ec))) return false;
  }
  return depth > 0;
}

// For example {"a","b"} gives ["a", "b"]; the ids are not escaped.
std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += ids[i];
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

namespace {

std::string lock_failure(std::string_view error) { return fmt::format("Failed to lock registry: {}", error); }

}  // namespace

std::expected<SharedPluginStore::Guard, std::string> lock_plugin_store(SharedPluginStore& shared) {
  auto guard = shared.lock();
  if (!guard) return std::unexpected(lock_failure(guard.error()));
  return guard;
}

// An empty optional from try_lock is passed through unchanged; only a lock error is rewritten with
// the registry prefix.
std::optional<std::expected<SharedPluginStore::Guard, std::string>> try_lock_plugin_store(SharedPluginStore& shared) {
  auto guard = shared.try_lock();
  if (guard && !*guard) return std::expected<SharedPluginStore::Guard, std::string>(std::unexpected(lock_failure(guard->error())));
  return guard;
}

// The id is "<unix millis>-<process id>", e.g. "1000-42", so two processes started in the same
// millisecond still differ.
std::string new_boot_id(UtcTime now) { return fmt::format("{}-{}", core::unix_millis(now), ::getpid()); }

PluginStoreData empty_store_data(UtcTime now) {
  PluginStoreData data;
  data.boot_journal.boot_id = new_boot_id(now);
  return data;
}

// Creates the plugins directory, locks registry.json, then loads it through core::load_document.
// The validator here both checks and keeps the parsed data. When no source was accepted, including
// a missing file, the store starts empty with a fresh boot id.
std::expected<PluginStore, std::string> load_plugin_store(const std::expected<fs::path, std::string>& app_data_dir,
                                                          StoreOptions options) {
  if (!app_data_dir) return std::unexpected(fmt::format("Failed to get app data dir: {}", app_data_dir.error()));
  PluginStore store;
  store.plugins_dir = *app_data_dir / "plugins";
  store.registry_path = store.plugins_dir / "registry.json";
  std::error_code ec;
  fs::create_directories(store.plugins_dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create plugins directory: {}", ec.message()));

  // Locked before the first read, so the document is never read half-way through another's save.
  if (auto locked = core::lock_document(store.registry_path)) {
    store.lock = std::move(*locked);
  } else if (locked.error().held_elsewhere) {
    const auto& e = locked.error();
    return std::unexpected(fmt::format("{} is in use by another Zelk process ({})", store.registry_path.string(),
                                       e.holder_pid ? fmt::format("pid {}", *e.holder_pid) : "pid unknown"));
  } else {
    // Only where nothing can be written anyway (a read-only folder, say): saves fail there too.
    log()->warn("Could not lock registry.json ({}): {}; opening it without the lock",
                locked.error().path.string(), locked.error().error);
  }

  // The validator keeps the last document it accepted, so each text is parsed once.
  std::optional<PluginStoreData> accepted;
  // Each source text is passed here; the parse is kept so the accepted text does not need parsing
  // twice.
  const core::DocumentValidator validate = [&](std::string_view text) -> std::expected<void, std::string> {
    auto data = read_store_document(text);
    if (!data) return std::unexpected(std::move(data).error());
    accepted = std::move(*data);
    return {};
  };
  auto loaded = core::load_document(store.registry_path, validate, document_options(options));
  if (!loaded) {
    const auto& e = loaded.error();
    if (e.main_error) log()->error("Failed to parse registry.json: {} — quarantining corrupt file", *e.main_error);
    auto text = fmt::format("Failed to read {}: {}", e.path.filename().string(), e.error);
    log()->warn("{}", text);
    return std::unexpected(std::move(text));
  }
  if (loaded->unreadable_error)
    log()->warn("Failed to read registry.json: {} — {} (kept as {})", *loaded->unreadable_error,
                loaded->source == core::LoadSource::Backup ? "starting from registry.json.bak" : "starting empty",
                loaded->unreadable_moved_as->filename().string());
  if (loaded->main_error)
    log()->error("Failed to parse registry.json: {} — quarantining corrupt file", *loaded->main_error);
  if (loaded->quarantine_error)
    log()->warn("Could not quarantine corrupt registry.json: {}", *loaded->quarantine_error);
  if (loaded->backup_error) log()->warn("registry.json.bak exists but is also unreadable");

  // LoadSource::None or no accepted parse starts an empty registry instead of failing.
  if (loaded->source == core::LoadSource::None || !accepted) {
    store.data = empty_store_data(options.now());
  } else {
    if (loaded->source == core::LoadSource::Backup) log()->warn("Restored plugin registry from registry.json.bak");
    store.data = std::move(*accepted);
  }
  // Options are moved only at the end, because the loader and the empty-data path above still read
  // them.
  store.options = std::move(options);
  return store;
}

// A Durable save syncs and may refresh registry.json.bak first. A JournalStep save skips sync and
// backup and clears flushed.
StoreResult save_plugin_store(PluginStore& store, SaveKind kind) {
  auto text = write_store_document(store.data);
  if (!text) return std::unexpected(fmt::format("Failed to serialize registry: {}", text.error()));
  const bool durable = kind == SaveKind::Durable;
  auto options = document_options(store.options);
  if (!durable) options.sync = false;
  // The backup is refreshed only when the previous save was durable, so an unsynced journal-step
  // document is never copied into registry.json.bak.
  if (!durable || !store.flushed) options.backup_suffix.clear();
  // Even a journal step that fails may have replaced the document.
  if (!durable) store.flushed = false;
  auto saved = core::save_document(store.registry_path, *text, options);
  if (!saved) {
    const auto& e = saved.error();
    switch (e.failure) {
      case core::SaveFailure::CreateTmp:
        return std::unexpected(fmt::format("Failed to create temp registry file: {}", e.error));
      case core::SaveFailure::WriteTmp:
        return std::unexpected(fmt::format("Failed to write temp registry: {}", e.error));
      case core::SaveFailure::SyncTmp:
        return std::unexpected(fmt::format("Failed to fsync temp registry: {}", e.error));
      case core::SaveFailure::Rename:
        return std::unexpected(fmt::format("Failed to rename registry file: {}", e.error));
      case core::SaveFailure::Stopped: return std::unexpected(e.message());
    }
    return std::unexpected(e.message());
  }
  if (saved->backup_error)
    core::log_with(log(), core::LogLevel::warn, "could not refresh registry.json.bak before write",
                   {{"error", *saved->backup_error}});
  // Set only after a durable save succeeds, which lets the next durable save refresh the backup.
  if (durable) store.flushed = true;
  return {};
}

// ----- queries -----

std::string_view to_string(BlockReason reason) { return plugin_api::block_reason_name(reason); }

const ManagedPlugin* get_managed_plugin(const PluginStore& store, std::string_view id) {
  const auto it = store.data.plugins.find(std::string(id));
  return it == store.data.plugins.end() ? nullptr : &it->second;
}

bool is_plugin_enabled_in_store(const PluginStore& store, std::string_view id) {
  const auto* p = get_managed_plugin(store, id);
  // A quarantined plugin counts as not enabled even when its enabled flag is set.
  return p != nullptr && p->enabled && p->health.status != PluginHealthStatus::Quarantined;
}

std::vector<std::string> permissions_beyond_granted(const PluginStore& store, std::string_view id,
                                                    const std::vector<std::string>& requested) {
  const auto* p = get_managed_plugin(store, id);
  if (p == nullptr) return {};
  std::vector<std::string> out;
  for (const auto& perm : requested)
    if (std::find(p->granted_permissions.begin(), p->granted_permissions.end(), perm) == p->granted_permissions.end())
      out.push_back(perm);
  return out;
}

std::optional<UpdateRecord> find_update_record(const PluginStore& store, std::string_view tx_id) {
  const auto& journal = store.data.update_journal;
  // The journal is scanned newest first, and records without an outcome (unfinished) are skipped.
  for (auto it = journal.rbegin(); it != journal.rend(); ++it)
    if (it->tx_id == tx_id && it->outcome) return *it;
  return std::nullopt;
}

std::optional<UpdateRecord> find_latest_finished_update(const PluginStore& store, std::string_view plugin_id) {
  const auto& journal = store.data.update_journal;
  for (auto it = journal.rbegin(); it != journal.rend(); ++it)
    if (it->plugin_id == plugin_id && it->outcome) return *it;
  return std::nullopt;
}

// Only enabled, non-quarantined, Active records are kept, then order_plugins_by_dependencies
// reorders the ids against the store data.
std::vector<std::string> plugins_in_load_order(const PluginStore& store) {
  std::vector<std::string> ids;
  for (const auto& [id, p] : store.data.plugins)
    if (p.enabled && p.health.status != PluginHealthStatus::Quarantined && p.activation == PluginActivation::Active)
      ids.push_back(id);
  order_plugins_by_dependencies(ids, store.data);
  return ids;
}

std::optional<InvocationBlock> plugin_invocation_block(const PluginStore& store, std::string_view id) {
  const auto* p = get_managed_plugin(store, id);
  // An unknown id is not blocked. The checks run in a fixed precedence: quarantined, disabled,
  // pending restart, then load failed.
  if (p == nullptr) return std::nullopt;
  if (p->health.status == PluginHealthStatus::Quarantined)
    return InvocationBlock{BlockReason::Quarantined, fmt::format("Plugin '{}' is quarantined", id)};
  if (!p->enabled) return InvocationBlock{BlockReason::Disabled, fmt::format("Plugin '{}' is disabled", id)};
  if (p->activation == PluginActivation::PendingRestart)
    return InvocationBlock{BlockReason::PendingRestart, fmt::format("Plugin '{}' requires a restart before use", id)};
  if (p->health.status == PluginHealthStatus::LoadFailed) {
    auto message = fmt::format("Plugin '{}' failed to load", id);
    if (p->health.last_error) message += ": " + *p->health.last_error;
    return InvocationBlock{BlockReason::Failed, std::move(message)};
  }
  return std::nullopt;
}

// ----- changes of one record -----

StoreResult enable_plugin_in_store(PluginStore& store, std::string_view id) {
  return change_existing(store, id, [](ManagedPlugin& p) { p.enabled = true; });
}

StoreResult disable_plugin_in_store(PluginStore& store, std::string_view id) {
  return change_existing(store, id, [](ManagedPlugin& p) { p.enabled = false; });
}

StoreResult mark_plugin_pending_restart(PluginStore& store, std::string_view id) {
  return change_existing(store, id, [](ManagedPlugin& p) { p.activation = PluginActivation::PendingRestart; });
}

StoreResult reset_plugin_health_for_activation(PluginStore& store, std::string_view id) {
  return change_existing(store, id, [](ManagedPlugin& p) {
    p.activation = PluginActivation::Active;
    p.health.status = PluginHealthStatus::Healthy;
    p.health.quarantine_reason.reset();
    p.health.failure_count = 0;
    p.health.quarantined_at.reset();
    p.health.last_error.reset();
  });
}

// For a known id this saves twice: once for the health reset and once in enable_plugin_in_store.
// An unknown id reaches enable and gets "not found". Activation is left as it was.
StoreResult clear_plugin_quarantine_in_store(PluginStore& store, std::string_view id) {
  if (auto* p = find(store, id)) {
    p->health.status = PluginHealthStatus::Healthy;
    p->health.quarantine_reason.reset();
    p->health.quarantined_at.reset();
    p->health.last_error.reset();
    p->health.failure_count = 0;
    if (auto saved = save_plugin_store(store); !saved) return saved;
  }
  return enable_plugin_in_store(store, id);
}

StoreResult quarantine_plugin_in_store(PluginStore& store, std::string_view id, QuarantineReason reason,
                                       std::string error) {
  // The time is read once, before the change, and used for the quarantine stamp.
  const auto now = store.options.now();
  return change_if_present(store, id, [&](ManagedPlugin& p) {
    p.health.status = PluginHealthStatus::Quarantined;
    p.health.quarantined_at = now;
    p.health.quarantine_reason = reason;
    p.health.last_error = std::move(error);
    // The failure count saturates at UINT32_MAX instead of wrapping to 0.
    if (p.health.failure_count < UINT32_MAX) ++p.health.failure_count;
  });
}

// This does not touch failure_count; only quarantine increments it.
StoreResult record_plugin_load_failure(PluginStore& store, std::string_view id, std::string error) {
  return change_if_present(store, id, [&](ManagedPlugin& p) {
    p.health.status = PluginHealthStatus::LoadFailed;
    p.health.last_error = std::move(error);
  });
}

namespace {

void mark_load_success(ManagedPlugin& p, UtcTime now) {
  p.health.status = PluginHealthStatus::Healthy;
  p.health.last_success_at = now;
  p.health.last_error.reset();
  p.activation = PluginActivation::Active;
}

}  // namespace

StoreResult record_plugin_load_success(PluginStore& store, std::string_view id) {
  const auto now = store.options.now();
  return change_if_present(store, id, [&](ManagedPlugin& p) { mark_load_success(p, now); });
}

// Marks several plugins loaded with a single save at the end. A post-init journal entry is
// appended for every id, even one without a record, and each entry takes its own reading of the
// clock.
StoreResult record_plugin_load_successes(PluginStore& store, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    const auto now = store.options.now();
    store.data.boot_journal.entries.push_back(PluginJournalEntry{id, std::string(kStepPostInit), now});
    if (auto* p = find(store, id)) mark_load_success(*p, now);
  }
  return save_plugin_store(store);
}

StoreResult set_plugin_extension_health(PluginStore& store, std::string_view id, ExtensionHealth extension) {
  return change_if_present(store, id, [&](ManagedPlugin& p) {
    // Only ExtensionFailed also sets LoadFailed; other extension states leave the plugin's status
    // unchanged.
    if (std::holds_alternative<ExtensionFailed>(extension)) p.health.status = PluginHealthStatus::LoadFailed;
    p.health.extension = std::move(extension);
  });
}

// An unknown id succeeds without saving, and a bundled plugin is refused. Files are deleted only
// when the path exists, is a directory or link, and lies inside plugins_dir. The record is erased
// and saved even when its files are kept.
StoreResult remove_plugin_from_store(PluginStore& store, std::string_view id) {
  const auto it = store.data.plugins.find(std::string(id));
  if (it == store.data.plugins.end()) return {};
  const ManagedPlugin& p = it->second;
  if (p.source == PluginSource::Bundled)
    return std::unexpected(fmt::format("Plugin '{}' is bundled with this build and cannot be uninstalled", id));
  std::error_code ec;
  const auto status = fs::symlink_status(p.paths.active, ec);
  if (!ec && fs::exists(status)) {
    // Only a directory (or a link, which goes alone) is a payload: a record
    // pointing at registry.json or another file of the store keeps it.
    const bool payload = fs::is_directory(status) || fs::is_symlink(status);
    if (payload && lies_inside(store.plugins_dir, p.paths.active)) {
      fs::remove_all(p.paths.active, ec);
      if (ec) return std::unexpected(fmt::format("Failed to remove plugin files: {}", ec.message()));
    } else {
      core::log_with(log(), core::LogLevel::warn,
                     "plugin path is not a directory inside the plugins directory; keeping its files",
                     {{"plugin_id", id}, {"path", p.paths.active.string()}});
    }
  }
  store.data.plugins.erase(it);
  return save_plugin_store(store);
}

// Replaces any existing record. Only the old enabled flag is carried over, so granted permissions
// come from the registration, and health starts fresh. Activation is PendingRestart until a
// restart promotes it.
StoreResult register_plugin_in_store(PluginStore& store, const PluginRegistration& reg) {
  bool enabled = true;
  if (const auto* old = find(store, reg.id)) {
    enabled = old->enabled;
    log()->info("📦 Updating plugin '{}' to v{}", reg.id, reg.version);
  }
  ManagedPlugin p;
  p.id = reg.id;
  p.name = reg.name;
  p.version = reg.version;
  p.platform = reg.platform;
  p.arch = reg.arch;
  p.enabled = enabled;
  p.activation = PluginActivation::PendingRestart;
  p.source = reg.source;
  p.install_date = core::format_rfc3339(store.options.now(), core::UtcSuffix::PlusZero);
  p.paths.active = reg.active;
  // previous is set only when a non-empty .previous payload exists beside the new active one.
  if (has_previous_payload(reg.active)) p.paths.previous = reg.active / kPreviousDir;
  p.health = fresh_health();
  p.marketplace = reg.marketplace;
  p.dependencies = reg.dependencies;
  p.granted_permissions = reg.granted_permissions;
  p.plugin_api_version = reg.plugin_api_version;
  store.data.plugins.insert_or_assign(reg.id, std::move(p));
  auto saved = save_plugin_store(store);
  if (saved) log()->info("📦 Plugin '{}' registered in PluginStore", reg.id);
  return saved;
}

// ----- whole-store changes -----

namespace {

struct DiskIdentity {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::uint32_t> plugin_api_version;
};

// The manifest of a plugin directory, or the directory's own name when it has
// none; an error when a manifest is there but cannot be read.
std::expected<DiskIdentity, std::string> disk_identity(const fs::path& dir, const std::string& dir_name) {
  const auto manifest_path = dir / "manifest.json";
  std::error_code ec;
  if (fs::is_regular_file(fs::status(manifest_path, ec))) {
    std::ifstream in(manifest_path, std::ios::binary);
    if (!in) return std::unexpected(std::error_code(errno, std::system_category()).message());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::error_code(errno, std::system_category()).message());
    // Invalid UTF-8 is refused before parsing, so such a manifest is skipped with a warning.
    if (!plugin_packaging::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
    auto manifest = plugin_packaging::parse_plugin_manifest(text);
    if (!manifest) return std::unexpected(std::move(manifest).error());
    return DiskIdentity{manifest->id, manifest->name, manifest->version, manifest->plugin_api_version};
  }
  auto name = dir_name;
  std::replace(name.begin(), name.end(), '-', ' ');
  return DiskIdentity{dir_name, std::move(name), "dev", std::nullopt};
}

}  // namespace

// Registers each plugins_dir subdirectory that is not hidden and holds a canonical binary. A
// record already pointing at the same path is left alone. New records are Dev and Active at once;
// a replaced record keeps its enabled flag and granted permissions. Each registration is saved on
// its own, so a failed save returns an error with the earlier ones kept.
std::expected<std::vector<std::string>, std::string> sync_plugins_from_disk(PluginStore& store) {
  auto entries = plugin_packaging::list_directory_entries(store.plugins_dir);
  if (!entries) return std::unexpected(std::move(entries).error());
  const auto platform = plugin_packaging::get_platform_info();
  std::vector<std::string> registered;
  for (const auto& entry : *entries) {
    if (entry.type != fs::file_type::directory) continue;
    if (entry.name.starts_with('.')) continue;
    if (!plugin_packaging::find_canonical_plugin_binary(entry.path)) continue;
    auto identity = disk_identity(entry.path, entry.name);
    if (!identity) {
      // One broken manifest must not hide the plugins listed after it.
      core::log_with(log(), core::LogLevel::warn, "skipping plugin directory with an unreadable manifest",
                     {{"path", entry.path.string()}, {"error", identity.error()}});
      continue;
    }
    if (auto valid = plugin_api::validate_plugin_id(identity->id); !valid) {
      core::log_with(log(), core::LogLevel::warn, "skipping plugin directory with an invalid plugin id",
                     {{"path", entry.path.string()}, {"error", valid.error()}});
      continue;
    }
    bool enabled = true;
    std::vector<std::string> granted;
    if (const auto* old = find(store, identity->id)) {
      // Paths are compared after lexical normalisation, so "a/./b" and "a/b" count as the same
      // location.
      if (old->paths.active.lexically_normal() == entry.path.lexically_normal()) continue;
      enabled = old->enabled;
      granted = old->granted_permissions;
      log()->info("📦 Updating discovered plugin '{}' to v{}", identity->id, identity->version);
    }
    ManagedPlugin p;
    p.id = identity->id;
    p.name = identity->name;
    p.version = identity->version;
    p.platform = platform.platform;
    p.arch = platform.arch;
    p.enabled = enabled;
    p.activation = PluginActivation::Active;
    p.source = PluginSource::Dev;
    p.install_date = core::format_rfc3339(store.options.now(), core::UtcSuffix::PlusZero);
    p.paths.active = entry.path;
    if (has_previous_payload(entry.path)) p.paths.previous = entry.path / kPreviousDir;
    p.health = fresh_health();
    p.granted_permissions = std::move(granted);
    p.plugin_api_version = identity->plugin_api_version;
    const auto id = p.id;
    store.data.plugins.insert_or_assign(id, std::move(p));
    if (auto saved = save_plugin_store(store); !saved) return std::unexpected(std::move(saved).error());
    log()->info("📂 Plugin '{}' registered from disk", id);
    registered.push_back(id);
  }
  return registered;
}

// Fills in the ABI version only for records without one, from the stamp in their active directory,
// and saves once if anything changed.
StoreResult backfill_plugin_abi_stamps(PluginStore& store) {
  bool changed = false;
  for (auto& [id, p] : store.data.plugins) {
    if (p.plugin_api_version) continue;
    if (const auto stamp = plugin_packaging::read_plugin_api_version_stamp(p.paths.active)) {
      p.plugin_api_version = *stamp;
      changed = true;
    }
  }
  if (!changed) return {};
  return save_plugin_store(store);
}

// Every PendingRestart record becomes Active; nothing is saved when there are none.
std::expected<std::vector<std::string>, std::string> promote_pending_restart_plugins(PluginStore& store) {
  std::vector<std::string> ids;
  for (auto& [id, p] : store.data.plugins) {
    if (p.activation != PluginActivation::PendingRestart) continue;
    p.activation = PluginActivation::Active;
    ids.push_back(id);
  }
  if (ids.empty()) return ids;
  if (auto saved = save_plugin_store(store); !saved) return std::unexpected(std::move(saved).error());
  log()->info("🔄 Promoted {} pending-restart plugin(s): {}", ids.size(), quoted_list(ids));
  return ids;
}

// Flags staged-for-restart records started strictly before cutoff, so a record started at the
// cutoff itself is left for later.
StoreResult mark_staged_updates_restart_attempted(PluginStore& store, UtcTime cutoff) {
  const auto now = store.options.now();
  bool changed = false;
  for (auto& r : store.data.update_journal) {
    if (r.outcome == UpdateOutcome::StagedForRestart && !r.restart_attempted && r.started_at < cutoff) {
      r.restart_attempted = true;
      r.updated_at = now;
      changed = true;
    }
  }
  if (!changed) return {};
  return save_plugin_store(store);
}

StoreResult upsert_update_record(PluginStore& store, UpdateRecord record) {
  auto& journal = store.data.update_journal;
  const auto same =
      std::find_if(journal.begin(), journal.end(), [&](const UpdateRecord& r) { return r.tx_id == record.tx_id; });
  // A matching tx_id replaces the record in place, so its position and the journal size are
  // unchanged.
  if (same != journal.end()) {
    *same = std::move(record);
  } else {
    journal.push_back(std::move(record));
    // The oldest records are dropped to keep the limit; with size limit+1, exactly the first
    // record is erased.
    if (journal.size() > kUpdateJournalLimit)
      journal.erase(journal.begin(),
                    journal.begin() + static_cast<std::ptrdiff_t>(journal.size() - kUpdateJournalLimit));
  }
  return save_plugin_store(store);
}

// Resets the boot journal in memory only; it reaches disk with the next save.
void start_new_boot_journal(PluginStore& store) {
  store.data.boot_journal = BootJournal{};
  store.data.boot_journal.boot_id = new_boot_id(store.options.now());
}

StoreResult record_boot_journal_step(PluginStore& store, std::string_view plugin_id, std::string_view step) {
  store.data.boot_journal.entries.push_back(
      PluginJournalEntry{std::string(plugin_id), std::string(step), store.options.now()});
  // Saved as a journal step: no sync and no backup refresh, and flushed is cleared.
  return save_plugin_store(store, SaveKind::JournalStep);
}

}  // namespace zelk::plugin_store
