/*
 * Builds the media-server client at set-up. setup_client_core registers WebTrust and picks this
 * run's discovery factory from the headless flag and ZELK_MDNS_DISCOVERY. It then hands that
 * factory to init_client_core, which registers the ClientFacade only after the client's runtime
 * and discovery have started.
 */
#include "client/setup.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "client/discovery_commands.hpp"
#include "zelk/client/session_forwarding.hpp"
#include "zelk/client/web_trust.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::host {
namespace {

core::Logger builder_log() { return core::logger("Zelk::app_builder"); }

}  // namespace

client::DiscoveryFactory discovery_for_run(bool headless, const char* mdns_setting) {
  // In a headless run only the exact text "1" enables discovery, so unset, "0" or "true" all give
  // a null factory. A non-headless run always gets the factory.
  if (headless && (mdns_setting == nullptr || std::string_view(mdns_setting) != "1")) return nullptr;
  return [] { return air::create_discovery_client(air::Timings{}); };
}

std::expected<void, std::string> init_client_core(const shell::AppHandle& app, ClientCoreOptions options) {
  auto client = std::make_shared<client::ZelkClient>(options.timings);
  // The callback copies app, so discovery events can still reach the interface after this function
  // returns.
  auto callback = std::make_shared<const std::function<void(air::DiscoveryEvent)>>(
      [app](air::DiscoveryEvent event) { forward_discovery_events(app, std::move(event)); });
  // On failure this returns before manage, so no facade is registered.
  if (auto started = client->init_client_runtime(app.runtime(), std::move(callback), options.discovery); !started)
    return std::unexpected(fmt::format("Failed to initialize ZelkClient: {}", started.error()));
  app.manage(std::make_shared<client::ClientFacade>(client::ClientFacade{std::move(client)}));
  return {};
}

void setup_client_core(const shell::AppHandle& app, bool headless) {
  // Registered before the client is created, so it exists even when initialisation fails below.
  app.manage(std::make_shared<client::WebTrust>());
  builder_log()->info("📦 Initializing zelk-client core...");
  auto discovery = discovery_for_run(headless, std::getenv("ZELK_MDNS_DISCOVERY"));
  if (!discovery) builder_log()->info("📡 mDNS discovery off in this headless run (ZELK_MDNS_DISCOVERY=1 turns it on)");
  if (auto done = init_client_core(app, ClientCoreOptions{std::move(discovery)}); !done) {
    builder_log()->error("❌ Failed to initialize zelk-client: {}", done.error());
    return;
  }
  builder_log()->info("✅ Zelk-client core initialized");
}

}  // namespace zelk::host
