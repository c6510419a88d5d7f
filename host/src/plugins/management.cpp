#include "plugins/management.hpp"

#include <fmt/format.h>

#include "zelk/plugin_api/errors.hpp"
#include "zelk/plugin_runtime/invoke.hpp"

namespace zelk::host::management {

const core::Logger& management_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::management"));
  return log;
}

std::string store_lock_error_record(std::string_view lock_error) {
  return plugin_runtime::command_error_answer(
      plugin_api::PluginCommandError::lock(fmt::format("Failed to lock registry: {}", lock_error)));
}

nlohmann::ordered_json state_changed_payload(std::string_view event, std::string_view plugin_id) {
  return nlohmann::ordered_json{{"event", event}, {"plugin_id", plugin_id}};
}

std::expected<void, std::string> emit_state_changed(const shell::AppHandle& app,
                                                    const nlohmann::ordered_json& payload) {
  if (auto sent = app.emit("plugin:state_changed", payload); !sent)
    return std::unexpected(fmt::format("Failed to emit event: {}", sent.error()));
  return {};
}

}  // namespace zelk::host::management
