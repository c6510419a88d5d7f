#pragma once
// The package digest and the check of a stated digest against it.
//
// The digest is SHA-256 over, for each entry in byte order of the names
// (directory entries and the root "signature.json" left out), the name's
// bytes followed by the entry's decompressed content, with nothing between.
// So the compression method and signature.json do not change it.
//
// A digest written inside the package (signature.json) is only what the
// package says about itself: matching it shows the file is intact, never who
// made it. Only an expected digest from an independent source (the
// marketplace's listing) may gate an install.
//
// Blocking reads on the calling thread (keep them off the main thread),
// streamed in 64 KiB blocks; no state. A path with a NUL byte, or a package
// with one in a stored entry name, is refused (the texts say so) rather than
// read under a name cut short.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk/core/json/reader.hpp"

namespace zelk::plugin_packaging {

struct PluginSignature {
  std::string algorithm;  // only "sha256" is checked
  std::string value;      // expected digest, lowercase hex
  std::optional<std::string> signer;
  bool operator==(const PluginSignature&) const = default;
};
const core::json::Reader<PluginSignature>& zelk_json_reader(std::type_identity<PluginSignature>);
// {"algorithm","value","signer"}, signer null when absent.
[[nodiscard]] nlohmann::ordered_json to_json(const PluginSignature& signature);

inline constexpr std::string_view kStatusVerified = "verified";
inline constexpr std::string_view kStatusUnverified = "unverified";
inline constexpr std::string_view kStatusFailed = "failed";

struct PackageVerification {
  std::string status;   // kStatusVerified, kStatusUnverified or kStatusFailed
  std::string message;
  std::optional<PluginSignature> signature;  // verified only: {"sha256", digest, none}
  bool operator==(const PackageVerification&) const = default;
};
// {"status","message","signature"}.
[[nodiscard]] nlohmann::ordered_json to_json(const PackageVerification& verification);

// Entries the digest needs after the reader has passed them cost another
// pass over the archive; up to this many bytes of entries met ahead of their
// turn are held in memory instead, so an archive whose order differs from
// the name order is read in a few passes, not one per entry.
inline constexpr std::uint64_t kHashReadAheadBytes = std::uint64_t{32} << 20;

// The package digest (64 lowercase hex digits), or an error text.
[[nodiscard]] std::expected<std::string, std::string> hash_plugin_package(
    const std::filesystem::path& package, std::uint64_t read_ahead_bytes = kHashReadAheadBytes);

// The package digest when the extension is exactly ".zpk", else SHA-256 of
// the file's bytes ("Failed to read plugin file: {}").
[[nodiscard]] std::expected<std::string, std::string> calculate_package_hash(const std::filesystem::path& path);

// "verified" when `expected` equals the digest byte for byte (uppercase hex
// does not match), else "failed" with both digests named.
[[nodiscard]] std::expected<PackageVerification, std::string> verify_package_hash(
    const std::filesystem::path& package, std::string_view expected);

// No signature: "unverified"; an algorithm other than exactly "sha256":
// "failed" without reading the package; otherwise verify_package_hash with
// its value.
[[nodiscard]] std::expected<PackageVerification, std::string> verify_signature_value(
    const std::filesystem::path& package, const std::optional<PluginSignature>& signature);

}  // namespace zelk::plugin_packaging
