/*
 * Reports the host's platform name, architecture and identifier, both as a struct and as ordered
 * JSON that adds the host plugin API version. It also maps a platform name to its shared-library
 * extension. The canonical plugin file name is "plugin." followed by the host's extension, and
 * find_canonical_plugin_binary looks for that file in a given directory.
 */
#include "zelk/plugin_packaging/platform.hpp"

#include <system_error>

#include "zelk/os/platform.hpp"

namespace zelk::plugin_packaging {

PlatformInfo get_platform_info() {
  return {std::string(os::HostPlatform::platform), std::string(os::HostPlatform::arch),
          std::string(os::HostPlatform::identifier)};
}

nlohmann::ordered_json platform_info_json(const PlatformInfo& info) {
  return nlohmann::ordered_json{{"platform", info.platform},
                                {"arch", info.arch},
                                {"identifier", info.identifier},
                                {"pluginApiVersion", kHostPluginApiVersion}};
}

std::optional<std::string_view> library_extension_for_platform(std::string_view platform) noexcept {
  if (platform == "windows") return "dll";
  // Android shares Linux's "so", and iOS shares macOS's "dylib"; any other name gives nullopt.
  if (platform == "linux" || platform == "android") return "so";
  if (platform == "macos" || platform == "ios") return "dylib";
  return std::nullopt;
}

std::string canonical_plugin_library_name() {
  return "plugin." + std::string(*library_extension_for_platform(os::HostPlatform::platform));
}

std::optional<std::filesystem::path> find_canonical_plugin_binary(const std::filesystem::path& dir) {
  std::filesystem::path candidate = dir / canonical_plugin_library_name();
  std::error_code ec;
  const auto status = std::filesystem::status(candidate, ec);
  // std::filesystem::status follows links, so a link to a regular file counts as found. A status
  // error, a missing target or a directory all give nullopt.
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return std::nullopt;
  return candidate;
}

}  // namespace zelk::plugin_packaging
