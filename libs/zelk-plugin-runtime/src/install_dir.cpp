/*
 * Resolves a plugin's installation folder, which is its config folder under the app data
 * directory, after the plugin id has been validated.
 */
#include "zelk/plugin_runtime/install_dir.hpp"

#include "zelk/plugin_api/ids.hpp"
#include "zelk/plugin_api/records.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::plugin_runtime {

std::expected<std::filesystem::path, std::string> plugin_install_dir(const shell::AppHandle& app,
                                                                     std::string_view plugin_id) {
  if (auto valid = plugin_api::validate_plugin_id(plugin_id); !valid) return std::unexpected(valid.error());
  auto base = app.paths().app_data_dir();
  // If the app data directory is missing, its error comes back with a prefix.
  if (!base) return std::unexpected("Failed to get app data directory: " + base.error());
  return plugin_api::plugin_config_dir(*base, plugin_id);
}

}  // namespace zelk::plugin_runtime
