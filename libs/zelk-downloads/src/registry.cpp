/*
 * Implements the download registry over the shared database connection. The open creates both
 * tables and loads the sessions and the latch into memory; each later report then runs one upsert.
 * An upsert holds the database lock while it reads the previous record and the latch, writes the
 * row, updates memory, turns the transition into events for the outbox and records a completion
 * latch. Only after that lock is released does it drain the outbox, with one sender at a time, so
 * event handlers may report again. Queries read memory alone; removal deletes the rows first, then
 * clears memory.
 */
#include "zelk/downloads/registry.hpp"

#include <exception>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "session_events.hpp"
#include "zelk/core/json/writer.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::downloads {
namespace {

using plugin_api::DownloadStatus;

const core::Logger& registry_log() {
  static const core::Logger log = core::logger(core::target("downloads::registry"));
  return log;
}

// Line feeds and leading spaces are part of the stored schema text.
constexpr const char* kCreateTables = R"(CREATE TABLE IF NOT EXISTS download_sessions (
                id         TEXT PRIMARY KEY,
                plugin_id  TEXT NOT NULL,
                info_json  TEXT NOT NULL,
                created_at INTEGER NOT NULL
            );
            CREATE TABLE IF NOT EXISTS download_complete_latch (
                id TEXT PRIMARY KEY
            );)";

// A later write of an id keeps its first `created_at`.
constexpr const char* kUpsertSession = R"(INSERT INTO download_sessions (id, plugin_id, info_json, created_at)
             VALUES (?1, ?2, ?3, ?4)
             ON CONFLICT(id) DO UPDATE SET plugin_id = excluded.plugin_id,
                                            info_json  = excluded.info_json)";

// Reads every row with no filter; the open keys memory by this id column.
constexpr const char* kSelectSessions = "SELECT id, info_json FROM download_sessions";
constexpr const char* kSelectLatch = "SELECT id FROM download_complete_latch";
// OR IGNORE turns a repeated completion of a latched id into a no-op instead of a constraint
// error, so the latch row exists once however often the session completes.
constexpr const char* kInsertLatch = "INSERT OR IGNORE INTO download_complete_latch (id) VALUES (?1)";
// Removal runs this and the next delete separately; an id with no row deletes nothing and is no
// error.
constexpr const char* kDeleteSession = "DELETE FROM download_sessions WHERE id = ?1";
constexpr const char* kDeleteLatch = "DELETE FROM download_complete_latch WHERE id = ?1";

// Rethrows the captured exception to read its message; anything not derived from std::exception
// becomes "unknown error".
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Runs `statement` with the text `id` as its one parameter.
std::expected<void, std::string> run_with_id(SQLite::Database& connection, const char* statement,
                                             const std::string& id) {
  try {
    // Prepared anew on each call; a failure to prepare, bind or run ends in the catch below and
    // becomes the error text.
    SQLite::Statement query(connection, statement);
    query.bind(1, id);
    (void)query.exec();
    return {};
  } catch (...) {
    return std::unexpected(exception_text(std::current_exception()));
  }
}

// Binds id, plugin id, JSON and creation time in the order of the upsert's placeholders. On an
// existing id only plugin id and JSON change, so created_at counts only on the first write.
std::expected<void, std::string> persist_session(SQLite::Database& connection, const DownloadInfo& info,
                                                 const std::string& json) {
  try {
    SQLite::Statement query(connection, kUpsertSession);
    query.bind(1, info.id);
    query.bind(2, info.plugin_id);
    query.bind(3, json);
    query.bind(4, static_cast<std::int64_t>(info.created_at));
    (void)query.exec();
    return {};
  } catch (...) {
    return std::unexpected(exception_text(std::current_exception()));
  }
}

