#pragma once
// Rollback to the previous version: the plugin is unloaded, its `.previous`
// payload made live again (the rejected one set aside), the restored version
// loaded with a fresh context, the store brought in line and a
// PLUGIN_ROLLBACK incident reported. Used for the user's `rollback_plugin`
// and after a runtime quarantine (`automatic`).
//
// Lock order: the plugin's lifecycle lock for the whole rollback, then the
// registry lock in short sections (and for each library load); the store's
// mutex only for its own steps, never across an await. Nothing inside takes
// the lifecycle lock again. Coroutines on the caller's task.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "plugins/lifecycle/activation.hpp"
#include "zelk/plugin_store/plugin_store.hpp"

namespace zelk::host {

inline constexpr std::string_view kUserRollbackDetail = "User rollback to .previous/";
inline constexpr std::string_view kAutoRollbackDetail = "Auto rollback after runtime quarantine";

// "Plugin '{}' library was parked after an unload drain timeout; restart the app before rolling back"
[[nodiscard]] std::string rollback_parked_text(std::string_view plugin_id);

// The restored version's manifest, or: the refusal of an `install_dir` that
// is not the plugin's own folder in `plugins/` (management::own_plugin_folder;
// nothing is touched then), the parked refusal, "Failed to unload
// '{}' before rollback: {}", the swap's text, the context's text, the load's
// text (the store record is then quarantined with reason load_failed),
// "Failed to lock registry: {}", the store sync's text (the restored version
// stays loaded; no incident). `store` and `registry` must not be null.
[[nodiscard]] boost::asio::awaitable<ManifestResult> rollback_plugin_to_previous(
    std::string plugin_id, std::filesystem::path install_dir, std::shared_ptr<plugin_store::SharedPluginStore> store,
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, shell::AppHandle app, bool automatic);

// The plugin's stored install directory when it holds a non-empty
// `.previous`; none for an unknown id or nothing to roll back to. The caller
// holds the store's lock. Reads the file system; changes nothing.
[[nodiscard]] std::optional<std::filesystem::path> previous_payload_install_dir(const plugin_store::PluginStore& store,
                                                                                std::string_view plugin_id);

// True when a previous payload was present and is now live; false when there
// was none (nothing touched); else the swap's error text. Blocking.
[[nodiscard]] std::expected<bool, std::string> rollback_files_if_previous(const std::filesystem::path& install_dir);

}  // namespace zelk::host
