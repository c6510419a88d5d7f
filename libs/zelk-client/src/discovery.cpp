/*
 * Starts mDNS browsing for servers on the given executor and delivers results through the
 * callback; the outcome is logged, and a start failure is returned unchanged.
 */
#include "zelk/client/discovery.hpp"

#include "zelk/core/logging.hpp"

namespace zelk::client {

std::expected<void, std::string> start_server_discovery_task(air::DiscoveryClient& client,
                                                             const boost::asio::any_io_executor& executor,
                                                             air::DiscoveryEventCallback callback) {
  static const core::Logger log = core::logger(core::target("zelk_client::discovery"));
  log->info("📡 Starting mDNS server discovery...");
  auto started = air::start_mdns_browse(client, executor, std::move(callback));
  if (!started) {
    log->error("❌ Failed to start discovery: {}", started.error());
    // The browse error goes back as is, so the caller sees its own text.
    return started;
  }
  log->info("✅ Server discovery started");
  return {};
}

}  // namespace zelk::client
