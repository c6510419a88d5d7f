/*
 * Installs a plugin payload at root/<id> through a staging directory and the sibling "<id>.next"
 * and "<id>.prev" directories, keeping one earlier payload nested inside the live one for
 * rollback. install_staged_plugin first repairs any half-finished swap. It then copies the
 * extracted package into live/staging, gives the declared library the canonical name, and rejects
 * bundles with a second library. After that it records the package's own entry names, carries user
 * files forward from the old payload, removes leftover "lib" libraries and swaps staging in.
 * rollback_plugin_payload stamps a discard marker into the live payload before moving it aside.
 * That marker lets recover_interrupted_plugin_swap tell a rejected rollback payload from a genuine
 * earlier one. Each rename is followed by a best-effort sync of the parent directory.
 */
#include "zelk/plugin_store/install_dirs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include "zelk/core/json/writer.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_packaging/files.hpp"
#include "zelk/plugin_packaging/manifest.hpp"
#include "zelk/plugin_packaging/platform.hpp"
#include "zelk/plugin_api/ids.hpp"

namespace zelk::plugin_store {
namespace fs = std::filesystem;
using plugin_packaging::sync_path_best_effort;

namespace {

const core::Logger& log() {
  static const core::Logger logger = core::logger(core::target("plugins::packaging"));
  return logger;
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  // symlink_status means a link is never followed, so a dangling link still counts as present; a
  // status error gives a status that exists() reports as false.
  return fs::exists(fs::symlink_status(p, ec));
}

bool is_reserved(std::string_view name) {
  // These bookkeeping names are never listed as package entries, never carried forward and never
  // copied from an old payload.
  return name == kStagingDir || name == kPreviousDir || name == kRollbackDiscard || name == kPackageEntries;
}

// Rename with the system's text as the error.
std::expected<void, std::string> rename_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::string display(const fs::path& p) { return p.string(); }

// A name inside the payload that stays inside it: relative, no root, no "..".
bool is_contained_name(const fs::path& name) {
  // For example "lib/plugin.so" passes, while "../x", "/x" or "a/../../x" fail, because any ".."
  // component is rejected.
  if (name.empty() || name.is_absolute() || name.has_root_name() || name.has_root_directory()) return false;
  return std::none_of(name.begin(), name.end(), [](const fs::path& c) { return c == ".."; });
}

// The `.package-entries` names of a payload; empty when absent or unreadable.
std::vector<std::string> read_package_entries(const fs::path& dir) {
  std::ifstream in(dir / kPackageEntries, std::ios::binary);
  // A missing or unparsable file yields an empty list, so only the fixed names and the manifest's
  // binary then count as package files.
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto list = core::json::read_text<std::vector<std::string>>(text);
  return list ? std::move(*list) : std::vector<std::string>{};
}

// Names of the old payload that belong to its package, never carried forward.
std::set<std::string, std::less<>> package_file_names(const fs::path& live) {
  // These names always count as package-owned, whatever the old payload's manifest or entry list
  // says.
  std::set<std::string, std::less<>> names{"manifest.json", "signature.json", "typescript",
                                           "plugin.dylib",  "plugin.dll",     "plugin.so"};
  // The manifest is read from the old live payload, so the binary it declared is not carried into
  // the new one.
  if (auto binary = plugin_packaging::read_manifest_binary(live); binary && binary->binary) {
    const fs::path declared(binary->binary->name);
    names.insert(binary->binary->name);
    // A library declared in a sub-folder makes that folder a package entry too.
    if (is_contained_name(declared)) names.insert(declared.begin()->string());
  }
  for (auto& n : read_package_entries(live)) names.insert(std::move(n));
  return names;
}

// Writes the new payload's top-level names, sorted, as a JSON array so that the next install knows
// which names came from the package. The caller runs this before carry_forward, so carried user
// files are never recorded as package entries.
std::expected<void, std::string> write_package_entries(const fs::path& staging) {
  auto entries = plugin_packaging::list_directory_entries(staging);
  if (!entries) return std::unexpected(std::move(entries).error());
  std::vector<std::string> names;
  for (const auto& e : *entries)
    if (!is_reserved(e.name)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& n : names) list.push_back(n);
  const auto text = core::json::write_compact(list);
  std::ofstream out(staging / kPackageEntries, std::ios::binary | std::ios::trunc);
  // errno is read after the stream fails, so the message reflects whatever the last system call
  // left there.
  if (!out) return std::unexpected(std::error_code(errno, std::system_category()).message());
  out << text;
  out.flush();
  if (!out) return std::unexpected(std::error_code(errno, std::system_category()).message());
  return {};
}

std::expected<void, std::string> carry_forward(const fs::path& live, const fs::path& staging) {
  std::error_code ec;
  // A missing live directory (first install) or a live path that is a link means there is nothing
  // to carry.
  if (!fs::is_directory(fs::symlink_status(live, ec))) return {};
  const auto package_names = package_file_names(live);
  auto entries = plugin_packaging::list_directory_entries(live);
  if (!entries) return std::unexpected(std::move(entries).error());
  for (const auto& e : *entries) {
    if (is_reserved(e.name) || package_names.contains(e.name)) continue;
    const auto dest = staging / e.name;
    // A name the new package already supplies wins; the old copy is never written over it.
    if (exists_no_follow(dest)) continue;
    std::expected<void, std::string> copied;
    if (e.type == fs::file_type::directory) {
      copied = copy_dir_recursive(e.path, dest);
    } else {
      // dest sits directly under staging, so this only recreates staging itself if it is missing.
      fs::create_directories(dest.parent_path(), ec);
      if (!ec) fs::copy_file(e.path, dest, fs::copy_options::overwrite_existing, ec);
      if (ec) copied = std::unexpected(ec.message());
    }
    if (!copied)
      return std::unexpected(
          fmt::format("Failed to carry forward {} → {}: {}", display(e.path), display(dest), copied.error()));
  }
  return {};
}

// Removes top-level files in staging whose extension is the platform's library extension and whose
// name starts with "lib", except the canonical name. With ext "so", "libold.so" is removed and
// "helper.so" is kept.
std::expected<void, std::string> remove_leftover_libraries(const fs::path& staging, std::string_view ext,
                                                           std::string_view canonical) {
  auto entries = plugin_packaging::list_directory_entries(staging);
  if (!entries) return std::unexpected(std::move(entries).error());
  for (const auto& e : *entries) {
    const fs::path name(e.name);
    // The extension is compared with a leading dot, e.g. ".so".
    if (name.extension().string() != fmt::format(".{}", ext) || e.name == canonical || !e.name.starts_with("lib"))
      continue;
    if (auto removed = remove_path(e.path); !removed)
      return std::unexpected(
          fmt::format("Failed to remove leftover plugin binary {}: {}", display(e.path), removed.error()));
    log()->info("Removed leftover plugin binary {}", display(e.path));
  }
  return {};
}

// Step 5: the declared library takes the canonical name.
std::expected<void, std::string> canonicalise_binary(const fs::path& staging, const std::string& binary_name,
                                                     const fs::path& canonical) {
  const fs::path declared_name(binary_name);
  // A declared name that escapes the payload, or a binary that is missing, is skipped without
  // error; install_staged_plugin then reports the missing canonical binary.
  if (!is_contained_name(declared_name)) return {};
  const auto declared = staging / declared_name;
  if (!exists_no_follow(declared)) return {};
  // The declared file already has the canonical name, so there is nothing to move.
  if (declared.lexically_normal() == canonical.lexically_normal()) return {};
  std::error_code ec;
  if (exists_no_follow(canonical)) {
    if (auto removed = remove_path(canonical); !removed)
      return std::unexpected(fmt::format("Failed to remove existing canonical binary: {}", removed.error()));
  }
  fs::rename(declared, canonical, ec);
  if (!ec) return {};
  const auto rename_error = ec.message();
  // If the rename fails, the file is copied and the source removed; a copy error reports both the
  // copy and the rename messages.
  fs::copy_file(declared, canonical, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(fmt::format("Failed to copy canonical binary: {} ({})", ec.message(), rename_error));
  fs::remove(declared, ec);
  if (ec) return std::unexpected(fmt::format("Failed to remove source binary: {}", ec.message()));
  return {};
}

// Sibling paths of a live install: its parent, "<name>.next" and "<name>.prev".
struct SwapNames {
  fs::path parent;
  fs::path next;
  fs::path prev;
};

std::expected<SwapNames, std::string> swap_names(const fs::path& live) {
  if (!live.has_parent_path())
    return std::unexpected(fmt::format("Install dir has no parent (cannot swap): {}", display(live)));
  // A path with a trailing separator has an empty filename and is refused here.
  if (!live.has_filename()) return std::unexpected(fmt::format("Install dir has no name: {}", display(live)));
  return SwapNames{live.parent_path(), swap_sibling_path(live, SwapSibling::Next),
                   swap_sibling_path(live, SwapSibling::Prev)};
}

bool is_empty_directory(const fs::path& p) {
  std::error_code ec;
  // False for a missing path, a non-directory, a link, or a directory that cannot be read.
  return fs::is_directory(fs::symlink_status(p, ec)) && fs::is_empty(p, ec) && !ec;
}

// Step 11: publish `staging` as `live`, keeping the old payload as `.previous`.
std::expected<void, std::string> swap_in(const fs::path& live, const fs::path& staging) {
  // The order matters. Staging lives inside live, so it must leave live as ".next" before live is
  // moved to ".prev"; ".next" only becomes live once the old payload is out of the way. A crash
  // between any two steps leaves a state that recover_interrupted_plugin_swap can finish or undo.
  auto names = swap_names(live);
  if (!names) return std::unexpected(std::move(names).error());
  const auto& [parent, next, prev] = *names;

  // A stale ".next" from an earlier crash would block the rename below.
  if (exists_no_follow(next) && next != staging) {
    if (auto r = remove_path(next); !r) return r;
  }
  if (staging != next) {
    if (auto r = rename_path(staging, next); !r)
      return std::unexpected(fmt::format("Failed to lift staging to {} : {}", display(next), r.error()));
    sync_path_best_effort(parent);
  }
  if (exists_no_follow(prev)) {
    if (auto r = remove_path(prev); !r) return r;
  }
  if (exists_no_follow(live)) {
    if (is_empty_directory(live)) {
      // Only the staging directory's parent, made by a first install: there
      // is no earlier payload to keep.
      std::error_code ec;
      fs::remove(live, ec);
      if (ec) return std::unexpected(ec.message());
    } else {
      std::error_code ec;
      // A leftover rollback marker would make recovery treat ".prev" as a rejected payload and
      // delete it; the removal error is ignored.
      fs::remove(live / kRollbackDiscard, ec);
      if (auto r = rename_path(live, prev); !r)
        return std::unexpected(
            fmt::format("Failed to archive live install {} → {}: {}", display(live), display(prev), r.error()));
      sync_path_best_effort(parent);
      // Only one earlier generation is kept, so the old payload's own ".previous" is dropped
      // before it is nested.
      if (exists_no_follow(prev / kPreviousDir)) {
        if (auto rm = remove_path(prev / kPreviousDir); !rm) return rm;
      }
    }
  }
  if (auto r = rename_path(next, live); !r)
    return std::unexpected(
        fmt::format("Failed to publish new install {} → {}: {}", display(next), display(live), r.error()));
  sync_path_best_effort(parent);
  if (exists_no_follow(prev)) {
    const auto nested = live / kPreviousDir;
    if (exists_no_follow(nested)) {
      if (auto rm = remove_path(nested); !rm) return rm;
    }
    // The old payload ends up at live/.previous, which has_previous_payload and rollback read.
    if (auto r = rename_path(prev, nested); !r)
      return std::unexpected(fmt::format("Failed to nest previous payload at {}: {}", display(nested), r.error()));
    sync_path_best_effort(parent);
  }
  // A staging directory inside the published payload is removed, and any failure is ignored.
  if (exists_no_follow(live / kStagingDir)) (void)remove_path(live / kStagingDir);
  return {};
}

}  // namespace

// For example ".../plugins/foo" gives ".../plugins/foo.next" or ".../plugins/foo.prev".
fs::path swap_sibling_path(const fs::path& live, SwapSibling which) {
  auto name = live.filename().string();
  name += which == SwapSibling::Next ? ".next" : ".prev";
  return live.parent_path() / name;
}

// True only when live/.previous is a real directory (not a link) with at least one entry; an empty
// folder does not count.
bool has_previous_payload(const fs::path& live) {
  const auto previous = live / kPreviousDir;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(previous, ec))) return false;
  fs::directory_iterator it(previous, ec);
  return !ec && it != fs::directory_iterator();
}

