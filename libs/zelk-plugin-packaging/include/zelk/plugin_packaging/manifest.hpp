#pragma once
// The documents inside a plugin package and the lenient views of an installed
// plugin's manifest.
//
// A package (`.zpk`, a ZIP archive) holds `manifest.json` (a PluginManifest),
// optionally `signature.json` (a SignatureInfo) and the library the manifest's
// `binary` names. Both documents follow the strict record rules of the JSON kit:
// one value, no byte-order mark, unknown members skipped, a repeated member
// fails naming it, a missing required member fails naming it, `null` optional
// members read as none, and the positional array form is accepted.
//
// Installed plugins are read through two lenient views that skip everything
// else in the file: Stamp (version and interface version) and ManifestBinary
// (the declared library), so a manifest that PluginManifest rejects still
// yields them.
//
// Everything here is a pure function of its input or a blocking file read on
// the calling thread; any thread, no locks, no state between calls.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/core/json/reader.hpp"

namespace zelk::plugin_packaging {

// The manifest's `binary`: the library's path inside the package, relative to
// its root (it may lie in a sub-folder).
struct BinaryInfo {
  std::string name;
  std::optional<std::string> entry_point;  // kept and written back, never read
  bool operator==(const BinaryInfo&) const = default;
};

// `manifest.json`. Member order is the document's table order, which the
// positional form and `manifest_to_json` follow.
struct PluginManifest {
  std::string id;       // must not be empty (checked by the package readers)
  std::string name;
  std::string version;  // must not be empty (checked by the package readers)
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::string platform;  // an `identifier` such as "linux-x64"
  std::optional<std::vector<std::string>> permissions;
  std::optional<nlohmann::ordered_json> extensions;  // free-form, member order kept
  BinaryInfo binary;
  std::vector<std::string> dependencies;  // plugin ids; see read_manifest_dependencies
  std::optional<std::string> min_app_version;
  std::optional<std::uint32_t> plugin_api_version;

  bool operator==(const PluginManifest&) const = default;
};

// `signature.json`: a digest the package states about itself. It proves
// nothing about who made the package; see verification.hpp.
struct SignatureInfo {
  std::string algorithm;  // only "sha256" passes the check
  std::string hash;       // expected package digest, lowercase hex
  std::optional<std::string> signed_at;  // text, never interpreted
  std::optional<std::string> signer;
  std::optional<std::map<std::string, std::string>> files;  // a repeated key keeps the later value

  bool operator==(const SignatureInfo&) const = default;
};

// Lenient view of an installed `manifest.json`.
struct Stamp {
  std::string version;
  std::optional<std::uint32_t> plugin_api_version;

  bool operator==(const Stamp&) const = default;
};

struct BinaryName {
  std::string name;
  bool operator==(const BinaryName&) const = default;
};

// Lenient view used by staging to find the declared library: only `binary`
// (absent or null: none) and its `name`.
struct ManifestBinary {
  std::optional<BinaryName> binary;
  bool operator==(const ManifestBinary&) const = default;
};

// The result of unpacking a package (package.hpp: extract_plugin_package).
struct ExtractedPackage {
  PluginManifest manifest;
  std::filesystem::path extract_dir;   // where the package was unpacked; left on disk
  std::filesystem::path binary_path;   // extract_dir / manifest.binary.name
  std::optional<SignatureInfo> signature;  // none without `signature.json`
};

// Record readers, found by `core::json::reader_of<T>()`.
const core::json::Reader<BinaryInfo>& zelk_json_reader(std::type_identity<BinaryInfo>);
const core::json::Reader<PluginManifest>& zelk_json_reader(std::type_identity<PluginManifest>);
const core::json::Reader<SignatureInfo>& zelk_json_reader(std::type_identity<SignatureInfo>);
const core::json::Reader<Stamp>& zelk_json_reader(std::type_identity<Stamp>);
const core::json::Reader<BinaryName>& zelk_json_reader(std::type_identity<BinaryName>);
const core::json::Reader<ManifestBinary>& zelk_json_reader(std::type_identity<ManifestBinary>);

// Parses document text; the error is the reader's text with line and column.
// No emptiness checks of `id`/`version` here: the package readers do those.
[[nodiscard]] std::expected<PluginManifest, std::string> parse_plugin_manifest(std::string_view text);
[[nodiscard]] std::expected<SignatureInfo, std::string> parse_signature_info(std::string_view text);
[[nodiscard]] std::expected<Stamp, std::string> parse_manifest_stamp(std::string_view text);
[[nodiscard]] std::expected<ManifestBinary, std::string> parse_manifest_binary(std::string_view text);

// The `dependencies` rule: null -> []; array -> its strings in order (others
// skipped); object -> the member names of its object `required`, sorted
// byte-wise ([] when `required` is absent or not an object); anything else -> [].
[[nodiscard]] std::vector<std::string> read_manifest_dependencies(const core::json::Value& value);

// Compact JSON with all twelve members in table order, `null` for none,
// `binary` as {name, entry_point}, `extensions` as read.
[[nodiscard]] std::expected<std::string, std::string> manifest_to_json(const PluginManifest& manifest);

// The Stamp of `dir`/manifest.json; none when the file is missing, not UTF-8
// or not a valid Stamp. Blocking file read.
[[nodiscard]] std::optional<Stamp> read_manifest_stamp(const std::filesystem::path& dir);
// The stamp's `plugin_api_version`; none also when there is no stamp.
[[nodiscard]] std::optional<std::uint32_t> read_plugin_api_version_stamp(const std::filesystem::path& dir);
// The ManifestBinary of `dir`/manifest.json, or the read or parse error text.
[[nodiscard]] std::expected<ManifestBinary, std::string> read_manifest_binary(const std::filesystem::path& dir);

// Whether `bytes` is well-formed UTF-8. The documents are read as UTF-8 text,
// so a file that is not fails before it is parsed.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace zelk::plugin_packaging
