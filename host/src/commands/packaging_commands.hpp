#pragma once
// Interface commands over plugin packages.
//
//   calculate_plugin_hash    sync  `pluginPath` -> the package digest (a `.zpk`)
//                                  or the file's SHA-256, as lowercase hex
//   verify_plugin_signature  sync  `pluginPath`, `signature` (PluginSignature)
//                                  -> PackageVerification {status, message, signature}
//
// Both read the file on the thread that serves the command and keep nothing.

#include "zelk/shell/invoke.hpp"

namespace zelk::host::commands {

void add_packaging_commands(shell::CommandSet& table);

}  // namespace zelk::host::commands
