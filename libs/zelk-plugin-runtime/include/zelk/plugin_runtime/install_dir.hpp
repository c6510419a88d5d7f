#pragma once
// Where a plugin is installed: <app data>/plugins/<id>. Any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zelk/shell/app_handle.hpp"

namespace zelk::plugin_runtime {

// The path only, nothing is created. Errors in this order: "Invalid plugin id: '{id}'", then
// "Failed to get app data directory: {error}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> plugin_install_dir(const shell::AppHandle& app,
                                                                                   std::string_view plugin_id);

}  // namespace zelk::plugin_runtime
