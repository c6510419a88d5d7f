#pragma once
// downloads.db: the one SQLite connection of the process.
//
// The download registry and the download queue store keep their tables in this file and
// share one connection, opened once at start-up. `DownloadsDb` is a shared handle: copies
// share the connection and the one mutex in front of it, and the connection closes with the
// last copy. The connection is opened without SQLite's own mutex, so that lock is the only
// serialisation: every use goes through `lock_downloads_db`.
//
// Threads. Any thread may lock; a holder never suspends a coroutine and never waits for
// anything that may need the lock (it is not re-entrant). Owners that have locks of their own
// take this one first.
//
// Errors are values: SQLite's exceptions stay inside the users of the connection, who wrap
// every call. Poisoning has no C++ counterpart here: a holder that throws unlocks on unwind
// and the next holder finds a usable connection, so no "poisoned" branch exists (D3).

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace SQLite {
class Database;
}

namespace zelk::downloads {

// How long a statement waits for a lock held by another connection to the same file.
inline constexpr std::chrono::milliseconds kDownloadsDbBusyTimeout{5000};

class DownloadsDb;

// Exclusive use of the connection until destroyed. Move-only; release it on the thread
// that took it.
class DownloadsDbGuard {
 public:
  DownloadsDbGuard(DownloadsDbGuard&&) noexcept = default;
  DownloadsDbGuard& operator=(DownloadsDbGuard&&) noexcept = default;

  // Borrowed for as long as the guard lives.
  [[nodiscard]] SQLite::Database& connection() const noexcept { return *connection_; }

 private:
  friend DownloadsDbGuard lock_downloads_db(const DownloadsDb& db);
  DownloadsDbGuard(std::shared_ptr<void> keep, std::unique_lock<std::mutex> lock, SQLite::Database* connection)
      : keep_(std::move(keep)), lock_(std::move(lock)), connection_(connection) {}

  std::shared_ptr<void> keep_;  // the shared connection, alive while the guard is
  std::unique_lock<std::mutex> lock_;
  SQLite::Database* connection_ = nullptr;
};

// The shared handle (see above). Cheap to copy; any thread.
class DownloadsDb {
 public:
  struct Shared;  // the mutex and the connection it guards (db.cpp)
  explicit DownloadsDb(std::shared_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {}

 private:
  friend DownloadsDbGuard lock_downloads_db(const DownloadsDb& db);
  std::shared_ptr<Shared> shared_;
};

// Opens (and creates when missing) the database file at `path` read-write, URI names
// accepted, without SQLite's own mutex, with the busy time-out above. Changes no setting
// (journal mode and synchronous level stay SQLite's defaults). Error:
// "Failed to open downloads DB at {path}: {SQLite's text}". Blocking; any thread.
[[nodiscard]] std::expected<DownloadsDb, std::string> open_downloads_db(const std::filesystem::path& path);

// Waits for the connection's lock. Blocking; any thread.
[[nodiscard]] DownloadsDbGuard lock_downloads_db(const DownloadsDb& db);

}  // namespace zelk::downloads
