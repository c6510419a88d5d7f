#pragma once
// Plugin packages built at test time from stored entries (no compressor
// needed, so host tests can use it too).

#include <string>
#include <string_view>
#include <vector>

#include "zip_writer.hpp"

namespace zelk::plugin_packaging::testing {

inline std::string manifest_text(std::string_view id = "media-tools", std::string_view platform = "linux-x64",
                                 std::string_view binary = "lib/libmedia.so", std::string_view version = "1.2.0") {
  return "{\"id\":\"" + std::string(id) + "\",\"name\":\"Media Tools\",\"version\":\"" + std::string(version) +
         "\",\"platform\":\"" + std::string(platform) + "\",\"binary\":{\"name\":\"" + std::string(binary) + "\"}}";
}

inline constexpr std::string_view kLibraryBytes = "\x7f" "ELF not really a library";

// manifest.json, the library it names and `extra` entries, all stored.
inline std::vector<RawEntry> basic_entries(std::vector<RawEntry> extra = {}) {
  std::vector<RawEntry> entries{stored("manifest.json", manifest_text()), stored("lib/libmedia.so", kLibraryBytes)};
  for (RawEntry& e : extra) entries.push_back(std::move(e));
  return entries;
}

}  // namespace zelk::plugin_packaging::testing
