#pragma once
// The media-server client's commands: `probe_server` and `set_web_server_trust` so far.

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

// Main thread, while the table is built.
void add_client_commands(shell::CommandSet& table);

}  // namespace zelk::host
