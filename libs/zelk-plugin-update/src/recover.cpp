/*
 * Closes update journal rows that a run left without an outcome, and brings disk and store back
 * into agreement. recover_unterminated_updates copies every open row and hands each one to
 * reconcile. reconcile validates the plugin id, lets the store settle any interrupted directory
 * swap, reads the live manifest stamp, and then picks an ending from the recorded phase and that
 * stamp. Later phases may roll the payload back through rewind_store_to_previous, or wipe a
 * half-made first install through discard_partial_first_install. Each path ends in close_record
 * and a single upsert of the row.
 */
#include "zelk/plugin_update/recover.hpp"

#include <fmt/format.h>

#include "zelk/core/logging.hpp"
#include "zelk/plugin_api/ids.hpp"
#include "zelk/plugin_packaging/files.hpp"
#include "zelk/plugin_packaging/manifest.hpp"
#include "zelk/plugin_store/install_dirs.hpp"

namespace zelk::plugin_update {
namespace {

namespace fs = std::filesystem;
namespace ps = plugin_store;
namespace pp = plugin_packaging;

// A function-local static, so the logger is built once on first use and then shared by every call
// in this file.
const core::Logger& recover_log() {
  static const core::Logger log = core::logger(core::target("plugins::update::recover"));
  return log;
}

// Setting outcome is what marks a row finished. recover_unterminated_updates only picks rows whose
// outcome is empty, so a row closed here is skipped on the next pass.
void close_record(ps::UpdateRecord& copy, ps::UpdateOutcome outcome, ps::UpdateRecovery recovery, std::string error) {
  copy.outcome = outcome;
  copy.recovery = recovery;
  copy.error = std::move(error);
}

// lexically_normal keeps a trailing separator, which leaves an empty filename. Dropping it makes
// "plugins/p/" compare as "plugins/p" when parent paths are checked.
fs::path normal_dir(const fs::path& path) {
  auto normal = path.lexically_normal();
  if (normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

// `path` names an entry of `root` itself: no climbing out, no deeper folder.
bool directly_inside(const fs::path& root, const fs::path& path) {
  const auto entry = normal_dir(path);
  const auto name = entry.filename();
  // The check is lexical only and resolves no symlink. root/p/../../elsewhere normalizes to a
  // sibling of root, whose parent is not root, so it is refused. root itself fails too, because
  // its parent differs from root.
  return !name.empty() && name != "." && name != ".." && entry.parent_path() == normal_dir(root);
}

// Every removal made during recovery goes through here, so nothing outside the plugins directory,
// and nothing nested deeper inside it, is deleted.
void remove_inside(const fs::path& root, const fs::path& path) {
  if (!directly_inside(root, path)) {
    core::log_with(recover_log(), core::LogLevel::warn, "refusing to remove a path outside the plugins directory",
                   {{"path", path.string()}});
    return;
  }
  (void)ps::remove_path(path);  // a missing directory is fine
}

// The row is taken by value and edited as a working copy. The store's journal changes only at the
// single upsert at the end, or the early upsert for a bad id.
void reconcile(ps::PluginStore& store, const fs::path& plugins_dir, ps::UpdateRecord copy) {
  const std::string& id = copy.plugin_id;
  core::log_with(recover_log(), core::LogLevel::warn, "reconciling unterminated plugin update",
                 {{"plugin_id", id}, {"tx_id", copy.tx_id}, {"phase", ps::to_string(copy.phase)}});
  // options.now is an injectable clock; when it is absent, the wall clock stamps the closing time.
  copy.updated_at = store.options.now ? store.options.now() : core::utc_now();

  // The id names directories below; one that breaks the rule never reaches the disk.
  if (auto valid = plugin_api::validate_plugin_id(id); !valid) {
    // A bad id is closed as Failed with Retry, and no rollback or removal is attempted.
    close_record(copy, ps::UpdateOutcome::Failed, ps::UpdateRecovery::Retry,
                 fmt::format("unterminated update: {}", valid.error()));
    (void)ps::upsert_update_record(store, std::move(copy));
    return;
  }

  // Both calls run before the stamp is read below, so the stamp reflects the layout after any
  // interrupted swap has been settled. Their results are ignored, and recovery goes on either way.
  if (copy.from_version) (void)pp::previous_payload_matches_version(plugins_dir, id, *copy.from_version);
  (void)ps::recover_interrupted_plugin_swap(plugins_dir, id);

  fs::path install_dir = plugins_dir / id;
  // A store row's recorded active path takes precedence over the default plugins_dir/id.
  if (const auto* known = ps::get_managed_plugin(store, id)) install_dir = known->paths.active;
  const auto stamp = pp::read_manifest_stamp(install_dir);
  // Only this local phase is widened; the row keeps its recorded phase. When to_version equals
  // from_version, the stamp cannot tell which payload is live, so the run stays Quiesced.
  auto phase = copy.phase;
  // The swap can land before the "promoted" row does: the new payload is then live and is undone like a
  // promoted run's, instead of being left on disk under a store entry (or a disk sync) that disagrees.
  if (phase == ps::UpdatePhase::Quiesced && stamp && pp::versions_match_ignoring_v_prefix(stamp->version, copy.to_version) &&
      !(copy.from_version && pp::versions_match_ignoring_v_prefix(stamp->version, *copy.from_version)))
    phase = ps::UpdatePhase::Promoted;

  switch (phase) {
    // These phases are closed as Failed with Retry, and the disk is left as found.
    case ps::UpdatePhase::Started:
    case ps::UpdatePhase::Quiesced:
    case ps::UpdatePhase::Committed:
      close_record(copy, ps::UpdateOutcome::Failed, ps::UpdateRecovery::Retry, std::string(kRecoveredText));
      break;
    case ps::UpdatePhase::Promoted:
    case ps::UpdatePhase::Activated:
    case ps::UpdatePhase::Surfaced: {
      // Disk already holds from_version (a "v" prefix is ignored), so only the store row needs
      // rewinding and no payload is moved.
      if (stamp && copy.from_version && pp::versions_match_ignoring_v_prefix(stamp->version, *copy.from_version)) {
        rewind_store_to_previous(store, id, copy, *copy.from_version);
      } else if (ps::has_previous_payload(install_dir)) {
        // A failed rollback is closed as Failed with Restart, carrying the rollback's error.
        if (auto rolled = ps::rollback_plugin_payload(install_dir); !rolled) {
          close_record(copy, ps::UpdateOutcome::Failed, ps::UpdateRecovery::Restart,
                       fmt::format("unterminated update: rollback failed: {}", rolled.error()));
        } else if (!copy.from_version) {
          // Without from_version there is no version to write back, so the store row is left as is
          // and only the payload is reverted.
          close_record(copy, ps::UpdateOutcome::Reverted, ps::UpdateRecovery::Restart, std::string(kRecoveredText));
        } else {
          rewind_store_to_previous(store, id, copy, *copy.from_version);
        }
      } else if (!copy.from_version) {
        // No previous payload and no from_version marks a first install. Its store row and
        // directories are dropped, and a fresh attempt is advised.
        discard_partial_first_install(store, plugins_dir, id, install_dir);
        close_record(copy, ps::UpdateOutcome::Failed, ps::UpdateRecovery::Retry,
                     std::string(kDiscardedFirstInstallText));
      } else {
        // There is no previous payload to restore, and the stamp does not match from_version, so
        // disk and store stay as found.
        close_record(copy, ps::UpdateOutcome::Failed, ps::UpdateRecovery::Restart,
                     std::string(kRecoveredNoPreviousText));
      }
      break;
    }
  }
  (void)ps::upsert_update_record(store, std::move(copy));  // unsaved: reconciled again next start
}

}  // namespace

// Open rows are copied out first because reconcile writes back into update_journal through
// upsert_update_record, which this loop would otherwise still be walking.
void recover_unterminated_updates(ps::PluginStore& store) {
  const fs::path plugins_dir = store.plugins_dir;
  std::vector<ps::UpdateRecord> open;
  for (const auto& record : store.data.update_journal)
    if (!record.outcome) open.push_back(record);
  for (auto& record : open) reconcile(store, plugins_dir, std::move(record));
}

// Points the store row back at from_version. It re-reads the plugin API version from the active
// directory's stamp, clears the previous-payload path, and saves the store. A missing row or a
// failed save closes the record as Failed with Restart and a "store rewind failed" error;
// otherwise the record closes as Reverted.
void rewind_store_to_previous(ps::PluginStore& store, std::string_view plugin_id, ps::UpdateRecord& copy,
                              std::string_view from_version) {
  std::string error;
  if (auto found = store.data.plugins.find(std::string(plugin_id)); found == store.data.plugins.end()) {
    error = fmt::format("Plugin '{}' not found", plugin_id);
  } else {
    auto& plugin = found->second;
    const auto api = pp::read_plugin_api_version_stamp(plugin.paths.active);
    plugin.paths.previous.reset();
    plugin.version = std::string(from_version);
    plugin.plugin_api_version = api;
    if (auto saved = ps::save_plugin_store(store); !saved) error = saved.error();
  }
  if (error.empty()) {
    close_record(copy, ps::UpdateOutcome::Reverted, ps::UpdateRecovery::Restart, std::string(kRecoveredText));
    return;
  }
  core::log_with(recover_log(), core::LogLevel::warn, "disk is on from_version but store rewind failed",
                 {{"plugin_id", plugin_id}, {"error", error}});
  close_record(copy, ps::UpdateOutcome::Failed, ps::UpdateRecovery::Restart,
               fmt::format("unterminated update: store rewind failed: {}", error));
}

// Drops the store row first, logging but not stopping on failure. It then removes the install
// directory and the id.next and id.prev siblings, each through remove_inside, so an install
// directory recorded outside plugins_dir is left alone.
void discard_partial_first_install(ps::PluginStore& store, const fs::path& plugins_dir, std::string_view plugin_id,
                                   const fs::path& install_dir) {
  if (auto removed = ps::remove_plugin_from_store(store, plugin_id); !removed) {
    core::log_with(recover_log(), core::LogLevel::warn, "failed to drop store row for partial first install",
                   {{"plugin_id", plugin_id}, {"error", removed.error()}});
  }
  const std::string id(plugin_id);
  remove_inside(plugins_dir, install_dir);
  remove_inside(plugins_dir, plugins_dir / (id + ".next"));
  remove_inside(plugins_dir, plugins_dir / (id + ".prev"));
}

}  // namespace zelk::plugin_update