// Steps through `statement`, handing each row to `take`; a failed step ends the reading
// quietly with the rows read so far. A statement that does not prepare is the error.
template <class Take>
std::expected<void, std::string> for_each_row(SQLite::Database& connection, const char* statement, Take take) {
  // Held in an optional so that a failed preparation, which returns the error, stays apart from a
  // failed step, which only ends the reading.
  std::optional<SQLite::Statement> query;
  try {
    query.emplace(connection, statement);
  } catch (...) {
    return std::unexpected(exception_text(std::current_exception()));
  }
  try {
    while (query->executeStep()) take(*query);
  } catch (...) {
  }
  return {};
}

// What the open reads from the tables.
struct Loaded {
  std::unordered_map<std::string, DownloadInfo> sessions;
  std::set<std::string, std::less<>> complete_latch;
};

// Sessions are keyed by the row's id column, not by the id inside the stored JSON; a row whose id
// or JSON is not text is skipped without a log line.
Loaded load_tables(SQLite::Database& connection) {
  std::unordered_map<std::string, DownloadInfo> sessions;
  auto loaded = for_each_row(connection, kSelectSessions, [&](SQLite::Statement& row) {
    const auto id = row.getColumn(0);
    const auto json = row.getColumn(1);
    if (!id.isText() || !json.isText()) return;
    const std::string key = id.getString();
    auto info = plugin_api::read_download_info(json.getString());
    if (!info) {
      // Left in the table: the session's next report overwrites it.
      registry_log()->warn("⚠️ Skipping corrupt session row '{}': {}", key, info.error());
      return;
    }
    sessions.insert_or_assign(key, std::move(*info));
  });
  // A query that does not prepare leaves the sessions empty, and the open still succeeds.
  if (!loaded) registry_log()->warn("⚠️ Failed to prepare load query: {}", loaded.error());

  // A failed latch read is ignored, because completed records latch through the loop below anyway.
  // For example, a stored Completed record without a latch row still counts as latched, so its
  // next Completed report announces nothing.
  std::set<std::string, std::less<>> latch;
  (void)for_each_row(connection, kSelectLatch, [&](SQLite::Statement& row) {
    const auto id = row.getColumn(0);
    if (id.isText()) latch.insert(id.getString());
  });
  // A stored completed record latches even without its latch row.
  for (const auto& [key, info] : sessions)
    if (info.status == DownloadStatus::Completed) latch.insert(key);
  return {std::move(sessions), std::move(latch)};
}

// Converts each record and writes the array compactly. Any exception in either step returns "[]"
// and never a partial array, so an empty result can also mean a failure.
std::string write_records(const std::vector<DownloadInfo>& records) {
  try {
    auto array = nlohmann::ordered_json::array();
    for (const auto& info : records) array.push_back(plugin_api::to_json_value(info));
    return core::json::write_compact(array);
  } catch (...) {
    return "[]";
  }
}

}  // namespace

// Creates and reads the tables under one guard, which is released before the info line. Only the
// creation step can fail the open.
std::expected<std::shared_ptr<DownloadRegistry>, std::string> open_download_registry(DownloadsDb db) {
  Loaded loaded;
  {
    auto guard = lock_downloads_db(db);
    try {
      guard.connection().exec(kCreateTables);
    } catch (...) {
      return std::unexpected(
          fmt::format("Failed to create download_sessions table: {}", exception_text(std::current_exception())));
    }
    loaded = load_tables(guard.connection());
  }
  registry_log()->info("📦 DownloadRegistry opened — {} session(s) restored from disk", loaded.sessions.size());
  // The constructor is private and reachable from this friend, so the registry is built with new
  // instead of make_shared.
  return std::shared_ptr<DownloadRegistry>(
      new DownloadRegistry(std::move(db), std::move(loaded.sessions), std::move(loaded.complete_latch)));
}

// any_cast on a pointer yields null when the held type is not exactly DownloadRegistry*, for
// example an empty any, and that gives the nullptr result.
DownloadRegistry* as_download_registry(plugin_runtime::DownloadSessionHost& host) {
  std::any any = host.as_any();
  auto* registry = std::any_cast<DownloadRegistry*>(&any);
  return registry ? *registry : nullptr;
}

