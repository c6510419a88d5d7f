#pragma once
// The media-server client core at set-up: the one `ZelkClient`, its DNS-SD
// discovery started on the runtime with its events forwarded to the
// interface, and the `ClientFacade` registered for the client commands (only
// when all of that worked). The web view's `WebTrust` is registered beside it.
//
// Discovery: a desktop run browses the real network; a headless run (scripts
// and tests) does not, unless `ZELK_MDNS_DISCOVERY=1` turns the real querier
// on (the namespace tests do, inside a network namespace of their own).

#include <expected>
#include <string>

#include "zelk/client/client.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::host {

struct ClientCoreOptions {
  client::DiscoveryFactory discovery;  // none: the client runs without discovery
  client::Timings timings{};
};

// The discovery of this run: the real querier on the desktop, or in a headless
// run where `mdns_setting` is "1"; else none.
[[nodiscard]] client::DiscoveryFactory discovery_for_run(bool headless, const char* mdns_setting);

// Creates the client, stores the runtime, starts discovery and registers the
// facade. Fails with "Failed to initialize ZelkClient: {}", registering
// nothing. Main thread, once.
[[nodiscard]] std::expected<void, std::string> init_client_core(const shell::AppHandle& app, ClientCoreOptions options);

// The set-up step's part: registers the web trust, then `init_client_core`
// with this run's discovery; logs the outcome and never fails. Main thread.
void setup_client_core(const shell::AppHandle& app, bool headless);

}  // namespace zelk::host
