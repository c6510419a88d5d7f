#pragma once
// `disable_plugin` and `enable_plugin`, both on the runtime. Disabling
// unloads first and then stores `enabled` false; enabling stores `enabled`
// true first and then loads (or reloads) the plugin, so a plugin that fails to
// load stays enabled, pending a restart, with the load error recorded; that
// failure sends no notice. Success ends with "plugin:state_changed"
// ("disabled" / "enabled"). Shared state: "registryState" (the plugin store)
// and "runtime" (the plugin registry); the store's mutex is never held across
// the unload or the load.

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

void add_enable_commands(shell::CommandSet& table);

}  // namespace zelk::host
