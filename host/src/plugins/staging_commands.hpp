#pragma once
// Staging a package file the interface holds in memory before it is
// installed: `save_temp_plugin_file` writes it into the staging folder
// `zelk-plugins` of the per-user private directory, `delete_temp_plugin_file`
// removes such a file again and nothing outside that folder; the inspection
// commands report a file's size and kind, preview a package without unpacking
// it, return its manifest and check its signature record. The package readers
// run on the blocking pool. Added by `add_plugins_commands`.

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

void add_plugin_staging_commands(shell::CommandSet& table);

}  // namespace zelk::host