std::expected<void, std::string> remove_path(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(ec.message());
  // The status is taken without following links, so a link to a directory is removed alone and its
  // target is left intact.
  if (fs::is_directory(status)) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(ec.message());
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const auto dest = to / it->path().filename();
    // Directories are detected without following links, so a linked directory is never recursed
    // into; files are overwritten at the destination.
    if (fs::is_directory(it->symlink_status(ec))) {
      if (auto r = copy_dir_recursive(it->path(), dest); !r) return r;
    } else {
      fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(ec.message());
    }
  }
  // Catches an error from the last increment, which can end the loop before the check at its top.
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<fs::path, std::string> install_staged_plugin(const plugin_packaging::ExtractedPackage& package,
                                                           const fs::path& root) {
  const auto& manifest = package.manifest;
  // The id is validated before it is joined to root, so it cannot form a path outside root.
  if (auto valid = plugin_api::validate_plugin_id(manifest.id); !valid) return std::unexpected(valid.error());
  (void)recover_interrupted_plugin_swap(root, manifest.id);

  const auto live = root / manifest.id;
  const auto staging = live / kStagingDir;
  std::error_code ec;
  // Staging left by an interrupted install is wiped so no stale files mix with the new package.
  if (exists_no_follow(staging)) {
    if (auto r = remove_path(staging); !r)
      return std::unexpected(fmt::format("Failed to clean staging directory: {}", r.error()));
  }
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create staging directory: {}", ec.message()));
  if (auto r = copy_dir_recursive(package.extract_dir, staging); !r)
    return std::unexpected(fmt::format("Failed to copy plugin files to staging: {}", r.error()));

  // Falls back to "so" when the platform has no known library extension.
  const auto ext =
      std::string(plugin_packaging::library_extension_for_platform(plugin_packaging::get_platform_info().platform).value_or("so"));
  const auto canonical_name = plugin_packaging::canonical_plugin_library_name();
  const auto canonical = staging / canonical_name;
  if (auto r = canonicalise_binary(staging, manifest.binary.name, canonical); !r) return std::unexpected(r.error());

  // Only top-level names are counted. A listing failure skips the check, but the canonical-binary
  // test below still applies.
  if (auto entries = plugin_packaging::list_directory_entries(staging)) {
    const auto libraries = std::count_if(entries->begin(), entries->end(), [&](const plugin_packaging::DirectoryEntry& e) {
      return fs::path(e.name).extension().string() == "." + ext;
    });
    if (libraries > 1)
      return std::unexpected(
          fmt::format("Multiple {} libraries in plugin bundle — expected single canonical {}", ext, canonical_name));
  }
  if (!exists_no_follow(canonical))
    return std::unexpected(fmt::format("Canonical binary {} not found after install", canonical_name));
  if (auto r = write_package_entries(staging); !r) return std::unexpected(r.error());
  // Runs after the entry list is written, so user files carried from the old payload are not
  // recorded as package entries.
  if (auto r = carry_forward(live, staging); !r) return std::unexpected(r.error());
  if (auto r = remove_leftover_libraries(staging, ext, canonical_name); !r) return std::unexpected(r.error());
  if (auto r = swap_in(live, staging); !r) return std::unexpected(r.error());

  log()->info("✅ Installed plugin '{}' v{} to: {}", manifest.id, manifest.version, display(live));
  return live;
}

