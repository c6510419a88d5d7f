#pragma once
// The media-server client's commands: `probe_server` so far.

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

// Main thread, while the table is built.
void add_client_commands(shell::CommandSet& table);

}  // namespace zelk::host
