#pragma once
// The host's side of surface activation: the broker put into application
// state by the plugin-system start-up, and the delivery behind the
// `report_surface_activation` command. Any thread; never blocks beyond the
// broker's short lock.

#include <expected>
#include <string>

#include "zelk/plugin_update/surface.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::host {

// Registers one empty broker (a second call keeps the first).
void register_surface_activation_broker(const shell::AppHandle& app);

// Hands the report to the waiting run. Before the broker exists the report
// is dropped and this succeeds; otherwise the broker's answer.
[[nodiscard]] std::expected<void, std::string> report_surface_activation(const shell::AppHandle& app,
                                                                         plugin_update::SurfaceActivationReport report);

}  // namespace zelk::host
