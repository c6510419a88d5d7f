#pragma once
// The application's own commands: one table, by exact name. Synchronous commands run on the
// main thread; asynchronous ones run as tasks on the runtime. Arguments come from the call's
// payload (camelCase keys) and from shared state registered by set-up; the shell rejects
// unknown names, missing or mistyped arguments and state that is not registered yet, before
// a body runs. Each subsystem adds its own from `host/src/<subsystem>/commands.cpp`, handlers
// named `cmd_<command>`. Names of plugin commands ("plugin:<plugin>|<command>") never reach
// this table.

#include "zelk/shell/invoke.hpp"

namespace zelk::host::commands {

// The table, built on the main thread before the app runs.
[[nodiscard]] shell::CommandSet app_commands();

}  // namespace zelk::host::commands
