#pragma once
// What follows a runtime quarantine (third panic or time-out strike): the
// plugin is unloaded in the background and, when that worked and its install
// directory still holds a previous payload, rolled back to it; the interface
// then gets "plugin:auto_recovered". Strike counts are left as they are, so a
// restored plugin that fails once more is quarantined again at once.
//
// Logs under `Zelk::plugins::commands::invoke`, the two rollback lines under
// `Zelk::plugins::lifecycle::rollback`, with the fields `plugin_id` and `error`.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/plugin_runtime/strikes.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::host {

// Unload, then (on success) `auto_rollback_after_quarantine`; a failed unload
// is a warning naming the cause. Never fails; any executor of the app's runtime.
[[nodiscard]] boost::asio::awaitable<void> unload_quarantined_plugin(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, shell::AppHandle app, std::string plugin_id,
    plugin_runtime::QuarantineCause cause);

// Rolls back to `.previous` when there is one (store from the app state).
// Outcomes are logged; never fails.
[[nodiscard]] boost::asio::awaitable<void> auto_rollback_after_quarantine(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, shell::AppHandle app, std::string plugin_id);

// The registry's third-strike follow-up: `unload_quarantined_plugin` as a
// detached task on the app's runtime. Install it once at set-up with
// `SharedPluginRegistry::set_quarantine_follow_up`.
[[nodiscard]] plugin_runtime::QuarantineFollowUp lifecycle_quarantine_follow_up();

}  // namespace zelk::host
