#pragma once
// The plugin system's commands (platform facts, readiness, packages,
// invocation, loading, enabling, uninstalling, rollback, health, metadata,
// interface extensions), added to the application's one command table.

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

// Main thread, while the table is built.
void add_plugins_commands(shell::CommandSet& table);

}  // namespace zelk::host