DownloadRegistry::DownloadRegistry(DownloadsDb db, Sessions sessions, Latch complete_latch)
    : db_(std::move(db)), sessions_(std::move(sessions)), complete_latch_(std::move(complete_latch)) {}

void DownloadRegistry::set_registry_event_sink(std::shared_ptr<HostEventSink> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void DownloadRegistry::upsert_download_session(DownloadInfo info) {
  {
    // Everything from reading the previous state to the latch write happens under the
    // database lock, so two reports of one session cannot both see the same transition.
    auto guard = lock_downloads_db(db_);
    std::optional<DownloadInfo> previous;
    bool latched = false;
    {
      std::lock_guard lock(mutex_);
      // A copy, so the transition is judged against the record as it was before the memory write
      // further down replaces it.
      if (auto found = sessions_.find(info.id); found != sessions_.end()) previous = found->second;
      // Reflects earlier reports only; this report's own latch is written at the end.
      latched = complete_latch_.contains(info.id);
    }

    std::optional<std::string> json;
    // A serialisation failure skips only the row write; memory, events and latch still follow.
    try {
      json = plugin_api::write_download_info(info);
    } catch (...) {
      registry_log()->warn("⚠️ Failed to serialise DownloadInfo '{}': {}", info.id,
                           exception_text(std::current_exception()));
    }
    if (json)
      if (auto persisted = persist_session(guard.connection(), info, *json); !persisted)
        registry_log()->warn("⚠️ Failed to persist session '{}': {}", info.id, persisted.error());

    std::shared_ptr<HostEventSink> sink;
    {
      std::lock_guard lock(mutex_);
      // Memory changes whatever the row write did, so after a failed write the table lags until a
      // later successful report of the session.
      sessions_.insert_or_assign(info.id, info);
      sink = sink_;
    }

    // With no sink nothing is gathered, yet the latch below is still written. A completion
    // reported before a sink is set is therefore never announced.
    if (sink) {
      std::vector<OutgoingEvent> gathered;
      // previous is null on a first report. For example, a first Downloading report gives Started
      // then Progress, and a repeat with no compared field changed gives nothing.
      for (const auto event : session_events(previous ? &*previous : nullptr, latched, info)) {
        OutgoingEvent out{sink, std::string(session_event_name(event)),
                          core::json::write_compact(plugin_api::download_event_payload(info)), {}, false};
        if (event == SessionEvent::Started) {
          out.log_line = fmt::format("▶️ Download session started: {} ({})", info.id, info.name);
        } else if (event == SessionEvent::Completed) {
          out.log_line = fmt::format("✅ Download session completed: {} ({})", info.id, info.name);
        } else if (event == SessionEvent::Failed) {
          out.log_line = fmt::format("❌ Download session failed: {} ({})", info.id, info.name);
          out.warning = true;
        }
        gathered.push_back(std::move(out));
      }
      // Queued while the database lock is held, so the outbox keeps the order of the reports.
      std::lock_guard lock(outbox_mutex_);
      for (auto& out : gathered) outbox_.push_back(std::move(out));
    }

    // Latches every Completed report, including a first one that announced nothing, so later
    // completions of that id stay silent.
    if (info.status == DownloadStatus::Completed) {
      {
        std::lock_guard lock(mutex_);
        complete_latch_.insert(info.id);
      }
      if (auto written = run_with_id(guard.connection(), kInsertLatch, info.id); !written)
        registry_log()->warn("⚠️ Failed to persist complete latch '{}': {}", info.id, written.error());
    }
  }
  // Sent after the database lock is released, so a handler that reports again can take it.
  send_outbox();
}

// The flag marks the one sender; events that other threads queue while it sends are picked up by
// the same loop.
void DownloadRegistry::send_outbox() {
  std::unique_lock lock(outbox_mutex_);
  // The sending call (perhaps this very thread, further up, inside a handler) sends these too.
  if (sending_) return;
  sending_ = true;
  while (!outbox_.empty()) {
    auto next = std::move(outbox_.front());
    outbox_.pop_front();
    // Released while logging and emitting, so other reporters can queue and a handler's nested
    // report can reach the outbox.
    lock.unlock();
    if (!next.log_line.empty()) {
      if (next.warning) {
        registry_log()->warn("{}", next.log_line);
      } else {
        registry_log()->info("{}", next.log_line);
      }
    }
    try {
      next.sink->emit(next.name, next.payload);
    } catch (...) {
      // The sink reports no failure; one that throws must not stop the events after it.
      registry_log()->warn("⚠️ Event sink failed for {}: {}", next.name, exception_text(std::current_exception()));
    }
    lock.lock();
  }
  // Cleared under the lock right after the outbox was seen empty, so any later push is followed by
  // a call that finds the flag false and sends it.
  sending_ = false;
}

std::optional<DownloadInfo> DownloadRegistry::get_download_session(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  // The map has no transparent lookup, so the view is copied into a key string.
  if (auto found = sessions_.find(std::string(session_id)); found != sessions_.end()) return found->second;
  return std::nullopt;
}

std::vector<DownloadInfo> DownloadRegistry::list_download_sessions() const {
  std::lock_guard lock(mutex_);
  std::vector<DownloadInfo> out;
  out.reserve(sessions_.size());
  for (const auto& [id, info] : sessions_) out.push_back(info);
  return out;
}

// Plain string equality, so records whose id differs in letter case or is only a prefix do not
// match.
std::vector<DownloadInfo> DownloadRegistry::list_download_sessions_by_plugin(std::string_view plugin_id) const {
  std::lock_guard lock(mutex_);
  std::vector<DownloadInfo> out;
  for (const auto& [id, info] : sessions_)
    if (info.plugin_id == plugin_id) out.push_back(info);
  return out;
}

// Deletes both rows first, then the memory. A failed delete is logged, and memory is cleared
// anyway.
void DownloadRegistry::remove_download_session(std::string_view session_id) {
  const std::string id(session_id);
  registry_log()->debug("🗑️  Removing download session: {}", id);
  auto guard = lock_downloads_db(db_);
  if (auto deleted = run_with_id(guard.connection(), kDeleteSession, id); !deleted)
    registry_log()->warn("⚠️ Failed to delete session '{}': {}", id, deleted.error());
  if (auto deleted = run_with_id(guard.connection(), kDeleteLatch, id); !deleted)
    registry_log()->warn("⚠️ Failed to delete complete latch '{}': {}", id, deleted.error());
  // Taken inside the database lock, in the same order as the upserts take their locks.
  std::lock_guard lock(mutex_);
  sessions_.erase(id);
  complete_latch_.erase(id);
}

// Register and update differ only in the debug line. Both upsert, so an update of an unknown id
// creates it and a register of a known id updates it.
void DownloadRegistry::register_session_json(std::string_view info_json) {
  auto info = plugin_api::read_download_info(info_json);
  if (!info) {
    registry_log()->warn("📥 Ignoring invalid DownloadInfo JSON on register_session");
    return;
  }
  registry_log()->debug("📥 Registering download session: {} (plugin: {})", info->id, info->plugin_id);
  upsert_download_session(std::move(*info));
}

void DownloadRegistry::update_session_json(std::string_view info_json) {
  auto info = plugin_api::read_download_info(info_json);
  if (!info) {
    registry_log()->warn("📥 Ignoring invalid DownloadInfo JSON on update_session");
    return;
  }
  upsert_download_session(std::move(*info));
}

std::string DownloadRegistry::list_sessions_by_plugin_json(std::string_view plugin_id) {
  return write_records(list_download_sessions_by_plugin(plugin_id));
}

std::string DownloadRegistry::list_sessions_json() { return write_records(list_download_sessions()); }

// Holds a raw pointer to this registry, which as_download_registry reads back; the any owns
// nothing.
std::any DownloadRegistry::as_any() { return std::any(this); }

}  // namespace zelk::downloads
