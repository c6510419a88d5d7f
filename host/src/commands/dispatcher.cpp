/*
 * Builds the application's command table in one pass, letting each subsystem add its handlers to
 * the same table in the fixed order below; the filled table is returned by value.
 */
#include "commands/dispatcher.hpp"

#include "appearance/commands.hpp"
#include "catalogue/commands.hpp"
#include "client/commands.hpp"
#include "client/discovery_commands.hpp"
#include "diagnostics/commands.hpp"
#include "download_queue/commands.hpp"
#include "downloads/commands.hpp"
#include "environment/commands.hpp"
#include "plugins/commands.hpp"
#include "server_mode/commands.hpp"

namespace zelk::host::commands {

shell::CommandSet app_commands() {
  shell::CommandSet table;
  // Each subsystem adds its commands here as it lands.
  add_plugins_commands(table);
  // Every add_ function writes into this one table in turn.
  add_downloads_commands(table);
  add_download_queue_commands(table);
  add_client_commands(table);
  add_discovery_commands(table);
  add_server_mode_commands(table);
  add_appearance_commands(table);
  add_diagnostics_commands(table);
  add_environment_commands(table);
  add_catalogue_commands(table);
  return table;
}

}  // namespace zelk::host::commands
