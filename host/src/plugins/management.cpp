/*
 * Small helpers shared by the plugin management commands: a logger, the answer for a failed lock,
 * the state-changed event payload and its emission, and a check that a stored folder path is the
 * plugin's own install folder. The function-local logger is the only state kept.
 */
#include "plugins/management.hpp"

#include <system_error>

#include <fmt/format.h>

#include "zelk/core/try.hpp"
#include "zelk/plugin_api/errors.hpp"
#include "zelk/plugin_runtime/install_dir.hpp"
#include "zelk/plugin_runtime/invoke.hpp"

namespace zelk::host::management {

const core::Logger& management_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::management"));
  return log;
}

std::string store_lock_error_record(std::string_view lock_error) {
  // Wraps the lock error in a lock-kind PluginCommandError and renders it as the command's error
  // answer.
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

std::expected<std::filesystem::path, std::string> own_plugin_folder(const shell::AppHandle& app,
                                                                   std::string_view plugin_id,
                                                                   const std::filesystem::path& stored) {
  // The id rule keeps this directly inside `plugins/`.
  ZELK_TRY(auto own, plugin_runtime::plugin_install_dir(app, plugin_id));
  // Paths are compared only by their normalized names. For example, a stored "plugins/y/../x"
  // normalizes to "plugins/x" and matches the own folder of x.
  const auto normal = [](std::filesystem::path p) {
    p = p.lexically_normal();
    return p.has_filename() ? p : p.parent_path();  // "plugins/x/" names plugins/x
  };
  if (normal(stored) != normal(own)) {
    return std::unexpected(fmt::format(
        "Plugin '{}' folder {} is not its own folder {} in the plugins directory; refusing to touch it", plugin_id,
        stored.string(), own.string()));
  }
  // If symlink_status fails, for example because the folder does not exist, ec is set and the
  // status is not a link. A missing folder therefore passes this check.
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(own, ec)))
    return std::unexpected(
        fmt::format("Plugin '{}' folder {} is a symbolic link; refusing to touch it", plugin_id, own.string()));
  // Returns the computed own path, not the stored one.
  return own;
}

}  // namespace zelk::host::management
