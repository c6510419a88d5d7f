#pragma once
// Process entry of the `zelk` program.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zelk::host {

struct CliOptions {
  bool headless = false;      // --headless: no display, the in-process shell
  bool stdio_bridge = false;  // --stdio-bridge: commands and events over stdin/stdout
};

// Flags this entry does not know are left for later stages.
CliOptions parse_cli(std::span<char* const> args);

// The shell configuration document, relative to the working directory.
inline constexpr std::string_view kShellConfigPath = "config/shell.json";
inline constexpr std::string_view kDefaultProductName = "Application";

// The `productName` text of `<base>/config/shell.json`; "Application" when the file is
// missing or unreadable, is not JSON, or has no text `productName`. Never fails; any thread.
std::string read_product_name(const std::filesystem::path& base = std::filesystem::current_path());

// The whole program: installs the panic hook, builds the runtime, loads `.env`, builds and runs
// the app on the calling thread (the main thread) and returns the exit code: 1 when building
// fails. Restarts the program in place when asked to.
int run_entry(int argc, char** argv);

}  // namespace zelk::host
