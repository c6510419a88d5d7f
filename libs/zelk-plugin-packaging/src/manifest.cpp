/*
 * Turns manifest.json and signature.json text into PluginManifest, SignatureInfo and smaller views
 * of the manifest, and writes a manifest back as compact JSON. Each zelk_json_reader builds its
 * record reader once, and the parse_ functions hand text to json::read_text for the matching type.
 * read_manifest_stamp and read_manifest_binary read manifest.json from a plugin directory through
 * read_utf8_file, so both pass through is_valid_utf8, defined here.
 */
#include "zelk/plugin_packaging/manifest.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "zelk/core/json/writer.hpp"
#include "file_text.hpp"

namespace zelk::plugin_packaging {

namespace json = core::json;

// Two shapes are accepted: an array keeps its string items in order, duplicates included, and
// drops any other item; an object keeps the member names of its "required" object, sorted and
// deduplicated, so {"required":{"b":{},"a":{},"b":{}}} gives ["a","b"]. Anything else, or an
// object without a "required" object, gives an empty list.
std::vector<std::string> read_manifest_dependencies(const json::Value& value) {
  std::vector<std::string> ids;
  if (value.is_array()) {
    for (const json::Value& item : value.items) {
      if (item.is_string()) ids.push_back(item.text);
    }
  } else if (value.is_object()) {
    const json::Value* required = value.find("required");
    if (required != nullptr && required->is_object()) {
      for (const json::Value::Member& m : required->members) ids.push_back(m.key);
      std::ranges::sort(ids);
      // A repeated member names the same dependency once.
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
  }
  return ids;
}

// The reader is a function-local static, built on the first call and shared by every later one, so
// the returned reference stays valid.
const json::Reader<BinaryInfo>& zelk_json_reader(std::type_identity<BinaryInfo>) {
  static const auto reader = json::RecordSpec<BinaryInfo>("BinaryInfo")
                                 .field("name", &BinaryInfo::name)
                                 .field("entry_point", &BinaryInfo::entry_point)
                                 .optional()
                                 .build();
  return reader;
}

const json::Reader<PluginManifest>& zelk_json_reader(std::type_identity<PluginManifest>) {
  static const auto reader =
      json::RecordSpec<PluginManifest>("PluginManifest")
          .field("id", &PluginManifest::id)
          .field("name", &PluginManifest::name)
          .field("version", &PluginManifest::version)
          .field("description", &PluginManifest::description)
          .optional()
          .field("author", &PluginManifest::author)
          .optional()
          .field("platform", &PluginManifest::platform)
          .field("permissions", &PluginManifest::permissions)
          .optional()
          .field("extensions", &PluginManifest::extensions)
          .optional()
          .field("binary", &PluginManifest::binary)
          .field("dependencies", &PluginManifest::dependencies,
                 json::mapped<std::vector<std::string>, json::Value>(
                     json::value_reader(),
                     [](json::Value&& v) -> std::expected<std::vector<std::string>, std::string> {
                       // The mapping never fails: any JSON value is accepted and reduced by
                       // read_manifest_dependencies, so an unexpected shape yields no dependencies
                       // rather than a parse error.
                       return read_manifest_dependencies(v);
                     }))
          .defaulted()
          .field("min_app_version", &PluginManifest::min_app_version)
          .defaulted()
          .field("plugin_api_version", &PluginManifest::plugin_api_version)
          .defaulted()
          .build();
  return reader;
}

const json::Reader<SignatureInfo>& zelk_json_reader(std::type_identity<SignatureInfo>) {
  static const auto reader = json::RecordSpec<SignatureInfo>("SignatureInfo")
                                 .field("algorithm", &SignatureInfo::algorithm)
                                 .field("hash", &SignatureInfo::hash)
                                 .field("signed_at", &SignatureInfo::signed_at)
                                 .optional()
                                 .field("signer", &SignatureInfo::signer)
                                 .optional()
                                 .field("files", &SignatureInfo::files)
                                 .optional()
                                 .build();
  return reader;
}

const json::Reader<Stamp>& zelk_json_reader(std::type_identity<Stamp>) {
  // Only version and plugin_api_version, the two values read back from a plugin directory's
  // manifest by read_manifest_stamp.
  static const auto reader = json::RecordSpec<Stamp>("Stamp")
                                 .field("version", &Stamp::version)
                                 .field("plugin_api_version", &Stamp::plugin_api_version)
                                 .defaulted()
                                 .build();
  return reader;
}

const json::Reader<BinaryName>& zelk_json_reader(std::type_identity<BinaryName>) {
  static const auto reader =
      json::RecordSpec<BinaryName>("BinaryName").field("name", &BinaryName::name).build();
  return reader;
}

const json::Reader<ManifestBinary>& zelk_json_reader(std::type_identity<ManifestBinary>) {
  static const auto reader = json::RecordSpec<ManifestBinary>("ManifestBinary")
                                 .field("binary", &ManifestBinary::binary)
                                 .optional()
                                 .build();
  return reader;
}

std::expected<PluginManifest, std::string> parse_plugin_manifest(std::string_view text) {
  return json::read_text<PluginManifest>(text);
}

std::expected<SignatureInfo, std::string> parse_signature_info(std::string_view text) {
  return json::read_text<SignatureInfo>(text);
}

std::expected<Stamp, std::string> parse_manifest_stamp(std::string_view text) {
  return json::read_text<Stamp>(text);
}

std::expected<ManifestBinary, std::string> parse_manifest_binary(std::string_view text) {
  return json::read_text<ManifestBinary>(text);
}

std::expected<std::string, std::string> manifest_to_json(const PluginManifest& m) {
  // Absent optionals are written as JSON null, not left out, so every key appears in every output.
  auto opt = [](const auto& o) -> nlohmann::ordered_json {
    if (!o) return nullptr;
    return nlohmann::ordered_json(*o);
  };
  nlohmann::ordered_json binary = nlohmann::ordered_json::object();
  binary["name"] = m.binary.name;
  binary["entry_point"] = opt(m.binary.entry_point);

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = m.id;
  out["name"] = m.name;
  out["version"] = m.version;
  out["description"] = opt(m.description);
  out["author"] = opt(m.author);
  out["platform"] = m.platform;
  out["permissions"] = opt(m.permissions);
  out["extensions"] = m.extensions ? *m.extensions : nlohmann::ordered_json(nullptr);
  out["binary"] = std::move(binary);
  // dependencies is always written as a list, never null, even when empty.
  out["dependencies"] = m.dependencies;
  out["min_app_version"] = opt(m.min_app_version);
  out["plugin_api_version"] = opt(m.plugin_api_version);
  // Any exception from writing becomes the error text instead of leaving the function.
  try {
    return json::write_compact(out);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<Stamp> read_manifest_stamp(const std::filesystem::path& dir) {
  // Any read or parse failure, a missing file included, collapses to none; callers learn only that
  // no stamp could be had.
  auto text = detail::read_utf8_file(dir / "manifest.json");
  if (!text) return std::nullopt;
  auto stamp = parse_manifest_stamp(*text);
  if (!stamp) return std::nullopt;
  return std::move(*stamp);
}

std::optional<std::uint32_t> read_plugin_api_version_stamp(const std::filesystem::path& dir) {
  auto stamp = read_manifest_stamp(dir);
  if (!stamp) return std::nullopt;
  return stamp->plugin_api_version;
}

std::expected<ManifestBinary, std::string> read_manifest_binary(const std::filesystem::path& dir) {
  auto text = detail::read_utf8_file(dir / "manifest.json");
  // Unlike read_manifest_stamp, the read error text is kept and returned.
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_manifest_binary(*text);
}

// Walks one code point at a time: the lead byte fixes the length and its payload bits, and each
// following byte must be 10xxxxxx and adds six bits. For example 0xC3 0xA9 gives len 2, cp 0x03,
// then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and so valid; an empty string is valid.
bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // Stray continuation bytes 0x80..0xBF and lead bytes 0xF8..0xFF reach here and fail.
      return false;
    }
    // A sequence cut off by the end of the input fails; n - i cannot underflow since i < n.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace zelk::plugin_packaging
