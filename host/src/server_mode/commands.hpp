#pragma once
// The server-mode commands: `set_close_to_tray`, `restart_app`.

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

// Main thread, while the table is built.
void add_server_mode_commands(shell::CommandSet& table);

}  // namespace zelk::host
