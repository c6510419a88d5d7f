#pragma once
// The plugin pages' list and recovery commands, both on the runtime:
// `list_installed_plugins` (every stored plugin with its readiness and the
// version running now) and `clear_plugin_quarantine` (reset the stored
// health, enable, forget the strikes and reload in place; a failed reload
// leaves the plugin pending a restart and is reported in the
// "plugin:state_changed" "quarantine_cleared" notice, not as an error).
// Shared state: "registryState" (the plugin store), "runtime" / "registry"
// (the plugin registry), and the strike counters when managed. The store's
// mutex is never held while the registry is awaited.

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

void add_management_commands(shell::CommandSet& table);

}  // namespace zelk::host
