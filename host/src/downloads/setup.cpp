/*
 * Opens downloads.db, builds the download registry on it and wires that registry into the event
 * bus and the shared state, turning each failure into the text set-up reports. The registry needs
 * the open database and the link needs the registry, so set-up calls the three in that order.
 */
#include "downloads/setup.hpp"

#include <fmt/format.h>

#include "zelk/plugin_runtime/host_services.hpp"

namespace zelk::host {

std::expected<downloads::DownloadsDb, std::string> open_downloads_database(const std::filesystem::path& data_dir) {
  auto db = downloads::open_downloads_db(data_dir / "downloads.db");
  if (!db) return std::unexpected(fmt::format("Failed to open downloads database: {}", db.error()));
  return std::move(*db);
}

std::expected<std::shared_ptr<downloads::DownloadRegistry>, std::string> open_registry_for_app(
    const downloads::DownloadsDb& db) {
  auto registry = downloads::open_download_registry(db);
  if (!registry) return std::unexpected(fmt::format("Failed to initialize download registry: {}", registry.error()));
  return std::move(*registry);
}

void link_download_registry(const shell::AppHandle& app, const std::shared_ptr<downloads::DownloadRegistry>& registry,
                            std::shared_ptr<EventBus> bus) {
  registry->set_registry_event_sink(std::move(bus));
  app.manage(registry);
  // The same registry object is registered a second time, under the session-host type that plugins
  // report session state through.
  app.manage<plugin_runtime::DownloadSessionHost>(registry);
}

}  // namespace zelk::host
