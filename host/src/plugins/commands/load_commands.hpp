#pragma once
// The interface's load commands: `load_plugin` (load an installed plugin, or
// reload it when it runs already, then "plugin:state_changed" "loaded"),
// `reload_plugin` (hot reload of a running plugin; answers its extension
// manifest) and `register_plugins_from_disk` (record in the store the plugin
// folders found under `plugins/`; answers the ids). The first two run on the
// runtime, the last on the main thread. Shared state: "registryState" (the
// plugin store) and "runtime" / "registry" (the plugin registry).

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

void add_load_commands(shell::CommandSet& table);

}  // namespace zelk::host
