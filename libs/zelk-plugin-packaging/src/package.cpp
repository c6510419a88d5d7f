/*
 * Unpacks a plugin package into its directory below the private directory and checks what came
 * out, and separately reads the two documents straight from a package. extract_plugin_package
 * clears the directory, opens the ZIP and drives unpack_entries, which walks headers in archive
 * order, renames each entry through sanitize_entry_name and hands file data to write_entry; one
 * Tally counts entries and written bytes against the ExtractionLimits across the walk. Only a
 * failure marked over_limit makes the caller delete the directory.
 */
#include "zelk/plugin_packaging/package.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "file_text.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/core/try.hpp"
#include "zelk/os/platform.hpp"
#include "zelk/plugin_api/ids.hpp"
#include "zelk/plugin_packaging/platform.hpp"
#include "zip_archive.hpp"

namespace zelk::plugin_packaging {

namespace fs = std::filesystem;

namespace {

const core::Logger& log() {
  static const core::Logger logger = core::logger(core::target("plugins::packaging"));
  return logger;
}

// True only for exactly two characters, an ASCII letter then ':', such as "C:" or "z:"; "C:x" and
// "1:" are not drive prefixes.
bool is_drive_prefix(std::string_view component) {
  return component.size() == 2 && component[1] == ':' &&
         ((component[0] >= 'a' && component[0] <= 'z') || (component[0] >= 'A' && component[0] <= 'Z'));
}

// "2 GiB", "64 KiB", "1000 bytes": a limit as the texts name it.
std::string size_text(std::uint64_t bytes) {
  // Picks the largest unit that divides the value exactly: 2 << 30 gives "2 GiB", 1536 << 10 gives
  // "1536 KiB" since 1.5 MiB is not whole, and 1000 gives "1000 bytes".
  constexpr std::pair<std::uint64_t, std::string_view> units[] = {{1u << 30, "GiB"}, {1u << 20, "MiB"}, {1u << 10, "KiB"}};
  for (const auto& [unit, name] : units)
    if (bytes >= unit && bytes % unit == 0) return fmt::format("{} {}", bytes / unit, name);
  return fmt::format("{} bytes", bytes);
}

std::string entry_limit_text(std::string_view name, std::uint64_t limit) {
  return fmt::format("Failed to extract file: '{}' unpacks to more than {}", name, size_text(limit));
}

// What the unpacking has written so far, against its limits.
struct Tally {
  // Held by reference: the Tally must not outlive the limits it was built with.
  const ExtractionLimits& limits;
  // Every header read counts, including entries later skipped.
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

struct EntryFailure {
  std::string text;
  bool over_limit = false;  // the unpacking is undone
};

// Copies the current entry's data to a new file at `target`, counting the
// bytes as they are written: an entry's header may claim any size.
std::expected<void, EntryFailure> write_entry(archive* a, const fs::path& target, std::string_view name, Tally& tally) {
  // O_NOFOLLOW: a link at the target is never followed out of the directory.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  // An existing regular file of the same name, as from a duplicate entry, is truncated and
  // rewritten; a link at the target makes the open fail.
  if (fd < 0) return std::unexpected(EntryFailure{fmt::format("Failed to create file: {}", std::strerror(errno))});
  // Every failure after the open closes the descriptor through this helper; over_limit true tells
  // the caller of unpack_entries to remove the directory.
  const auto fail = [fd](std::string text, bool over_limit = false) {
    ::close(fd);
    return std::unexpected(EntryFailure{std::move(text), over_limit});
  };
  std::vector<char> buffer(65536);
  std::uint64_t entry_bytes = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) return fail(fmt::format("Failed to extract file: {}", detail::archive_error(a)));
    if (n == 0) break;
    // Both counts grow before the chunk is written, so a chunk that takes the entry or the total
    // past its limit never reaches the file.
    entry_bytes += static_cast<std::uint64_t>(n);
    tally.bytes += static_cast<std::uint64_t>(n);
    // The per-entry limit is tested first, so an entry that crosses both limits with one chunk
    // reports its own name.
    if (entry_bytes > tally.limits.max_entry_bytes) return fail(entry_limit_text(name, tally.limits.max_entry_bytes), true);
    if (tally.bytes > tally.limits.max_total_bytes)
      return fail(fmt::format("Failed to extract file: package unpacks to more than {}",
                              size_text(tally.limits.max_total_bytes)),
                  true);
    const char* p = buffer.data();
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("Failed to extract file: {}", std::strerror(errno)));
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  if (::close(fd) != 0)
    return std::unexpected(EntryFailure{fmt::format("Failed to extract file: {}", std::strerror(errno))});
  return {};
}

// Unpacks every entry of `a` below `extract_dir`.
std::expected<void, EntryFailure> unpack_entries(archive* a, const fs::path& extract_dir, const ExtractionLimits& limits) {
  Tally tally{limits};
  std::error_code ec;
  const auto failed = [](std::string text) { return std::unexpected(EntryFailure{std::move(text)}); };
  for (bool first = true;; first = false) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) {
      // The first header read is where libarchive reads the central directory.
      return failed((first ? "Failed to read ZIP archive: " : "Failed to access file in archive: ") +
                    detail::archive_error(a));
    }
    // Counted before any skip, so unsafe names, links and directories all use up the allowance;
    // with max_entries 10000 the 10001st header fails whatever it is.
    if (++tally.entries > limits.max_entries) {
      return std::unexpected(
          EntryFailure{fmt::format("Failed to extract file: package has more than {} entries", limits.max_entries), true});
    }
    const std::string raw = detail::entry_name(entry);
    // An encrypted entry fails the whole unpacking rather than being skipped.
    if (archive_entry_is_encrypted(entry))
      return failed(fmt::format("Failed to access file in archive: {}: entry is encrypted", raw));
    const auto name = sanitize_entry_name(raw);
    // A refused name is logged and skipped; the rest of the package still unpacks.
    if (!name) {
      log()->warn("Skipping package entry with an unsafe name: {:?}", raw);
      continue;
    }
    // A name that sanitizes to empty stands for the extraction directory itself.
    const fs::path target = *name == "" ? extract_dir : extract_dir / *name;
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      // A link could point anywhere; packages carry files, not links.
      log()->warn("Skipping symbolic link entry in package: {:?}", raw);
      continue;
    }
    // The directory test looks at the raw name, so a raw directory name that sanitizes to empty
    // only recreates extract_dir, which already exists.
    if (detail::is_directory_name(raw)) {
      fs::create_directories(target, ec);
      if (ec) return failed(fmt::format("Failed to create directory: {}", ec.message()));
      continue;
    }
    if (*name == "") continue;  // "/" or "./" without the directory mark: nothing to write
    // A size claimed over the limit is refused before anything is unpacked; a smaller claim is
    // not believed (write_entry counts).
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_entry_bytes)
      return std::unexpected(EntryFailure{entry_limit_text(raw, limits.max_entry_bytes), true});
    // Parents are created here because a file entry may come before, or without, the directory
    // entries above it.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return failed(fmt::format("Failed to create parent directory: {}", ec.message()));
    ZELK_TRY_VOID(write_entry(a, target, raw, tally));
  }
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A binary name that is absolute or climbs names nothing inside the package.
bool names_outside(const std::string& name) {
  const fs::path p(name);
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return true;
  // Roots that fs::path on this host reads as plain names are refused too: "\x" and "C:x" both
  // count as outside.
  if (!name.empty() && (name.front() == '\\' || is_drive_prefix(name.substr(0, std::min<std::size_t>(2, name.size())))))
    return true;
  std::size_t start = 0;
  // Components are split at either separator and any component exactly ".." counts, even one a
  // later step would cancel, so "a/../plugin.so" is refused.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (std::string_view(name).substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::expected<void, std::string> check_manifest(const PluginManifest& m) {
  // Only emptiness is checked; extract_plugin_package adds the plugin id rule on top.
  if (m.id.empty()) return std::unexpected(std::string("Invalid manifest: missing plugin id"));
  if (m.version.empty()) return std::unexpected(std::string("Invalid manifest: missing version"));
  return {};
}

}  // namespace

