#pragma once
// The download commands: `list_downloads`, `list_downloads_by_plugin`, `get_download` read the
// download registry (main thread); `pause_download`, `resume_download`, `cancel_download`
// hand the request to the plugin that owns the session (tasks on the runtime), which reports
// the new state back through its `DownloadSessionHost`.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/shell/invoke.hpp"

namespace zelk::host {

// Main thread, while the table is built.
void add_downloads_commands(shell::CommandSet& table);

// Runs `command` of `plugin_id` with `args` for a download control: the plugin registry is
// locked only to find the command; no store gate, no time limit. Answers the plugin's JSON
// value, or its error as text ("Command not found: {} (plugin: {})", "Plugin returned invalid
// JSON: {}", "Plugin '{}' panicked: {}", the plugin's own error). Any executor of the runtime.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>>
invoke_download_plugin_command(std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, std::string plugin_id,
                               std::string command, nlohmann::ordered_json args);

}  // namespace zelk::host
