/*
 * Two synchronous diagnostics commands: one returns a freshly gathered system report as JSON, the
 * other saves interface-supplied text into the download folder and returns the written path.
 */
#include "diagnostics/commands.hpp"

#include <string>

#include "diagnostics/diagnostics.hpp"
#include "zelk/os/text.hpp"

namespace zelk::host {
namespace {

using shell::CommandResult;
using shell::Invoke;

CommandResult cmd_collect_system_diagnostic(const Invoke&) {
  return diagnostics::to_json(diagnostics::collect_system_info());
}

// Both arguments are read before anything is written, so a missing or non-string argument returns
// its read error with no file touched. On success the path comes back as lossily converted UTF-8
// text.
CommandResult cmd_write_diagnostic_file(const Invoke& call) {
  auto filename = call.arg<std::string>("filename", shell::read::string);
  if (!filename) return std::unexpected(filename.error());
  auto content = call.arg<std::string>("content", shell::read::string);
  if (!content) return std::unexpected(content.error());
  auto written = diagnostics::write_diagnostic_file(call.app().paths(), *filename, *content);
  if (!written) return std::unexpected(written.error());
  return os::to_utf8_lossy(written->string());
}

}  // namespace

void add_diagnostics_commands(shell::CommandSet& table) {
  table.add_sync("collect_system_diagnostic", cmd_collect_system_diagnostic);
  table.add_sync("write_diagnostic_file", cmd_write_diagnostic_file);
}

}  // namespace zelk::host
