// The download queue's round trip through the real store (enqueue, claim, mark submitted) on a
// downloads.db, against the floor of raw inserts of the same rows in one transaction on a file
// opened the same way. One run reports both rates and their ratio.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include "zelk/core/logging.hpp"
#include "zelk/download_queue/adapters.hpp"
#include "zelk/download_queue/store.hpp"
#include "zelk/downloads/db.hpp"

namespace {

namespace fs = std::filesystem;
namespace dq = zelk::download_queue;
using Clock = std::chrono::steady_clock;

// Creates a new empty directory under the system temp path. mkdtemp rewrites the trailing XXXXXX
// in place, so it is given the string's writable buffer. Any failure aborts the run rather than
// timing against a missing directory.
fs::path fresh_dir() {
  std::string pattern = (fs::temp_directory_path() / "zelk-queue-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Returns wall seconds for count enqueue, claim and submit cycles. All items are built before the
// clock starts, so only the store work is timed.
double queue_round_trips(const fs::path& file, int count) {
  auto db = zelk::downloads::open_downloads_db(file).value();
  auto queue = dq::open_download_queue_store(db).value();
  std::vector<dq::QueueItem> items;
  for (int i = 0; i < count; ++i)
    items.push_back(dq::build_queue_item("vastrimo", "create_from_url", {{"url", "magnet:?xt=" + std::to_string(i)}})
                        .value());
  // Taken once before timing and set one second ahead, so it is the single claim time used for
  // every item enqueued in the loop.
  const auto now = dq::unix_seconds(std::chrono::system_clock::now()) + 1;
  const auto start = Clock::now();
  for (auto& item : items) {
    auto stored = queue->enqueue_queue_item(std::move(item)).value();
    // Asks for at most one item per pass. Exactly one must come back, or the run aborts instead of
    // timing a cycle that did not happen.
    auto claimed = queue->claim_due_queue_items("vastrimo", 1, now);
    if (claimed.size() != 1) std::abort();
    queue->mark_queue_item_submitted(claimed.front().id, stored.id);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor: the same rows are serialised ahead of time, then inserted into a plain two-column
// table within one explicit transaction.
double raw_inserts(const fs::path& file, int count) {
  auto db = zelk::downloads::open_downloads_db(file).value();
  // The guard holds the database for the whole function. The connection reference is only used
  // while the guard lives.
  auto guard = zelk::downloads::lock_downloads_db(db);
  auto& connection = guard.connection();
  connection.exec("CREATE TABLE IF NOT EXISTS raw_rows (id TEXT PRIMARY KEY, item_json TEXT NOT NULL)");
  // Holds pairs laid flat: an even index is an item id and the following odd index is its JSON.
  // This is why the insert loop steps by two.
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    auto item =
        dq::build_queue_item("vastrimo", "create_from_url", {{"url", "magnet:?xt=" + std::to_string(i)}}).value();
    texts.push_back(item.id);
    texts.push_back(dq::write_queue_item(item).value());
  }
  const auto start = Clock::now();
  connection.exec("BEGIN");
  SQLite::Statement insert(connection, "INSERT INTO raw_rows (id, item_json) VALUES (?1, ?2)");
  for (std::size_t i = 0; i < texts.size(); i += 2) {
    insert.bind(1, texts[i]);
    insert.bind(2, texts[i + 1]);
    (void)insert.exec();
    // Returns the prepared INSERT to its start, so the one compiled statement is rebound and run
    // again for each row.
    insert.reset();
  }
  connection.exec("COMMIT");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_QueueRoundTripVersusRawInserts(benchmark::State& state) {
  (void)zelk::core::set_levels("off");
  const int count = static_cast<int>(state.range(0));
  double queue_seconds = 0;
  double raw_seconds = 0;
  for (auto _ : state) {
    // Each iteration gets a fresh directory, so both runs start from new files. They use different
    // file names, and the directory is removed afterwards.
    const auto dir = fresh_dir();
    queue_seconds += queue_round_trips(dir / "downloads.db", count);
    raw_seconds += raw_inserts(dir / "raw.db", count);
    fs::remove_all(dir);
  }
  // The total number of rows is count times the number of iterations; each rate divides it by the
  // summed seconds. With Arg 200, one iteration and 0.5 s in the queue, queue_items_per_s is 400.
  const auto total = static_cast<double>(count) * static_cast<double>(state.iterations());
  state.counters["queue_items_per_s"] = total / queue_seconds;
  state.counters["raw_inserts_per_s"] = total / raw_seconds;
  // This works out to queue_seconds / raw_seconds, so above 1 means raw inserts are faster. For
  // example, 0.5 s queue against 0.01 s raw gives 50.
  state.counters["raw_to_queue_ratio"] = (total / raw_seconds) / (total / queue_seconds);
}

// 200 rows, a single iteration, reported in milliseconds.
BENCHMARK(BM_QueueRoundTripVersusRawInserts)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
