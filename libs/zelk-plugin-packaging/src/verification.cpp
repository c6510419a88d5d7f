#include "zelk/plugin_packaging/verification.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zelk/core/sha256.hpp"
#include "zelk/core/try.hpp"
#include "zelk/os/files.hpp"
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

// One entry of the digest, in name order.
struct DigestPart {
  std::string name;
  std::uint64_t size_hint;  // the size its header claims; only plans the read-ahead
};

constexpr std::size_t kNotInDigest = static_cast<std::size_t>(-1);

// The current entry's content into `out`, at most `room` bytes: false when
// there is more (`out` is then incomplete), or the reader's error.
std::expected<bool, std::string> read_entry_into(archive* a, std::uint64_t room, std::string& out) {
  std::vector<char> buffer(65536);
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(fmt::format("Failed to read file content: {}", detail::archive_error(a)));
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > room) return false;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> stream_entry_into(archive* a, core::Sha256& hasher) {
  std::vector<char> buffer(65536);
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(fmt::format("Failed to read file content: {}", detail::archive_error(a)));
    if (n == 0) return {};
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace

std::expected<std::string, std::string> hash_plugin_package(const fs::path& package, std::uint64_t read_ahead_bytes) {
  // The digest's entries in name order, and each archive index's place in it.
  std::vector<DigestPart> parts;
  std::vector<std::size_t> rank_of;
  {
    // Names with their (last) entry's index and claimed size; std::map orders
    // them by their bytes, as the digest needs.
    std::map<std::string, std::pair<std::size_t, std::uint64_t>> names;
    auto opened = detail::open_zip(package);
    if (!opened) return std::unexpected(detail::open_failure_text(opened.error()));
    archive* a = opened->get();
    std::size_t index = 0;
    for (;; ++index) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN)
        return std::unexpected((index == 0 ? "Failed to read ZIP archive: " : "Failed to access file in archive: ") +
                               detail::archive_error(a));
      std::string name = detail::entry_name(entry);
      if (name == "signature.json" || detail::is_directory_name(name)) continue;
      const auto claimed = archive_entry_size_is_set(entry) ? std::max<la_int64_t>(archive_entry_size(entry), 0) : 0;
      names.insert_or_assign(std::move(name), std::pair{index, static_cast<std::uint64_t>(claimed)});
    }
    rank_of.assign(index, kNotInDigest);
    for (auto& [name, placed] : names) {
      rank_of[placed.first] = parts.size();
      parts.push_back(DigestPart{name, placed.second});
    }
  }

  // The reader only moves forward, so an entry needed after the reader has
  // passed it costs another pass from the start. Entries met ahead of their
  // turn are held in memory, up to `read_ahead_bytes`, so a package whose
  // archive order differs from its name order takes a few passes rather than
  // one for each entry out of order.
  core::Sha256 hasher;
  std::size_t next = 0;                     // the rank the digest takes next
  std::map<std::size_t, std::string> held;  // ranks read ahead, with their content
  const auto take_held = [&] {
    for (auto it = held.find(next); it != held.end(); it = held.find(next)) {
      hasher.update(std::string_view(parts[next].name));
      hasher.update(std::string_view(it->second));
      held.erase(it);
      ++next;
    }
  };
  while (next < parts.size()) {
    const std::size_t pass_start = next;
    auto opened = detail::open_zip(package, detail::EntryNames::trusted);
    if (!opened)
      return std::unexpected(fmt::format("Failed to read file '{}': {}", parts[next].name, opened.error().message));
    archive* a = opened->get();
    // Read ahead the ranks after `next` whose claimed sizes fit, nothing else.
    std::size_t plan_end = next + 1;
    for (std::uint64_t planned = 0;
         plan_end < parts.size() && parts[plan_end].size_hint <= read_ahead_bytes - planned; ++plan_end)
      planned += parts[plan_end].size_hint;
    std::uint64_t room = read_ahead_bytes;
    for (std::size_t index = 0; index < rank_of.size() && next < parts.size(); ++index) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN)
        return std::unexpected(fmt::format("Failed to read file '{}': {}", parts[next].name, detail::archive_error(a)));
      const std::size_t rank = rank_of[index];
      if (rank == kNotInDigest || rank < next || held.contains(rank)) continue;
      if (rank != next && (rank >= plan_end || room == 0)) continue;
      if (archive_entry_is_encrypted(entry))
        return std::unexpected(fmt::format("Failed to read file '{}': entry is encrypted", parts[rank].name));
      if (rank == next) {
        hasher.update(std::string_view(parts[next].name));
        ZELK_TRY_VOID(stream_entry_into(a, hasher));
        ++next;
        take_held();
        continue;
      }
      std::string content;
      ZELK_TRY(const bool whole, read_entry_into(a, room, content));
      if (!whole) {
        // Larger than its header says: never read ahead again, only streamed in its turn.
        parts[rank].size_hint = read_ahead_bytes + 1;
        room = 0;
        continue;
      }
      room -= content.size();
      held.emplace(rank, std::move(content));
    }
    if (next == pass_start)
      return std::unexpected(fmt::format("Failed to read file '{}': entry vanished", parts[next].name));
  }
  return core::to_hex(hasher.finish());
}

std::expected<std::string, std::string> calculate_package_hash(const fs::path& path) {
  // Before the extension test: a name cut short at a NUL would pick the wrong digest and the wrong file.
  if (auto clean = os::refuse_nul_in_path(path.native()); !clean)
    return std::unexpected(fmt::format("Failed to read plugin file: {}", clean.error()));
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
