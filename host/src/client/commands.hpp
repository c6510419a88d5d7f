#pragma once
// The media-server client commands: server connection and pairing, library browsing,
// preferences and the web-trust commands (`set_web_server_trust`, `web_trust_fetch`).

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

// Main thread, while the table is built.
void add_client_commands(shell::CommandSet& table);

}  // namespace zelk::host
