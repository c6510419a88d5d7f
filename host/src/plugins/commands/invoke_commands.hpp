#pragma once
// The interface's road into plugin code: the asynchronous command
// `invoke_plugin_command` with the arguments `pluginId`, `command` and `args`,
// over the shared state "registry" (the plugin registry), "registryState"
// (the plugin store) and the app handle. The shell refuses it until the
// plugin-system start-up has registered the store.

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

void add_invoke_commands(shell::CommandSet& table);

}  // namespace zelk::host
