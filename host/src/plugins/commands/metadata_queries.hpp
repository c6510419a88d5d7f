#pragma once
// What the loaded plugins declare, on the runtime, from the registry alone
// ("registry"; the store is not asked): `list_plugins` (ids),
// `get_plugin_metadata` (one record; "Plugin not found: {}") and
// `list_plugins_with_metadata` (every readable record). Each holds the
// registry's lock for the whole command; the lists keep the registry's order.

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

void add_metadata_query_commands(shell::CommandSet& table);

}  // namespace zelk::host
