#pragma once
// What the store and worker tests share: a real downloads.db in a temporary directory, a sink
// that records the queue's events, a log recorder and item makers.

#include <any>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "zelk/core/logging.hpp"
#include "zelk/download_queue/item.hpp"
#include "zelk/download_queue/store.hpp"
#include "zelk/downloads/db.hpp"
#include "zelk/testing/recording_sink.hpp"
#include "zelk/testing/temp_dirs.hpp"
#include "zelk/testing/virtual_clock.hpp"

namespace zelk::download_queue::test {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The host's event sink as the queue sees it, recording into a RecordingEventSink.
class RecordingHostSink final : public plugin_runtime::HostEventSink {
 public:
  void emit(std::string_view event, std::string_view payload_json) override {
    auto payload = ordered_json::parse(payload_json);
    events(event, payload);
    if (after_emit) after_emit(event, payload);
  }
  std::any as_any() override { return {}; }
  testing::RecordingEventSink events;
  // Runs on the emitting thread after each event is recorded; set before the events start.
  std::function<void(std::string_view, const ordered_json&)> after_emit;
};

// Every log record of the process while it lives.
class LogRecorder {
 public:
  LogRecorder() { core::add_sink(sink_, core::SinkFormat::Own); }
  ~LogRecorder() { core::remove_sink(sink_); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  bool contains(std::string_view text) const {
    for (const auto& r : sink_->records())
      if (r.message.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<core::CaptureSink> sink_ = std::make_shared<core::CaptureSink>();
};

inline std::int64_t seconds_of(const testing::VirtualClock& clock) { return unix_seconds(clock.system_now()); }

class QueueEnv : public ::testing::Test {
 protected:
  QueueEnv() { reopen(); }

  std::filesystem::path db_path() const { return dir_.path() / "downloads.db"; }

  // A fresh connection and store on the same file, as a restart would open them.
  void reopen() {
    queue_.reset();
    db_.reset();
    auto db = downloads::open_downloads_db(db_path());
    ASSERT_TRUE(db) << db.error();
    db_ = std::make_unique<downloads::DownloadsDb>(std::move(*db));
    auto queue = open_download_queue_store(*db_, clock_.system_source());
    ASSERT_TRUE(queue) << queue.error();
    queue_ = std::move(*queue);
    queue_->set_queue_event_sink(sink_);
  }

  // A pending item due now with the given key.
  QueueItem item(std::string key, std::string plugin = "vastrimo", std::int64_t due_in = 0) {
    QueueItem out;
    out.id = "item-" + std::to_string(++made_);
    out.plugin_id = std::move(plugin);
    out.command = "create_from_url";
    out.args = ordered_json{{"url", key}};
    out.dedupe_key = std::move(key);
    out.max_attempts = 8;
    out.created_at = out.updated_at = seconds_of(clock_);
    out.next_attempt_at = out.created_at + due_in;
    out.display_name = "Item " + std::to_string(made_);
    return out;
  }

  QueueItem enqueue(QueueItem item) {
    auto stored = queue_->enqueue_queue_item(std::move(item));
    EXPECT_TRUE(stored) << (stored ? "" : stored.error());
    return stored.value_or(QueueItem{});
  }

  // The status column of every row, as "id=status".
  std::vector<std::string> rows() const {
    auto guard = downloads::lock_downloads_db(*db_);
    SQLite::Statement query(guard.connection(), "SELECT id, status FROM download_queue_items ORDER BY id");
    std::vector<std::string> out;
    while (query.executeStep()) out.push_back(query.getColumn(0).getString() + "=" + query.getColumn(1).getString());
    return out;
  }

  void sql(const std::string& statement) const {
    auto guard = downloads::lock_downloads_db(*db_);
    guard.connection().exec(statement);
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events.events()) out.push_back(e.name + ":" + e.payload.value("queueItemId", ""));
    return out;
  }

  testing::TempDir dir_ = testing::TempDir::create("zelk-queue-").value();
  testing::VirtualClock clock_;
  std::shared_ptr<RecordingHostSink> sink_ = std::make_shared<RecordingHostSink>();
  std::unique_ptr<downloads::DownloadsDb> db_;
  std::shared_ptr<DownloadQueue> queue_;
  int made_ = 0;
};

}  // namespace zelk::download_queue::test
