/*
 * Forwards an interface request into a plugin. The command collects the registry, the store, the
 * target plugin id, the command name and an arbitrary JSON args value. It hands all of them to the
 * runtime's invoke routine and returns that routine's result unchanged. The store is wrapped in a
 * SharedStoreAccess owned through a shared pointer, so the invocation shares ownership of it.
 */
#include "plugins/commands/invoke_commands.hpp"

#include <memory>
#include <string>

#include "plugins/store_access.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/plugin_runtime/invoke.hpp"
#include "zelk/plugin_runtime/registry.hpp"

namespace zelk::host {
namespace {

using shell::CommandResult;
using shell::Invoke;

boost::asio::awaitable<CommandResult> invoke_plugin_command(Invoke call) {
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(registry.error());
  auto store = call.state_arg<plugin_store::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(store.error());
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  auto command = call.arg<std::string>("command", shell::read::string);
  if (!command) co_return std::unexpected(command.error());
  // Read with read::value, so any JSON shape is accepted here and passed through as is.
  auto args = call.arg<nlohmann::ordered_json>("args", shell::read::value);
  if (!args) co_return std::unexpected(args.error());

  // Every argument is moved in, so the call's parsed copies are not used after this point.
  co_return co_await plugin_runtime::invoke_plugin_command(std::move(*registry),
                                                    std::make_shared<SharedStoreAccess>(std::move(*store)),
                                                    call.app(), std::move(*plugin_id), std::move(*command),
                                                    std::move(*args));
}

}  // namespace

void add_invoke_commands(shell::CommandSet& table) { table.add_async("invoke_plugin_command", invoke_plugin_command); }

}  // namespace zelk::host
