/*
 * Judges at start-up whether the previous run finished, and tracks the current run.
 * `reconcile_previous_boot` blames the plugin that `boot_journal_suspect` finds, or with no
 * suspect only enters safe mode, then starts a fresh journal. The other functions move that
 * journal forward, and each ends in a save of the store the caller holds.
 */
#include "zelk/plugin_store/boot_journal.hpp"

#include <filesystem>
#include <system_error>

#include "zelk/core/logging.hpp"

namespace zelk::plugin_store {
namespace {

const core::Logger& log() {
  static const core::Logger logger = core::logger(core::target("plugins::boot_journal"));
  return logger;
}

constexpr std::string_view kStepPrefix = "plugin:";
constexpr std::string_view kLoadedSuffix = ":loaded";

}  // namespace

std::optional<std::string> boot_journal_suspect(const BootJournal& journal) {
  for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
    const std::string_view step = it->step;
    // Only `plugin:` steps count, and the newest one decides. Example: scanning newest first, {b,
    // "plugin:post_init"} names b, while a newest step ending in ":loaded" means there is no
    // suspect.
    if (!step.starts_with(kStepPrefix)) continue;
    if (step.ends_with(kLoadedSuffix)) return std::nullopt;
    return it->plugin_id;
  }
  return std::nullopt;
}

std::string_view host_phase_display_name(HostPhase phase) {
  switch (phase) {
    case HostPhase::HostSetup: return "HostSetup";
    case HostPhase::LoadingPlugins: return "LoadingPlugins";
    case HostPhase::PostInit: return "PostInit";
    case HostPhase::WebviewReady: return "WebviewReady";
    case HostPhase::Complete: return "Complete";
  }
  // Reached only by a value outside the enumeration.
  return "HostSetup";
}

StoreResult reconcile_previous_boot(PluginStore& store, bool cli_safe_mode) {
  if (cli_safe_mode) {
    // The user asked for safe mode: an unfinished journal is not held against anyone.
    start_new_boot_journal(store);
    // Nothing is saved here; the fresh journal reaches disk with the next save.
    return {};
  }
  const auto& journal = store.data.boot_journal;
  if (journal.status == BootStatus::Complete) return {};
  // Without a document or its backup no start before this one got as far as its first save
  // (which comes before any plugin code): the fresh journal of an empty store blames nobody.
  std::error_code ec;
  auto backup = store.registry_path;
  backup += ".bak";
  // `exists` with an error code answers false on failure, so a path that cannot be checked counts
  // as absent.
  if (!std::filesystem::exists(store.registry_path, ec) && !std::filesystem::exists(backup, ec)) return {};

  if (auto suspect = boot_journal_suspect(journal)) {
    log()->warn("⚠️ Previous boot incomplete at plugin '{}' — quarantining", *suspect);
    if (auto quarantined = quarantine_plugin_in_store(store, *suspect, QuarantineReason::BootCrash,
                                                      std::string(kBootCrashError));
        !quarantined)
      return quarantined;
    store.data.boot_journal.boot_id = new_boot_id(store.options.now());
  } else {
    log()->warn("⚠️ Previous boot incomplete (host_phase={}, no single suspect) — entering safe mode",
                host_phase_display_name(journal.host_phase));
  }
  store.data.safe_mode_active = true;
  store.data.safe_mode_from_boot_crash = true;
  // The flags and the quarantine are saved before the journal is reset. A failed save returns
  // early, so the unfinished journal stays in memory and on disk.
  if (auto saved = save_plugin_store(store); !saved) return saved;
  start_new_boot_journal(store);
  return save_plugin_store(store);
}

StoreResult begin_boot_journal(PluginStore& store) {
  if (auto promoted = promote_pending_restart_plugins(store); !promoted)
    return std::unexpected(std::move(promoted).error());
  start_new_boot_journal(store);
  return save_plugin_store(store);
}

StoreResult set_boot_host_phase(PluginStore& store, HostPhase phase) {
  store.data.boot_journal.host_phase = phase;
  // A journal-step save: it survives the process dying, but not necessarily a power cut.
  return save_plugin_store(store, SaveKind::JournalStep);
}

StoreResult complete_boot_journal(PluginStore& store) {
  store.data.boot_journal.status = BootStatus::Complete;
  store.data.boot_journal.host_phase = HostPhase::Complete;
  return save_plugin_store(store);
}

}  // namespace zelk::plugin_store
