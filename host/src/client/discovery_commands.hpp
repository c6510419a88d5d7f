#pragma once
// Server discovery at the interface: the `discover_jellyfin_lan` command and the
// forwarding of DNS-SD discovery events.
//
// For tests, `ZELK_JELLYFIN_LAN_WINDOW_MS` shortens the 2 s answer window and
// `ZELK_JELLYFIN_LAN_TARGET` ("127.0.0.1:PORT") aims the probe at one endpoint
// in place of the LAN broadcast address.

#include "zelk/air/discovery.hpp"
#include "zelk/shell/app_handle.hpp"
#include "zelk/shell/invoke.hpp"

namespace zelk::host {

// Main thread, while the table is built.
void add_discovery_commands(shell::CommandSet& table);

// The application's DiscoveryEventCallback: one interface event per discovery event.
// Runs on the browse loop; a failed emit is logged and dropped.
void forward_discovery_events(const shell::AppHandle& app, air::DiscoveryEvent event);

}  // namespace zelk::host
