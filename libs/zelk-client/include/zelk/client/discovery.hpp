#pragma once

// Starting the DNS-SD discovery of the client: logs the start and its outcome
// around `zelk::air::start_mdns_browse`. Called once on the set-up path.

#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "zelk/air/discovery.hpp"

namespace zelk::client {

// The browse loop runs detached on `executor`; the browse error comes back as it is.
[[nodiscard]] std::expected<void, std::string> start_server_discovery_task(air::DiscoveryClient& client,
                                                                           const boost::asio::any_io_executor& executor,
                                                                           air::DiscoveryEventCallback callback);

}  // namespace zelk::client