// Restores live/.previous as the live payload. The current payload is marked with the discard file
// before it is moved to ".prev", so a crash after that move is recovered by restoring the nested
// payload rather than the rejected one. An in-progress staging directory is carried over, and the
// archived tree is deleted last.
std::expected<void, std::string> rollback_plugin_payload(const fs::path& live) {
  if (!has_previous_payload(live)) return std::unexpected("No previous version available to roll back to");
  auto names = swap_names(live);
  if (!names) return std::unexpected(std::move(names).error());
  const auto& [parent, next, prev] = *names;

  // A stale ".prev" would block the rename of live.
  if (exists_no_follow(prev)) {
    if (auto r = remove_path(prev); !r) return r;
  }
  const auto marker = live / kRollbackDiscard;
  {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    if (!out)
      return std::unexpected(fmt::format("Failed to stamp rollback discard mark at {}: {}", display(marker),
                                         std::error_code(errno, std::system_category()).message()));
  }
  sync_path_best_effort(marker);
  sync_path_best_effort(live);

  if (auto r = rename_path(live, prev); !r) {
    std::error_code ec;
    // On failure the marker is removed so the still-live payload is not left stamped as rejected.
    fs::remove(marker, ec);
    return std::unexpected(
        fmt::format("Failed to archive live install {} → {}: {}", display(live), display(prev), r.error()));
  }
  sync_path_best_effort(parent);
  // If this fails, live is missing and ".prev" carries the marker, which recovery resolves by
  // restoring ".prev/.previous".
  if (auto r = rename_path(prev / kPreviousDir, live); !r)
    return std::unexpected(fmt::format("Failed to restore previous payload {} → {}: {}", display(prev / kPreviousDir),
                                       display(live), r.error()));
  sync_path_best_effort(parent);
  // The restored payload keeps no earlier generation of its own.
  if (exists_no_follow(live / kPreviousDir)) {
    if (auto r = remove_path(live / kPreviousDir); !r) return r;
  }
  if (exists_no_follow(prev / kStagingDir)) {
    if (auto r = rename_path(prev / kStagingDir, live / kStagingDir); !r)
      core::log_with(log(), core::LogLevel::warn,
                     "failed to preserve in-progress staging after rollback; restore already landed",
                     {{"error", r.error()}});
  }
  // Failures after the restore only log warnings, because the restored payload is already live.
  if (auto r = remove_path(prev); !r)
    core::log_with(log(), core::LogLevel::warn, "failed to unlink archived rollback tree; restore already landed",
                   {{"error", r.error()}});
  sync_path_best_effort(parent);
  log()->info("↩️ Rolled back plugin at {}", display(live));
  return {};
}

