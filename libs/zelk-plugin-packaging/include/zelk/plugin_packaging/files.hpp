#pragma once
// Small file operations shared by install-directory staging, swapping and the
// update recovery. Blocking file-system work on the calling thread; any
// thread, no locks.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::plugin_packaging {

struct DirectoryEntry {
  std::string name;             // file name only
  std::filesystem::path path;   // dir / name
  std::filesystem::file_type type;  // of the entry itself (a link is a symlink)
};

// The entries of `dir` in the order the file system lists them ("." and ".."
// left out), or the system error's text.
[[nodiscard]] std::expected<std::vector<DirectoryEntry>, std::string> list_directory_entries(
    const std::filesystem::path& dir);

// fsync of `path` (a file or a directory); every failure is ignored.
void sync_path_best_effort(const std::filesystem::path& path) noexcept;

// Both texts with every leading 'v'/'V' stripped, compared byte for byte.
[[nodiscard]] bool versions_match_ignoring_v_prefix(std::string_view a, std::string_view b) noexcept;

// Removes the leftover swap sibling `root`/"{id}.prev" when the live
// directory `root`/{id} exists and its stamp's version matches `version`
// (ignoring "v" prefixes); true when it was removed. False when either is
// missing, there is no stamp or the versions differ. Error: the removal's
// system error text. `plugin_id` must already be validated by the caller.
[[nodiscard]] std::expected<bool, std::string> previous_payload_matches_version(
    const std::filesystem::path& plugins_root, std::string_view plugin_id, std::string_view version);

}  // namespace zelk::plugin_packaging
