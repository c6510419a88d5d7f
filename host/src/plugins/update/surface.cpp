/*
 * Puts one activation broker into application state and forwards surface activation reports to it.
 * A missing broker counts as success, so reports sent before it exists are dropped.
 */
#include "plugins/update/surface.hpp"

#include <memory>

namespace zelk::host {

void register_surface_activation_broker(const shell::AppHandle& app) {
  app.manage(std::make_shared<plugin_update::SurfaceActivationBroker>());
}

std::expected<void, std::string> report_surface_activation(const shell::AppHandle& app,
                                                           plugin_update::SurfaceActivationReport report) {
  auto broker = app.try_state<plugin_update::SurfaceActivationBroker>();
  if (!broker) return {};
  return broker->deliver_surface_activation(std::move(report));
}

}  // namespace zelk::host
