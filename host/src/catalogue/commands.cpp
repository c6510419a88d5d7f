/*
 * Exposes the enrichment pipeline as two asynchronous commands. Each takes the shared plugin
 * registry from application state, moves it into the matching catalogue function and replies with
 * that function's awaited result.
 */
#include "catalogue/commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "zelk/catalogue/enrichment.hpp"
#include "zelk/plugin_runtime/registry.hpp"

namespace zelk::host {
namespace {

using shell::CommandResult;
using shell::Invoke;

boost::asio::awaitable<CommandResult> cmd_trigger_enrichment_catchup(Invoke call) {
  auto library_id = call.optional_arg<std::string>("libraryId", shell::read::string);
  if (!library_id) co_return std::unexpected(library_id.error());
  // `libraryId` is decoded before the registry is fetched, so a badly typed id is reported even
  // when no registry is managed.
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(registry.error());
  co_return co_await catalogue::trigger_enrichment_catchup(std::move(*registry), std::move(*library_id));
}

boost::asio::awaitable<CommandResult> cmd_get_enrichment_status(Invoke call) {
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(registry.error());
  co_return co_await catalogue::get_enrichment_status(std::move(*registry));
}

}  // namespace

void add_catalogue_commands(shell::CommandSet& table) {
  table.add_async("trigger_enrichment_catchup", cmd_trigger_enrichment_catchup);
  table.add_async("get_enrichment_status", cmd_get_enrichment_status);
}

}  // namespace zelk::host
