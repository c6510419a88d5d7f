#pragma once
// Process entry of the `zelk` program.

#include <span>

namespace zelk::host {

struct CliOptions {
  bool headless = false;      // --headless: no display, the in-process shell
  bool stdio_bridge = false;  // --stdio-bridge: commands and events over stdin/stdout
};

// Flags this entry does not know are left for later stages.
CliOptions parse_cli(std::span<char* const> args);

// The whole program: builds the runtime and the app, runs it on the calling thread (the main
// thread) and returns the exit code. Restarts the program in place when asked to.
int run_entry(int argc, char** argv);

}  // namespace zelk::host
