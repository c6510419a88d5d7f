#pragma once
// Activation: bringing an installed plugin into the running host. Its library
// is loaded and registered under the registry lock (held for the whole load),
// post-initialised, its load time recorded and its extension manifest built;
// `reload_plugin_from_install_dir` then tells the interface with
// "plugin:reloaded". Activation never writes the plugin store and sends no
// "plugin:state_changed": the callers record and announce the outcome.
//
// A second load of a plugin that is already registered is refused by the
// registry ("Plugin '{}' is already loaded") and never replaces it; callers
// that must not race (activate_plugin, the rollback) serialise through the
// plugin's lifecycle lock.
//
// Coroutines on the caller's task (any executor of the app's runtime). Logs
// under `Zelk::plugins::lifecycle::reload` (the post_init failure lines under
// `Zelk::plugins::lifecycle::unload`).

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelk/plugin_api/metadata.hpp"
#include "zelk/plugin_runtime/context.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::host {

using ManifestResult = std::expected<plugin_api::PluginExtensionManifest, std::string>;

// Whether the caller already holds the plugin's lifecycle lock, so that an
// unload made on the way (after a failed post_init) does not take it again.
enum class LifecycleLock : std::uint8_t { NotHeld, Held };

// Acknowledgement time the interface gets for a plugin surface activated from
// its install directory.
inline constexpr std::uint32_t kSurfaceAckTimeoutMs = 12'000;

// "Plugin '{}' library was parked after an unload drain timeout; restart the app to remount it"
[[nodiscard]] std::string activation_parked_text(std::string_view plugin_id);

// The "plugin:reloaded" payload of an activation from the install directory:
// {plugin_id, manifest, tx_id (null when none), ack_timeout_ms}.
[[nodiscard]] nlohmann::ordered_json activation_event_payload(const plugin_api::PluginExtensionManifest& manifest,
                                                              const std::optional<std::string>& tx_id);

// Loads `library` through a fresh alias copy (so the code now in the file is
// what runs, even while an older build of it is mapped) and registers it;
// the caller holds the registry lock for the whole call. Without an alias
// (the copy could not be made) the file itself is opened. Answers the id the
// library declares, or the registry's load error.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, plugin_api::PluginError>> load_plugin_from_library(
    plugin_runtime::PluginRegistry& registry, std::filesystem::path library, plugin_runtime::PluginContext base);

// Activates a plugin that is not loaded from `install_dir`'s canonical
// library (parked ids refused first), then sends "plugin:reloaded". Errors:
// the parked text, "No library found in install directory for plugin '{}'
// ({})", "load_plugin_from_library failed for '{}': {}", the texts of
// `finish_plugin_activation`, "Failed to emit plugin:reloaded event: {}"
// (the plugin then stays loaded).
[[nodiscard]] boost::asio::awaitable<ManifestResult> reload_plugin_from_install_dir(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, std::string plugin_id, std::filesystem::path install_dir,
    plugin_runtime::PluginContext base, shell::AppHandle app, std::optional<std::string> tx_id,
    LifecycleLock held = LifecycleLock::NotHeld);

// The common last step after a load registered `loaded_id`: post_init, load
// time, metadata, manifest. A failed post_init unloads the plugin again and
// fails with "post_init failed for '{}': {}". Other errors: "Plugin '{}' not
// found after activation". An id no longer registered succeeds at post_init
// and then fails at the metadata step.
[[nodiscard]] boost::asio::awaitable<ManifestResult> finish_plugin_activation(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, std::string loaded_id, shell::AppHandle app,
    LifecycleLock held);

// A base context for a lifecycle load: the app's managed services, or, when
// the download registry is not managed, the same context without it (as the
// start-up loads plugins).
[[nodiscard]] std::expected<plugin_runtime::PluginContext, std::string> lifecycle_base_context(const shell::AppHandle& app);

}  // namespace zelk::host
