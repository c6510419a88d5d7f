/*
 * Five synchronous commands over the DownloadQueue store held in app state under "queue". Each
 * fetches the store, reads its arguments in order, and stops at the first failure with that
 * error's text. On success it returns the store's result converted to JSON.
 */
#include "download_queue/commands.hpp"

#include <memory>
#include <string>
#include <utility>

#include "zelk/download_queue/adapters.hpp"
#include "zelk/download_queue/store.hpp"

namespace zelk::host {
namespace {

using Json = nlohmann::ordered_json;
using download_queue::DownloadQueue;
using shell::CommandResult;
using shell::Invoke;

// The item is built from plugin id, command and free-form JSON args before the store sees it, so a
// build failure enqueues nothing. The reply is the item the store returned, not the input.
CommandResult cmd_enqueue_download(const Invoke& call) {
  auto queue = call.state_arg<DownloadQueue>("queue");
  if (!queue) return std::unexpected(queue.error());
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) return std::unexpected(plugin_id.error());
  auto command = call.arg<std::string>("command", shell::read::string);
  if (!command) return std::unexpected(command.error());
  auto args = call.arg<Json>("args", shell::read::value);
  if (!args) return std::unexpected(args.error());
  auto item = download_queue::build_queue_item(*plugin_id, *command, std::move(*args));
  if (!item) return std::unexpected(item.error());
  auto stored = (*queue)->enqueue_queue_item(std::move(*item));
  if (!stored) return std::unexpected(stored.error());
  return download_queue::to_json_value(*stored);
}

// Returns every item, across all plugins.
CommandResult cmd_list_queue_items(const Invoke& call) {
  auto queue = call.state_arg<DownloadQueue>("queue");
  if (!queue) return std::unexpected(queue.error());
  return download_queue::to_json_array((*queue)->list_all_queue_items());
}

// Returns only the items recorded under the given plugin id.
CommandResult cmd_list_queue_items_by_plugin(const Invoke& call) {
  auto queue = call.state_arg<DownloadQueue>("queue");
  if (!queue) return std::unexpected(queue.error());
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) return std::unexpected(plugin_id.error());
  return download_queue::to_json_array((*queue)->list_plugin_queue_items(*plugin_id));
}

// The reply is the item as it stands after the store's retry.
CommandResult cmd_retry_queued_download(const Invoke& call) {
  auto queue = call.state_arg<DownloadQueue>("queue");
  if (!queue) return std::unexpected(queue.error());
  auto id = call.arg<std::string>("id", shell::read::string);
  if (!id) return std::unexpected(id.error());
  auto retried = (*queue)->retry_queue_item(*id);
  if (!retried) return std::unexpected(retried.error());
  return download_queue::to_json_value(*retried);
}

// Success replies with null; the cancelled item is not sent back.
CommandResult cmd_cancel_queued_download(const Invoke& call) {
  auto queue = call.state_arg<DownloadQueue>("queue");
  if (!queue) return std::unexpected(queue.error());
  auto id = call.arg<std::string>("id", shell::read::string);
  if (!id) return std::unexpected(id.error());
  auto cancelled = (*queue)->cancel_queue_item(*id);
  if (!cancelled) return std::unexpected(cancelled.error());
  return Json(nullptr);
}

}  // namespace

// These names are what the interface invokes; all five run synchronously on the main thread.
void add_download_queue_commands(shell::CommandSet& table) {
  table.add_sync("enqueue_download", cmd_enqueue_download);
  table.add_sync("list_queue_items", cmd_list_queue_items);
  table.add_sync("list_queue_items_by_plugin", cmd_list_queue_items_by_plugin);
  table.add_sync("retry_queued_download", cmd_retry_queued_download);
  table.add_sync("cancel_queued_download", cmd_cancel_queued_download);
}

}  // namespace zelk::host
