#pragma once
// Recovery of updates a crash left unfinished. A journal record without an
// outcome at start-up belongs to a run the process did not finish: its
// interrupted directory swap is repaired, the install directory and the store
// entry are put back on the version live before the run (or a half-done
// first install is discarded), and the record is closed with an outcome, an
// advice and a text saying what happened.
//
// Called once by the plugin-system start-up, after the store is loaded and
// before any plugin loads, while the start-up owns the store alone (no lock).
// Blocking file work on the calling thread. Logs under
// `Zelk::plugins::update::recover`.

#include <filesystem>
#include <string_view>

#include "zelk/plugin_store/plugin_store.hpp"

namespace zelk::plugin_update {

inline constexpr std::string_view kRecoveredText = "unterminated update recovered at boot";
inline constexpr std::string_view kRecoveredNoPreviousText = "unterminated update recovered at boot (no previous payload)";
inline constexpr std::string_view kDiscardedFirstInstallText =
    "unterminated first install recovered at boot (no previous payload; discarded)";

// Closes every record without an outcome, in stored order; never fails (each
// failure ends up in the record's error or is ignored). A record whose plugin
// id breaks the id rule is closed as failed without touching the disk.
void recover_unterminated_updates(plugin_store::PluginStore& store);

// The store entry of `plugin_id` back on `from_version` (previous path
// cleared, API stamp of the live directory); fills `copy` as reverted/restart,
// or failed/restart with "unterminated update: store rewind failed: {}".
void rewind_store_to_previous(plugin_store::PluginStore& store, std::string_view plugin_id,
                              plugin_store::UpdateRecord& copy, std::string_view from_version);

// Drops the store row and removes `install_dir`, `<id>.next` and `<id>.prev`.
// Only paths directly inside `plugins_dir` are removed, and a link is removed
// as a link, never followed. Failures are logged or ignored. `plugin_id` must
// already pass the id rule.
void discard_partial_first_install(plugin_store::PluginStore& store, const std::filesystem::path& plugins_dir,
                                   std::string_view plugin_id, const std::filesystem::path& install_dir);

}  // namespace zelk::plugin_update
