#pragma once
// Files the web interface asks for from a plugin's folder: translations and
// extension code. Every path is confined to the plugin's own directory: an
// absolute part, a root or a ".." component is refused before anything is
// read, and a file that resolves (through symlinks) outside the directory is
// refused too. Only regular files are read (a directory, FIFO or device is
// refused with its reason), each at most kExtensionFileLimitBytes.
//
// Blocking file reads; run on runtime tasks or any thread, they share nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/shell/app_handle.hpp"

namespace zelk::plugin_runtime {

// The largest translation or extension file read (64 MiB).
inline constexpr std::uint64_t kExtensionFileLimitBytes = std::uint64_t{64} * 1024 * 1024;

// The development source tree, fixed when this library was built: the
// repository holding this library's sources. Its plugins/<id>/ folders are
// tried before the installed plugin.
[[nodiscard]] std::optional<std::filesystem::path> development_source_root();

// The text of <translationsPath>/<locale>/<namespace>.json of the plugin:
// first from the development tree under `dev_root` (when given), then from the
// installed plugin. Errors: the id rule's text, the install directory's text,
// or "Translation not found: {pluginId}/{locale}/{namespace}".
[[nodiscard]] std::expected<std::string, std::string> read_plugin_translation_file(
    std::string_view plugin_id, std::string_view translations_path, std::string_view locale,
    std::string_view name_space, const shell::AppHandle& app,
    const std::optional<std::filesystem::path>& dev_root = development_source_root());

// The text of `entry` inside the installed plugin's directory. Errors: the
// install directory's text, or "Failed to read plugin extension: {reason}".
[[nodiscard]] std::expected<std::string, std::string> read_plugin_extension_file(std::string_view plugin_id,
                                                                                 std::string_view entry,
                                                                                 const shell::AppHandle& app);

}  // namespace zelk::plugin_runtime
