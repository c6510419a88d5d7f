#pragma once
// The interface's commands around plugin health and safe mode:
//   get_safe_mode_state, clear_safe_mode, is_plugin_enabled, report_extension_health
//   (synchronous, main thread), get_plugin_health, get_all_plugin_health (asynchronous).
//
// They take the store ("registryState") for their own short step only and
// never hold it while they wait for the registry ("runtime"). Commands that
// need the store are refused by the shell until the plugin-system start-up
// has registered it; get_safe_mode_state answers "normal" then instead.

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

void add_health_commands(shell::CommandSet& table);

}  // namespace zelk::host
