#pragma once
// Pieces the plugin management commands share: their log target, the lock
// error record some of them answer with, the "plugin:state_changed" notice,
// and the guard on the folders they move or delete. Any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk/core/logging.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::host::management {

// `Zelk::plugins::commands::management`.
[[nodiscard]] const core::Logger& management_log();

// The `lock` PluginCommandError with "Failed to lock registry: {lock_error}",
// as the text the interface receives.
[[nodiscard]] std::string store_lock_error_record(std::string_view lock_error);

// {event, plugin_id}, keys in that order.
[[nodiscard]] nlohmann::ordered_json state_changed_payload(std::string_view event, std::string_view plugin_id);

// Sends "plugin:state_changed" to the interface (not through the event bus).
// Error: "Failed to emit event: {}".
[[nodiscard]] std::expected<void, std::string> emit_state_changed(const shell::AppHandle& app,
                                                                  const nlohmann::ordered_json& payload);

// The plugin's own folder, `plugins/<id>` of the app data directory, when
// the folder a store record names (`stored`) is exactly that one and is no
// symbolic link; anything else is refused before a file is moved or deleted,
// so a record pointing elsewhere cannot carry a lifecycle step outside
// `plugins/`. Errors: the install directory's text, or "Plugin '{}' folder
// {} is not its own folder {} in the plugins directory; refusing to touch
// it" ("... {} is a symbolic link; ..." for a link). Reads the file system.
[[nodiscard]] std::expected<std::filesystem::path, std::string> own_plugin_folder(const shell::AppHandle& app,
                                                                                 std::string_view plugin_id,
                                                                                 const std::filesystem::path& stored);

}  // namespace zelk::host::management
