#pragma once
// Reading and unpacking plugin packages (`.zpk`, ZIP archives read through
// libarchive: stored, Deflate, BZip2, LZMA, XZ, PPMd and Zstandard entries;
// Deflate64 is not supported and fails as an extraction error).
//
// Unpacking is safe by construction: every entry name passes
// sanitize_entry_name (absolute names lose their root, ".." may not climb out,
// NUL is refused) so files land inside the extraction directory only; symbolic
// link entries are skipped and never created; the extraction directory lives
// in the caller's private directory (private_dir.hpp), named
// "zelk-plugin-{stem}" after the package file. The manifest's plugin id is
// checked with the plugin id rule before the result is handed on, since the
// id names the install directory later.
//
// All operations are blocking file-system work on the calling thread; no
// locks. Two unpackings of packages with the same file stem share a directory
// and must not run at the same time.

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

// Unpacks `package` into `private_dir`/zelk-plugin-{stem} (removed first when
// it exists), then reads and checks manifest.json, the optional
// signature.json and the library the manifest names; with `check_platform`
// the manifest's platform must equal this host's identifier. `private_dir`
// is the result of ensure_private_directory. The directory stays on disk on
// success and on failure. Errors are the package texts ("Failed to open .zpk
// file: {}", "Missing manifest.json in .zpk package", "Platform mismatch:
// Package is for '{}' but current platform is '{}'", ...).
[[nodiscard]] std::expected<ExtractedPackage, std::string> extract_plugin_package(
    const std::filesystem::path& package, bool check_platform, const std::filesystem::path& private_dir);

struct PackageDocuments {
  PluginManifest manifest;
  std::optional<SignatureInfo> signature;
};

// The two documents read straight from the archive by their exact entry
// names, without unpacking; no library and no platform check.
[[nodiscard]] std::expected<PackageDocuments, std::string> read_package_manifest_and_signature(
    const std::filesystem::path& package);

}  // namespace zelk::plugin_packaging
