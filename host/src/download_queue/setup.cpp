/*
 * Wires the download queue into the app at set-up. open_download_queue_for_app opens the store.
 * link_download_queue gives it a sink, recovers orphaned items and registers it as state.
 * start_download_queue_worker later finds that registered store and spawns the worker coroutine on
 * the runtime, so it must run after the linking.
 */
#include "download_queue/setup.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "plugins/store_access.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/download_queue/adapters.hpp"

namespace zelk::host {
namespace {

const core::Logger& builder_log() {
  // A function-local static, so the logger is created once, on first use.
  static const core::Logger log = core::logger(core::target("app_builder"));
  return log;
}

}  // namespace

std::expected<std::shared_ptr<download_queue::DownloadQueue>, std::string> open_download_queue_for_app(
    const downloads::DownloadsDb& db) {
  auto queue = download_queue::open_download_queue_store(db);
  // The store's own error text is kept after the fixed prefix.
  if (!queue) return std::unexpected(fmt::format("Failed to initialize download queue: {}", queue.error()));
  return std::move(*queue);
}

void link_download_queue(const shell::AppHandle& app, const std::shared_ptr<download_queue::DownloadQueue>& queue,
                         std::shared_ptr<EventBus> bus) {
  queue->set_queue_event_sink(std::move(bus));
  // Recovery runs before the store is registered, so no command can reach it while orphaned items
  // are still marked in flight.
  queue->recover_orphaned_queue_items();
  app.manage(queue);
}

download_queue::QueueWorkerConfig host_queue_worker_config() {
  download_queue::QueueWorkerConfig config;
  config.plugin_ids = download_queue::adapter_plugin_ids();
  return config;
}

void start_download_queue_worker(const shell::AppHandle& app,
                                 std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry,
                                 std::shared_ptr<plugin_runtime::HostEventSink> bus) {
  auto queue = app.try_state<download_queue::DownloadQueue>();
  if (!queue) {
    builder_log()->error("❌ Download queue worker not started: no download queue");
    return;
  }
  // The handle is shared by the app's state and the completion handler, so it outlives the
  // coroutine either way.
  auto handle = std::make_shared<DownloadQueueWorkerHandle>();
  handle->config = host_queue_worker_config();
  download_queue::QueueWorkerHandles handles;
  handles.queue = std::move(queue);
  handles.registry = std::move(registry);
  // Captures the app by value and builds the store access afresh each time the worker asks for it.
  handles.store_access = [app] { return store_access_from_app(app); };
  // The bus the store announces on, unless the plugin system was handed its own.
  handles.sink = bus ? std::move(bus) : handles.queue->queue_event_sink();
  auto worker = download_queue::run_download_queue_worker(handle->config, std::move(handles));
  // The completion handler ignores any exception and only marks the handle ended, whether the loop
  // returned or threw.
  boost::asio::co_spawn(app.runtime(), std::move(worker), [handle](const std::exception_ptr&) {
    handle->ended.store(true);
  });
  app.manage(handle);
  builder_log()->info("✅ Download queue worker started");
}

}  // namespace zelk::host
