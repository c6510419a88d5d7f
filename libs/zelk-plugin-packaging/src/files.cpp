/*
 * File-system helpers for installing plugins: listing a directory without following links,
 * flushing a path to disk when possible, and deciding whether an installed plugin's ".prev" copy
 * may go, which compares the live manifest's version with the wanted one, leading 'v' marks
 * ignored, and then deletes that copy.
 */
#include "zelk/plugin_packaging/files.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "zelk/plugin_packaging/manifest.hpp"

namespace zelk::plugin_packaging {

namespace fs = std::filesystem;

std::expected<std::vector<DirectoryEntry>, std::string> list_directory_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<DirectoryEntry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    std::error_code type_ec;
    // symlink_status types a link as a link; a failed lookup still lists the entry, as unknown,
    // rather than failing the listing.
    const fs::file_type type = it->symlink_status(type_ec).type();
    entries.push_back({it->path().filename().string(), it->path(), type_ec ? fs::file_type::unknown : type});
  }
  if (ec) return std::unexpected(ec.message());
  return entries;
}

void sync_path_best_effort(const fs::path& path) noexcept {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Best effort: an unopenable path or a failed fsync is ignored.
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

namespace {
std::string_view strip_v(std::string_view s) {
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  return s;
}
}  // namespace

bool versions_match_ignoring_v_prefix(std::string_view a, std::string_view b) noexcept {
  return strip_v(a) == strip_v(b);
}

std::expected<bool, std::string> previous_payload_matches_version(const fs::path& plugins_root,
                                                                  std::string_view plugin_id,
                                                                  std::string_view version) {
  const fs::path live = plugins_root / std::string(plugin_id);
  const fs::path sibling = plugins_root / (std::string(plugin_id) + ".prev");
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(live, ec)) || !fs::exists(fs::symlink_status(sibling, ec))) return false;
  const auto stamp = read_manifest_stamp(live);
  // The sibling is deleted only when the live copy already has the wanted version; true then means
  // the sibling is gone.
  if (!stamp || !versions_match_ignoring_v_prefix(stamp->version, version)) return false;
  fs::remove_all(sibling, ec);
  if (ec) return std::unexpected(ec.message());
  return true;
}

}  // namespace zelk::plugin_packaging
