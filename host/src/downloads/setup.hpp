#pragma once
// The downloads subsystem at set-up: downloads.db, the download registry, its link to the
// event bus and its place in the shared state. Main thread, inside the set-up step, in the
// order the step calls them.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "events/bus.hpp"
#include "zelk/downloads/db.hpp"
#include "zelk/downloads/registry.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::host {

// downloads.db in `data_dir`, created when missing. Error: "Failed to open downloads database: {}".
[[nodiscard]] std::expected<downloads::DownloadsDb, std::string> open_downloads_database(
    const std::filesystem::path& data_dir);

// The registry on `db`, with what the tables hold. Error: "Failed to initialize download registry: {}".
[[nodiscard]] std::expected<std::shared_ptr<downloads::DownloadRegistry>, std::string> open_registry_for_app(
    const downloads::DownloadsDb& db);

// Gives the registry `bus` as its event sink and registers it for the download commands
// (`DownloadRegistry`) and for plugin contexts (`DownloadSessionHost`).
void link_download_registry(const shell::AppHandle& app, const std::shared_ptr<downloads::DownloadRegistry>& registry,
                            std::shared_ptr<EventBus> bus);

}  // namespace zelk::host
