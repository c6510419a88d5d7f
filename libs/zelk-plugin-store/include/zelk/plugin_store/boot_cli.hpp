#pragma once
// The safe-mode options of the command line.
//
// Parsed once by set-up and registered as shared state; read-only afterwards,
// so any thread may read it.

#include <span>
#include <string>

namespace zelk::plugin_store {

struct BootCliOptions {
  bool safe_mode = false;  // "-S", "--safe-mode" or "--safe-mode-persist": no plugin loads this run
  bool persist = false;    // "--safe-mode-persist": safe mode is stored as well
  bool operator==(const BootCliOptions&) const = default;
};

// `args` is the whole command line; the first entry (the program path) is
// never matched. Arguments compare whole and case-sensitively; anything else,
// repeats and "--safe-mode=value" forms are ignored. Pure.
[[nodiscard]] BootCliOptions parse_boot_cli_options(std::span<const std::string> args);

}  // namespace zelk::plugin_store
