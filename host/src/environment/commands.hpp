#pragma once
// The environment commands: `get_app_environment`, `get_device_ui_mode`, `read_file_base64`.

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

// Main thread, while the table is built.
void add_environment_commands(shell::CommandSet& table);

}  // namespace zelk::host
