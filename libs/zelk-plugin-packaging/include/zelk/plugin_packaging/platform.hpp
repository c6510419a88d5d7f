#pragma once
// The host's platform identity as packages see it, and where an installed
// plugin's library lives. The values come from os::HostPlatform, so a package
// built for "linux-x64" installs here and one for any other identifier does
// not. Pure functions and a file-system probe; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelk::plugin_packaging {

// Plugin interface version this host speaks.
inline constexpr std::uint32_t kHostPluginApiVersion = 6;

struct PlatformInfo {
  std::string platform;    // "linux"
  std::string arch;        // "x64" or "arm64"
  std::string identifier;  // platform and arch joined by "-": "linux-x64"
  bool operator==(const PlatformInfo&) const = default;
};

// This host's identity. Cannot fail.
[[nodiscard]] PlatformInfo get_platform_info();

// {"platform","arch","identifier","pluginApiVersion"}: the reply of the
// `get_platform_info` command.
[[nodiscard]] nlohmann::ordered_json platform_info_json(const PlatformInfo& info);

// "windows" -> "dll"; "linux", "android" -> "so"; "macos", "ios" -> "dylib";
// none for any other name (a fault of the caller: the host only ever passes
// its own platform name, and callers that cannot recover panic with
// "Unknown platform: {name}").
[[nodiscard]] std::optional<std::string_view> library_extension_for_platform(std::string_view platform) noexcept;

// "plugin." followed by this host's extension: "plugin.so".
[[nodiscard]] std::string canonical_plugin_library_name();

// `dir`/plugin.so when it exists and is not a directory (links followed);
// otherwise none. Never fails.
[[nodiscard]] std::optional<std::filesystem::path> find_canonical_plugin_binary(const std::filesystem::path& dir);

}  // namespace zelk::plugin_packaging
