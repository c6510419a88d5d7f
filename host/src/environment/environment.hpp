#pragma once
// What the interface learns about the host it runs in (the AppEnvironment record, the device's
// interface mode), reading files the web view cannot reach, and the folder helpers other
// subsystems use to find plugin files.
//
// `read_file_base64` reads any path the interface names (it is not confined to a folder) but
// only a regular file, after symlinks, of at most `kReadFileLimitBytes`; anything else is
// refused as "Failed to read file '{path}': {reason}".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk/os/files.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::host::environment {

// The interface's key for the build flavour (always "standalone").
inline constexpr std::string_view kBuildFlavorKey = "buildFlavor";
inline constexpr std::uint64_t kReadFileLimitBytes = std::uint64_t{256} * 1024 * 1024;

// Whether the interface may use the native player on `platform`. Desktop platforms with a
// native engine ("windows", and "linux" here) say no for one call after a run that ended
// during native playback; that call consumes the marker (a marker of this process's own
// live session is not such a run). Any thread; does file work.
[[nodiscard]] bool native_playback_enabled(std::string_view platform, const shell::AppHandle& app);

// The AppEnvironment record. Any thread; may consume the playback marker (see above).
[[nodiscard]] nlohmann::ordered_json app_environment(const shell::AppHandle& app);
[[nodiscard]] nlohmann::ordered_json device_ui_mode();

// `os::read_regular_file` with `read_file_base64`'s limit. Blocks on the read; any thread.
[[nodiscard]] inline std::expected<std::string, std::string> read_regular_file(
    const std::filesystem::path& path, std::uint64_t limit_bytes = kReadFileLimitBytes) {
  return os::read_regular_file(path, limit_bytes);
}

// <base>/plugins
[[nodiscard]] std::filesystem::path plugins_dir(const std::filesystem::path& base);
[[nodiscard]] std::filesystem::path plugins_dir_from(std::filesystem::path base);
// <base>/data/zelk-server: the first-party media-server plugin's data folder.
[[nodiscard]] std::filesystem::path zelk_server_dir(const std::filesystem::path& base);

}  // namespace zelk::host::environment
