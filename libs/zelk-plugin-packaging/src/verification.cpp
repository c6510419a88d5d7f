#include "zelk/plugin_packaging/verification.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "zelk/core/sha256.hpp"
#include "zip_archive.hpp"

namespace zelk::plugin_packaging {

namespace fs = std::filesystem;
namespace json = core::json;

const json::Reader<PluginSignature>& zelk_json_reader(std::type_identity<PluginSignature>) {
  static const auto reader = json::RecordSpec<PluginSignature>("PluginSignature")
                                 .field("algorithm", &PluginSignature::algorithm)
                                 .field("value", &PluginSignature::value)
                                 .field("signer", &PluginSignature::signer)
                                 .optional()
                                 .build();
  return reader;
}

nlohmann::ordered_json to_json(const PluginSignature& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["algorithm"] = s.algorithm;
  out["value"] = s.value;
  out["signer"] = s.signer ? nlohmann::ordered_json(*s.signer) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json to_json(const PackageVerification& v) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = v.status;
  out["message"] = v.message;
  out["signature"] = v.signature ? to_json(*v.signature) : nlohmann::ordered_json(nullptr);
  return out;
}

namespace {

std::string open_failure_text(const detail::OpenError& e) {
  return e.kind == detail::OpenFailure::open_file ? fmt::format("Failed to open .zpk file: {}", e.message)
                                                  : fmt::format("Failed to read ZIP archive: {}", e.message);
}

// Reads headers up to and including the one at `index`, counting from the
// reader's current position `at` (the index of the next header).
std::expected<archive_entry*, std::string> seek_entry(archive* a, std::size_t& at, std::size_t index,
                                                      const std::string& name) {
  archive_entry* entry = nullptr;
  while (at <= index) {
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return std::unexpected(fmt::format("Failed to read file '{}': entry vanished", name));
    if (r < ARCHIVE_WARN) return std::unexpected(fmt::format("Failed to read file '{}': {}", name, detail::archive_error(a)));
    ++at;
  }
  return entry;
}

}  // namespace

std::expected<std::string, std::string> hash_plugin_package(const fs::path& package) {
  // Names in archive order with the index of their (last) entry.
  std::map<std::string, std::size_t> names;
  {
    auto opened = detail::open_zip(package);
    if (!opened) return std::unexpected(open_failure_text(opened.error()));
    archive* a = opened->get();
    for (std::size_t index = 0;; ++index) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN)
        return std::unexpected((index == 0 ? "Failed to read ZIP archive: " : "Failed to access file in archive: ") +
                               detail::archive_error(a));
      std::string name = detail::entry_name(entry);
      if (name == "signature.json" || detail::is_directory_name(name)) continue;
      names.insert_or_assign(std::move(name), index);
    }
  }

  // std::map orders names by their bytes, as the digest needs. Entries are
  // read with one reader moving forward, reopened only when the sorted order
  // goes back in the archive.
  core::Sha256 hasher;
  detail::ArchivePtr reader;
  std::size_t at = 0;
  std::vector<char> buffer(65536);
  for (const auto& [name, index] : names) {
    if (!reader || index < at) {
      auto opened = detail::open_zip(package);
      if (!opened) return std::unexpected(fmt::format("Failed to read file '{}': {}", name, opened.error().message));
      reader = std::move(*opened);
      at = 0;
    }
    auto entry = seek_entry(reader.get(), at, index, name);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (archive_entry_is_encrypted(*entry))
      return std::unexpected(fmt::format("Failed to read file '{}': entry is encrypted", name));
    hasher.update(std::string_view(name));
    for (;;) {
      const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(fmt::format("Failed to read file content: {}", detail::archive_error(reader.get())));
      if (n == 0) break;
      hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
  }
  const core::Sha256Digest digest = hasher.finish();
  return core::to_hex(digest);
}

std::expected<std::string, std::string> calculate_package_hash(const fs::path& path) {
  if (path.extension() == ".zpk") return hash_plugin_package(path);
  auto digest = core::sha256_file_hex(path);
  if (!digest) return std::unexpected(fmt::format("Failed to read plugin file: {}", digest.error()));
  return digest;
}

std::expected<PackageVerification, std::string> verify_package_hash(const fs::path& package, std::string_view expected) {
  auto digest = hash_plugin_package(package);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest == expected)
    return PackageVerification{std::string(kStatusVerified), "SHA256 hash matches expected value",
                               PluginSignature{"sha256", *digest, std::nullopt}};
  return PackageVerification{std::string(kStatusFailed),
                             fmt::format("SHA256 hash mismatch. Expected: {}, Got: {}", expected, *digest), std::nullopt};
}

std::expected<PackageVerification, std::string> verify_signature_value(const fs::path& package,
                                                                        const std::optional<PluginSignature>& signature) {
  if (!signature)
    return PackageVerification{std::string(kStatusUnverified), "No signature provided for verification", std::nullopt};
  if (signature->algorithm != "sha256")
    return PackageVerification{std::string(kStatusFailed),
                               fmt::format("Unsupported signature algorithm: {}", signature->algorithm), std::nullopt};
  return verify_package_hash(package, signature->value);
}

}  // namespace zelk::plugin_packaging
