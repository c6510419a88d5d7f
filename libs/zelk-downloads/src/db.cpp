/*
 * Opens the one downloads database connection with SQLite's own mutex turned off, and keeps it
 * next to a mutex in a shared block. Locking takes that mutex and returns a guard that also holds
 * the block.
 */
#include "zelk/downloads/db.hpp"

#include <exception>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>

namespace zelk::downloads {

struct DownloadsDb::Shared {
  explicit Shared(SQLite::Database opened) : connection(std::move(opened)) {}
  std::mutex mutex;  // guards `connection`
  SQLite::Database connection;
};

std::expected<DownloadsDb, std::string> open_downloads_db(const std::filesystem::path& path) {
  // The host's lock is the only serialisation, so SQLite's own mutex is left out.
  const int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX;
  try {
    SQLite::Database connection(path.string(), flags, static_cast<int>(kDownloadsDbBusyTimeout.count()));
    return DownloadsDb(std::make_shared<DownloadsDb::Shared>(std::move(connection)));
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("Failed to open downloads DB at {}: {}", path.string(), error.what()));
  }
}

DownloadsDbGuard lock_downloads_db(const DownloadsDb& db) {
  std::unique_lock lock(db.shared_->mutex);
  // The guard keeps its own reference to the block, so the connection and its mutex stay alive
  // even if every handle is dropped before the guard.
  return DownloadsDbGuard(db.shared_, std::move(lock), &db.shared_->connection);
}

}  // namespace zelk::downloads
