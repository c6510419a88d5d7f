#pragma once
// `unload_plugin` (stop a running plugin, leave it installed) and
// `uninstall_plugin` (stop it, delete its folder inside `plugins/` and its
// store entry), both on the runtime, each ending with "plugin:state_changed"
// ("unloaded" / "uninstalled"). A plugin stored as bundled with the build is
// refused by uninstall before anything happens, and a plugin built into the
// host (no library of its own) is refused by both rather than reported as
// stopped while it keeps running. Shared state: "registryState" (the plugin
// store) and "runtime" (the plugin registry); the store's mutex is released
// across the unload.

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

void add_uninstall_commands(shell::CommandSet& table);

}  // namespace zelk::host
