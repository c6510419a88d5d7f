#pragma once
// The download queue at set-up: its store on downloads.db, its link to the event bus, the
// return of what a previous run left in flight, its place in the shared state; and, once the
// plugin system is ready, its worker.

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "events/bus.hpp"
#include "zelk/download_queue/store.hpp"
#include "zelk/download_queue/worker.hpp"
#include "zelk/downloads/db.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::host {

// The store on `db`. Error: "Failed to initialize download queue: {}". Main thread, set-up.
[[nodiscard]] std::expected<std::shared_ptr<download_queue::DownloadQueue>, std::string> open_download_queue_for_app(
    const downloads::DownloadsDb& db);

// Gives the store `bus` as its sink, returns orphaned in-flight items to pending (before any
// worker runs) and registers the store for the commands. Main thread, set-up.
void link_download_queue(const shell::AppHandle& app, const std::shared_ptr<download_queue::DownloadQueue>& queue,
                         std::shared_ptr<EventBus> bus);

// The running worker, as shared state: started once per run, never stopped.
struct DownloadQueueWorkerHandle {
  download_queue::QueueWorkerConfig config;
  std::atomic<bool> ended{false};  // set should the loop ever end (only with the runtime)
};

// The host's worker settings: the adapters' plugins, 2 s ticks, 5 s to 300 s back-off ×2 with
// 20 % jitter, one slot per plugin, 24 h maximum age, 10 s while a plugin is unavailable.
[[nodiscard]] download_queue::QueueWorkerConfig host_queue_worker_config();

// Starts the worker on the app's runtime with the registered store, `registry`, the plugin
// store's gate and `bus`; registers its handle and logs "✅ Download queue worker started".
// Without a registered store nothing starts (logged). Any thread of the runtime.
void start_download_queue_worker(const shell::AppHandle& app,
                                 std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry,
                                 std::shared_ptr<plugin_runtime::HostEventSink> bus);

}  // namespace zelk::host
