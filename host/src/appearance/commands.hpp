#pragma once
// The appearance commands: `save_appearance_settings`, `set_window_background_color`.

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

// Main thread, while the table is built.
void add_appearance_commands(shell::CommandSet& table);

}  // namespace zelk::host