// Repairs a swap or rollback that stopped part-way. Without live: ".next" is published if present.
// Otherwise an unmarked ".prev" is put back, or for a marked one its nested ".previous" is
// restored and the rest deleted. With live: a leftover ".prev" is deleted if marked, nested as
// .previous if none exists, or deleted otherwise. A leftover ".next" beside live is deleted.
std::expected<void, std::string> recover_interrupted_plugin_swap(const fs::path& root, std::string_view id) {
  if (auto valid = plugin_api::validate_plugin_id(id); !valid) return std::unexpected(valid.error());
  const auto live = root / std::string(id);
  const auto next = swap_sibling_path(live, SwapSibling::Next);
  const auto prev = swap_sibling_path(live, SwapSibling::Prev);

  if (!exists_no_follow(live)) {
    if (exists_no_follow(next)) {
      if (auto r = rename_path(next, live); !r)
        return std::unexpected(fmt::format("Failed to finish crashed swap {}.next → {}: {}", id, id, r.error()));
    } else if (exists_no_follow(prev) && !exists_no_follow(prev / kRollbackDiscard)) {
      if (auto r = rename_path(prev, live); !r)
        return std::unexpected(fmt::format("Failed to restore {}.prev after crashed swap: {}", id, r.error()));
    } else if (exists_no_follow(prev)) {
      // An interrupted rollback: the marked payload is the rejected one.
      if (exists_no_follow(prev / kPreviousDir)) {
        if (auto r = rename_path(prev / kPreviousDir, live); !r)
          return std::unexpected(
              fmt::format("Failed to restore previous payload from discarded {}.prev: {}", id, r.error()));
      }
      (void)remove_path(prev);
    }
  }
  if (exists_no_follow(live) && exists_no_follow(prev)) {
    if (exists_no_follow(prev / kRollbackDiscard)) {
      core::log_with(log(), core::LogLevel::warn,
                     fmt::format("discarding leftover {}.prev marked as a rejected rollback payload", id),
                     {{"plugin_id", id}});
      if (auto r = remove_path(prev); !r) return r;
    } else if (!exists_no_follow(live / kPreviousDir)) {
      if (auto r = rename_path(prev, live / kPreviousDir); !r)
        return std::unexpected(fmt::format("Failed to nest leftover {}.prev into .previous: {}", id, r.error()));
    } else {
      if (auto r = remove_path(prev); !r) return r;
    }
  }
  if (exists_no_follow(next) && exists_no_follow(live)) {
    core::log_with(log(), core::LogLevel::warn,
                   fmt::format("discarding leftover {}.next after live install was published", id),
                   {{"plugin_id", id}});
    if (auto r = remove_path(next); !r) return r;
  }
  return {};
}

}  // namespace zelk::plugin_store
