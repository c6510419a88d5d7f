#pragma once
// Reload: a running plugin replaced by a fresh load of the library file it
// was loaded from (so whatever lies in that file now is what runs). When the
// fresh load fails, the install directory is rolled back to its `.previous`
// payload, a PLUGIN_ROLLBACK incident is reported, the restored version is
// loaded instead and the store follows it. Also the load-or-reload entry
// `activate_plugin`.
//
// Lock order: lifecycle lock (held across the whole reload, drain included),
// then the registry lock (short sections and each library load), then the
// plugin's instance lock; the store's mutex only inside the store sync.
// Coroutines on the caller's task; logs under `Zelk::plugins::lifecycle::reload`.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "plugins/lifecycle/activation.hpp"

namespace zelk::host {

// Why a plugin is reloaded; shown in the success line only.
enum class ReloadReason : std::uint8_t { ManualOrInstall };
[[nodiscard]] std::string_view to_string(ReloadReason reason);

// "Auto rollback after reload failure"
inline constexpr std::string_view kReloadRollbackDetail = "Auto rollback after reload failure";

// The "plugin:reloaded" payload of a reload: {plugin_id, manifest}.
[[nodiscard]] nlohmann::ordered_json reload_event_payload(const plugin_api::PluginExtensionManifest& manifest);

// Takes the plugin's lifecycle lock and runs `reload_plugin_locked`.
[[nodiscard]] boost::asio::awaitable<ManifestResult> reload_plugin_lifecycle(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, std::string plugin_id, plugin_runtime::PluginContext base,
    shell::AppHandle app);

// The reload; the caller holds the plugin's lifecycle lock. Errors: the
// parked texts, "Plugin '{}' is not loaded or is a static plugin", the
// registry's refusal, "Invalid plugin library path for '{}'", "Reload failed
// ({}) and rollback failed: {}", "Rollback completed but no library found for
// '{}'", "Reload failed and rollback reload failed: {}", the texts of
// `finish_plugin_activation`, "Failed to emit plugin:reloaded event: {}".
[[nodiscard]] boost::asio::awaitable<ManifestResult> reload_plugin_locked(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, std::string plugin_id, plugin_runtime::PluginContext base,
    shell::AppHandle app);

// Load or reload under the plugin's lifecycle lock, so two activations of one
// plugin run one after the other: a plugin loaded from a library is reloaded
// (`install_dir` unused); any other is activated from `install_dir`.
[[nodiscard]] boost::asio::awaitable<ManifestResult> activate_plugin(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, std::string plugin_id, std::filesystem::path install_dir,
    plugin_runtime::PluginContext base, shell::AppHandle app);

}  // namespace zelk::host
