#pragma once
// The enrichment commands: `trigger_enrichment_catchup` (`libraryId`: optional string) and
// `get_enrichment_status` hand the request to the "zelk-server" plugin's pipeline (tasks on
// the runtime). The plugin registry comes from the shared state as `registry`.

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

// Main thread, while the table is built.
void add_catalogue_commands(shell::CommandSet& table);

}  // namespace zelk::host
