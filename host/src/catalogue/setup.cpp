/*
 * Creates one GraphQL client for the configured shop API address and stores it in application
 * state twice: under its own type and under the HostGraphQL type, both sharing the same object.
 */
#include "catalogue/setup.hpp"

#include "zelk/plugin_runtime/host_services.hpp"

namespace zelk::host {

std::shared_ptr<catalogue::PluginGraphQLClient> setup_catalogue_client(const shell::AppHandle& app,
                                                                       const AppConfig& config) {
  auto client = catalogue::PluginGraphQLClient::create(config.shop_api_url);
  app.manage(client);
  app.manage<plugin_runtime::HostGraphQL>(client);
  return client;
}

}  // namespace zelk::host
