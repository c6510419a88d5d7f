#pragma once
// The catalogue client at set-up: one PluginGraphQLClient on the shop API address of the
// configuration, registered as shared state for every plugin context (`HostGraphQL`).
// Main thread, right after the configuration is registered and before the plugin system starts.

#include <memory>

#include "config/app_config.hpp"
#include "zelk/catalogue/graphql_client.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::host {

// Sends nothing; an unusable address shows on the first call.
std::shared_ptr<catalogue::PluginGraphQLClient> setup_catalogue_client(const shell::AppHandle& app,
                                                                       const AppConfig& config);

}  // namespace zelk::host
