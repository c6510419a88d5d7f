#pragma once
// The small records of the plugin contract that host and plugins share: the error value that
// crosses the contract and the layout of a plugin's storage directories.
//
// Storage layout under a base directory (the application data directory):
//   <base>/plugins        installed plugins and the plugin store
//   <base>/plugins/<id>   a plugin's install directory, also its configuration directory
//   <base>/data/<id>      a plugin's data
//   <base>/cache/<id>     a plugin's cache
//   <base>/temp/<id>      a plugin's temporary files
// The path builders only join; callers validate the id first (`validate_plugin_id`).
//
// Pure values and functions; any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zelk::plugin_api {

// The error of every fallible contract operation.
struct PluginError {
  enum class Kind : unsigned char {
    Message,  // shown as the message alone
    Plugin,   // shown as "Plugin error: " + message
  };
  Kind kind = Kind::Message;
  std::string message;

  [[nodiscard]] static PluginError from_message(std::string text) { return {Kind::Message, std::move(text)}; }
  [[nodiscard]] static PluginError from_plugin(std::string text) { return {Kind::Plugin, std::move(text)}; }
  bool operator==(const PluginError&) const = default;
};

// The text form of the error.
[[nodiscard]] std::string plugin_error_text(const PluginError& error);

inline constexpr std::string_view kPluginsDirName = "plugins";
inline constexpr std::string_view kDataDirName = "data";
inline constexpr std::string_view kCacheDirName = "cache";
inline constexpr std::string_view kTempDirName = "temp";

// <base>/plugins/<id>, <base>/data/<id>, <base>/cache/<id>, <base>/temp/<id>; nothing is created.
[[nodiscard]] std::filesystem::path plugin_config_dir(const std::filesystem::path& base, std::string_view id);
[[nodiscard]] std::filesystem::path plugin_data_dir(const std::filesystem::path& base, std::string_view id);
[[nodiscard]] std::filesystem::path plugin_cache_dir(const std::filesystem::path& base, std::string_view id);
[[nodiscard]] std::filesystem::path plugin_temp_dir(const std::filesystem::path& base, std::string_view id);

// Creates <base>/plugins, data, cache and temp in that order (with parents); stops at the first
// failure and returns its OS error. Directories made before the failure stay.
[[nodiscard]] std::expected<void, std::error_code> ensure_plugin_storage_roots(const std::filesystem::path& base);

// A directory that could not be created: the OS error and the text
// "Failed to create plugin {kind} dir at {path}: {os error}".
struct PluginDirError {
  std::error_code code;
  std::string message;
};

// Creates `path` with all missing parents; an existing directory is success. `kind` is the
// word the error names: "data", "cache", "temp" or "config".
[[nodiscard]] std::expected<void, PluginDirError> create_plugin_dir(const std::filesystem::path& path,
                                                                    std::string_view kind);
// The same with the failure as a `Message` PluginError carrying that text.
[[nodiscard]] std::expected<void, PluginError> ensure_plugin_dir(const std::filesystem::path& path,
                                                                 std::string_view kind);

}  // namespace zelk::plugin_api
