#pragma once
// The commands that install a plugin from a package file on the local disk:
// `install_plugin_from_path` (replies null) and `hotload_plugin` (replies the
// plugin id). Both extract the package in the per-user private directory,
// pass the install gates and end in the update transaction. Added to the
// plugin system's table by `add_plugins_commands`.

#include <filesystem>

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

// The file name extension is exactly "zpk" or "zip" (a name that is only ".zpk" has none).
[[nodiscard]] bool is_plugin_package_path(const std::filesystem::path& path);

// Main thread, while the table is built.
void add_plugin_install_commands(shell::CommandSet& table);

}  // namespace zelk::host
