#pragma once
// Reading and unpacking plugin packages (`.zpk`, ZIP archives read through
// libarchive: stored, Deflate, BZip2, LZMA, XZ, PPMd and Zstandard entries;
// Deflate64 is not supported and fails as an extraction error).
//
// Unpacking is safe by construction: every entry name passes
// sanitize_entry_name (absolute names lose their root, ".." may not climb out)
// so files land inside the extraction directory only; a package with a NUL
// byte in any stored entry name is refused whole ("Failed to read ZIP
// archive: entry name contains a NUL byte: ..."), since the ZIP reader would
// cut such a name short; symbolic link entries are skipped and never created;
// what a package may unpack to is capped (ExtractionLimits); the extraction
// directory lives
// in the caller's private directory (private_dir.hpp), named
// "zelk-plugin-{stem}" after the package file. The manifest's plugin id is
// checked with the plugin id rule before the result is handed on, since the
// id names the install directory later.
//
// All operations are blocking file-system work on the calling thread; no
// locks. Two unpackings of packages with the same file stem share a directory
// and must not run at the same time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/plugin_packaging/manifest.hpp"

namespace zelk::plugin_packaging {

// The entry-name rule: NUL refused; split at '/' and '\'; a drive prefix
// ("C:") or share and leading separators dropped; "." dropped; ".." removes
// the component before it and refuses the name when there is none. Returns
// the kept components joined by '/' (empty for a name such as "/" or "./"),
// or none when refused.
[[nodiscard]] std::optional<std::string> sanitize_entry_name(std::string_view raw);

// "zelk-plugin-" followed by the package file's stem ("unknown" when the path
// has no file name or the stem is not UTF-8).
[[nodiscard]] std::string extraction_directory_name(const std::filesystem::path& package);

// What one package may unpack to. The bytes counted are those actually
// written, never the sizes the entry headers claim; every entry of the
// archive counts towards `max_entries`, directories and skipped ones too.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{2} << 30;  // 2 GiB in all
inline constexpr std::uint64_t kMaxEntryBytes = std::uint64_t{1} << 30;     // 1 GiB per entry
inline constexpr std::uint64_t kMaxPackageEntries = 10'000;

struct ExtractionLimits {
  std::uint64_t max_total_bytes = kMaxUnpackedBytes;
  std::uint64_t max_entry_bytes = kMaxEntryBytes;
  std::uint64_t max_entries = kMaxPackageEntries;
};

// Unpacks `package` into `private_dir`/zelk-plugin-{stem} (removed first when
// it exists), then reads and checks manifest.json, the optional
// signature.json and the library the manifest names; with `check_platform`
// the manifest's platform must equal this host's identifier. `private_dir`
// is the result of ensure_private_directory. The directory stays on disk on
// success and on failure, except when a limit is passed: then it is removed
// and the error is "Failed to extract file: " followed by the limit ("package
// has more than 10000 entries", "'{entry}' unpacks to more than 1 GiB",
// "package unpacks to more than 2 GiB"). Other errors are the package texts
// ("Failed to open .zpk file: {}", "Missing manifest.json in .zpk package",
// "Platform mismatch: Package is for '{}' but current platform is '{}'", ...).
[[nodiscard]] std::expected<ExtractedPackage, std::string> extract_plugin_package(
    const std::filesystem::path& package, bool check_platform, const std::filesystem::path& private_dir,
    const ExtractionLimits& limits = {});

struct PackageDocuments {
  PluginManifest manifest;
  std::optional<SignatureInfo> signature;
};

// The two documents read straight from the archive by their exact entry
// names, without unpacking; no library and no platform check.
[[nodiscard]] std::expected<PackageDocuments, std::string> read_package_manifest_and_signature(
    const std::filesystem::path& package);

}  // namespace zelk::plugin_packaging
