#pragma once
// The diagnostics commands: `collect_system_diagnostic`, `write_diagnostic_file`.

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

// Main thread, while the table is built.
void add_diagnostics_commands(shell::CommandSet& table);

}  // namespace zelk::host
