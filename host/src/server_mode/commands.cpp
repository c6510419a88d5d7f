/*
 * Registers the two synchronous server-mode commands; each reads its arguments from the call, runs
 * the matching server-mode function on the app handle, and answers JSON null on success or the
 * error text otherwise.
 */
#include "server_mode/commands.hpp"

#include <nlohmann/json.hpp>

#include "server_mode/server_mode.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::host {
namespace {

using shell::CommandResult;
using shell::Invoke;

CommandResult cmd_set_close_to_tray(const Invoke& call) {
  auto enabled = call.arg<bool>("enabled", shell::read::boolean);
  if (!enabled) return std::unexpected(enabled.error());
  // The flag, store and tray steps all happen inside apply_close_to_tray; its failure text is
  // passed back unchanged.
  if (auto applied = apply_close_to_tray(call.app(), *enabled); !applied) return std::unexpected(applied.error());
  return nlohmann::ordered_json(nullptr);
}

CommandResult cmd_restart_app(const Invoke& call) {
  core::logger(core::target("app_lifecycle"))->info("🔄 Restart requested from the UI");
  call.app().restart();
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

void add_server_mode_commands(shell::CommandSet& table) {
  table.add_sync("set_close_to_tray", cmd_set_close_to_tray);
  table.add_sync("restart_app", cmd_restart_app);
}

}  // namespace zelk::host
