#pragma once
// The boot journal: how far the latest start got, so the next one can tell
// that it died while loading plugins.
//
// Every plugin loading step is recorded (record_boot_journal_step, in
// plugin_store.hpp) and saved before the plugin code it announces runs. A
// start that finishes marks its journal complete; a journal still in
// progress at the next start blames the plugin of the newest "plugin:" step
// unless that step ends in ":loaded", quarantines it and stores safe mode.
//
// These are store operations: the caller owns the store (start-up and the
// loader it drives, before the store becomes shared state) and no lock is
// taken here. File writes block.

#include <optional>
#include <string>
#include <string_view>

#include "zelk/plugin_store/plugin_store.hpp"

namespace zelk::plugin_store {

// The steps the loader writes.
inline constexpr std::string_view kStepInit = "plugin:init";
inline constexpr std::string_view kStepLoaded = "plugin:loaded";
inline constexpr std::string_view kStepAbiMismatch = "plugin:abi_mismatch";
inline constexpr std::string_view kStepDlopen = "plugin:dlopen";
inline constexpr std::string_view kStepPostInit = "plugin:post_init";
inline constexpr std::string_view kStepPostInitFailed = "plugin:post_init_failed";

inline constexpr std::string_view kBootCrashError = "Previous boot did not complete loading this plugin";

// The plugin an unfinished journal blames: the newest entry whose step begins
// with "plugin:", unless that step ends with ":loaded". Pure.
[[nodiscard]] std::optional<std::string> boot_journal_suspect(const BootJournal& journal);

// "HostSetup", "LoadingPlugins", ... as the reconciliation warning names a phase.
[[nodiscard]] std::string_view host_phase_display_name(HostPhase phase);

// Examines the previous start's journal. With `cli_safe_mode` the journal is
// replaced unsaved and nothing else happens. A complete journal changes
// nothing, nor does a store with neither `registry.json` nor its backup on
// disk (the empty store of a first start). An unfinished one quarantines the suspect (if any, and if stored)
// with reason boot_crash, sets both stored safe-mode flags and saves a fresh
// journal. Errors are those of the quarantine or of a save.
[[nodiscard]] StoreResult reconcile_previous_boot(PluginStore& store, bool cli_safe_mode);

// Promotes pending-restart plugins (an error there leaves the journal as it
// was), then opens this start's journal (new id, in_progress, host_setup, no
// entries) and saves.
[[nodiscard]] StoreResult begin_boot_journal(PluginStore& store);

// Moves the journal's phase forward and saves it as a journal step.
[[nodiscard]] StoreResult set_boot_host_phase(PluginStore& store, HostPhase phase);

// Status and phase "complete", saved: this start finished loading.
[[nodiscard]] StoreResult complete_boot_journal(PluginStore& store);

}  // namespace zelk::plugin_store
