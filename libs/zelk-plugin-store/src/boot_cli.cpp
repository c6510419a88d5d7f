/*
 * Turns command-line arguments into boot options; `--safe-mode-persist` sets persist as well as
 * safe mode.
 */
#include "zelk/plugin_store/boot_cli.hpp"

namespace zelk::plugin_store {

BootCliOptions parse_boot_cli_options(std::span<const std::string> args) {
  BootCliOptions options;
  // Index 0, the program name, is skipped.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (arg == "-S" || arg == "--safe-mode") {
      options.safe_mode = true;
    } else if (arg == "--safe-mode-persist") {
      options.safe_mode = true;
      options.persist = true;
    }
  }
  return options;
}

}  // namespace zelk::plugin_store
