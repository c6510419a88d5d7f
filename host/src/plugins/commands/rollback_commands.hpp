#pragma once
// The interface's `rollback_plugin` command: roll one plugin back to the
// version kept in its `.previous` payload, then announce
// "plugin:state_changed" {event "rolled_back", plugin_id}. Asynchronous (runs
// on the runtime); state: "registryState" (the plugin store) and "runtime"
// (the plugin registry).

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

void add_rollback_commands(shell::CommandSet& table);

}  // namespace zelk::host