// Traced through the steps: "a/./b/../c.txt" splits to a, ., b, .., c.txt and keeps "a/c.txt";
// "\\srv\share\p\f" drops "", "", srv, share and gives "p/f"; "C:\x" gives "x"; "../x" is refused;
// "/" gives "".
std::optional<std::string> sanitize_entry_name(std::string_view raw) {
  if (raw.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // start <= size makes a trailing separator yield one last empty component, which the
  // empty-component rule then drops.
  while (start <= raw.size()) {
    std::size_t end = raw.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = raw.size();
    parts.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  std::size_t first = 0;
  // Leading separators (empty components), a "\\server\share" prefix and a
  // drive letter are all roots.
  if (raw.starts_with("\\\\") || raw.starts_with("//")) {
    // "", "", server, share, ...
    first = std::min<std::size_t>(parts.size(), 4);
  } else if (!parts.empty() && is_drive_prefix(parts[0])) {
    first = 1;
  }
  std::vector<std::string_view> kept;
  for (std::size_t i = first; i < parts.size(); ++i) {
    const std::string_view c = parts[i];
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // A ".." with nothing kept would climb above the extraction directory, so the whole name is
      // refused.
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  std::string out;
  for (std::string_view c : kept) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

// filename() of "dir/" is empty and gives "unknown"; "a.tar.zpk" loses only its last extension and
// gives "zelk-plugin-a.tar"; ".zpk" has its dot at 0, is kept whole and gives "zelk-plugin-.zpk".
std::string extraction_directory_name(const fs::path& package) {
  const std::string file = package.filename().string();
  std::string stem = "unknown";
  if (!file.empty() && file != "." && file != ".." && is_valid_utf8(file)) {
    const std::size_t dot = file.rfind('.');
    stem = (dot == std::string::npos || dot == 0) ? file : file.substr(0, dot);
  }
  return "zelk-plugin-" + stem;
}

std::expected<ExtractedPackage, std::string> extract_plugin_package(const fs::path& package, bool check_platform,
                                                                    const fs::path& private_dir,
                                                                    const ExtractionLimits& limits) {
  const fs::path extract_dir = private_dir / extraction_directory_name(package);
  std::error_code ec;
  // Cleared first so files left by an earlier unpacking under the same stem cannot mix into this
  // one; the test does not follow a link at that path.
  if (exists_no_follow(extract_dir)) {
    fs::remove_all(extract_dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to clean temp directory: {}", ec.message()));
  }
  fs::create_directories(extract_dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create temp directory: {}", ec.message()));

  {
    auto opened = detail::open_zip(package);
    if (!opened) return std::unexpected(detail::open_failure_text(opened.error()));
    if (auto unpacked = unpack_entries(opened->get(), extract_dir, limits); !unpacked) {
      // A package over a limit leaves nothing behind: that is where a bomb would sit.
      if (unpacked.error().over_limit) fs::remove_all(extract_dir, ec);
      return std::unexpected(std::move(unpacked.error().text));
    }
  }

  const fs::path manifest_path = extract_dir / "manifest.json";
  // The manifest is looked for only at the top of the directory, so a "manifest.json" in a
  // subfolder does not count.
  if (!exists_no_follow(manifest_path)) return std::unexpected(std::string("Missing manifest.json in .zpk package"));
  auto manifest_text = detail::read_utf8_file(manifest_path);
  if (!manifest_text) return std::unexpected(fmt::format("Failed to read manifest: {}", manifest_text.error()));
  auto manifest = parse_plugin_manifest(*manifest_text);
  if (!manifest) return std::unexpected(fmt::format("Failed to parse manifest: {}", manifest.error()));

  std::optional<SignatureInfo> signature;
  const fs::path signature_path = extract_dir / "signature.json";
  // The signature is optional: absent is fine, but present and unreadable or unparseable fails the
  // package.
  if (exists_no_follow(signature_path)) {
    auto text = detail::read_utf8_file(signature_path);
    if (!text) return std::unexpected(fmt::format("Failed to read signature: {}", text.error()));
    auto parsed = parse_signature_info(*text);
    if (!parsed) return std::unexpected(fmt::format("Failed to parse signature: {}", parsed.error()));
    signature = std::move(*parsed);
  }

  const std::string& binary_name = manifest->binary.name;
  const fs::path binary_path = binary_name.empty() ? extract_dir : extract_dir / binary_name;
  ZELK_TRY_VOID(check_manifest(*manifest));
  // The id names the install directory later: hold it to the id rule here.
  ZELK_TRY_VOID(plugin_api::validate_plugin_id(manifest->id));
  // names_outside runs before the existence test, so a name with ".." is refused even when the
  // path it reaches exists; the error text names the path either way.
  if (names_outside(binary_name) || !exists_no_follow(binary_path))
    return std::unexpected(fmt::format("Binary file not found: {}", binary_path.string()));
  // Compared as exact strings with the host identifier; with check_platform false any platform
  // value passes.
  if (check_platform && manifest->platform != os::HostPlatform::identifier)
    return std::unexpected(fmt::format("Platform mismatch: Package is for '{}' but current platform is '{}'",
                                       manifest->platform, os::HostPlatform::identifier));

  return ExtractedPackage{std::move(*manifest), extract_dir, binary_path, std::move(signature)};
}

namespace {

// The text of the entry named exactly `wanted`, or missing; errors carry the
// package texts for reading without unpacking.
std::expected<std::optional<std::string>, std::string> read_entry_text(const fs::path& package,
                                                                       std::string_view wanted) {
  // Each call opens the package anew and walks the headers from the start, so
  // read_package_manifest_and_signature reads the archive twice.
  auto opened = detail::open_zip(package);
  if (!opened) return std::unexpected(detail::open_failure_text(opened.error()));
  archive* a = opened->get();
  for (bool first = true;; first = false) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return std::optional<std::string>();
    if (r < ARCHIVE_WARN) {
      if (first) return std::unexpected(fmt::format("Failed to read ZIP archive: {}", detail::archive_error(a)));
      return std::unexpected(fmt::format("Failed to read '{}' in archive: {}", wanted, detail::archive_error(a)));
    }
    // Names are compared byte for byte with no sanitizing, so "./manifest.json" or
    // "sub/manifest.json" do not match; the first exact match is the one read.
    if (detail::entry_name(entry) != wanted) continue;
    if (archive_entry_is_encrypted(entry))
      return std::unexpected(fmt::format("Failed to read '{}' in archive: entry is encrypted", wanted));
    std::string bytes;
    char buffer[65536];
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
      if (n < 0) return std::unexpected(fmt::format("Failed to read '{}': {}", wanted, detail::archive_error(a)));
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(bytes))
      return std::unexpected(fmt::format("Failed to read '{}': stream did not contain valid UTF-8", wanted));
    return std::optional<std::string>(std::move(bytes));
  }
}

}  // namespace

std::expected<PackageDocuments, std::string> read_package_manifest_and_signature(const fs::path& package) {
  ZELK_TRY(auto manifest_text, read_entry_text(package, "manifest.json"));
  if (!manifest_text) return std::unexpected(std::string("Missing manifest.json in .zpk package"));
  auto manifest = parse_plugin_manifest(*manifest_text);
  if (!manifest) return std::unexpected(fmt::format("Failed to parse manifest: {}", manifest.error()));
  // Only emptiness of id and version is checked here; the plugin id rule and the binary check
  // belong to extract_plugin_package.
  ZELK_TRY_VOID(check_manifest(*manifest));

  ZELK_TRY(auto signature_text, read_entry_text(package, "signature.json"));
  std::optional<SignatureInfo> signature;
  if (signature_text) {
    auto parsed = parse_signature_info(*signature_text);
    if (!parsed) return std::unexpected(fmt::format("Failed to parse signature: {}", parsed.error()));
    signature = std::move(*parsed);
  }
  return PackageDocuments{std::move(*manifest), std::move(signature)};
}

}  // namespace zelk::plugin_packaging
