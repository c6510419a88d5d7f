#pragma once
// Pieces the plugin management commands share: their log target, the lock
// error record some of them answer with, and the "plugin:state_changed"
// notice. Any thread.

#include <expected>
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

}  // namespace zelk::host::management
