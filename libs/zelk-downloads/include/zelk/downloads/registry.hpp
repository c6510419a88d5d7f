#pragma once
// The download registry: the host's record of the download sessions that download-provider
// plugins run.
//
// For each session it keeps the last `DownloadInfo` the owning plugin reported, mirrors it
// into the table `download_sessions` of downloads.db so the list survives a restart, and
// turns each report into the download session events ("download:session_started",
// "_progress", "_completed", "_failed") by fixed transition rules. A completion latch, in
// memory and in `download_complete_latch`, announces a session's completion at most once,
// across restarts too. Plugins reach the registry as their `DownloadSessionHost`; the host's
// download commands read it through the queries below.
//
// Ownership. `open_download_registry` makes the one registry of the process, shared; it
// holds a copy of the database handle and, once set, the event sink.
//
// Threads. Every entry may be called from any thread and blocks on the database for as long
// as one statement or two take; none suspends. An upsert reads the stored record and the
// latch, writes, and gathers its events all under the database lock, so simultaneous
// reports of one session announce a transition once. The events are sent after the lock is
// released, in report order, by whichever reporting thread finds the outbox idle; a host
// handler of these events may therefore report to the registry again (its events follow
// once the handler returns). Reports persist and fill the memory even without a sink.
//
// Lock order: the database lock, then `mutex_`; `outbox_mutex_` alone or inside the
// database lock, never while an event is sent. Plain mutexes (D3): nothing here is left
// half-changed by a throwing holder, so no poisoned branch exists.
//
// Failures after the open are warnings in the log (target Zelk::downloads::registry); the
// memory changes anyway and the table catches up at the session's next successful write.

#include <any>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelk/downloads/db.hpp"
#include "zelk/plugin_api/download.hpp"
#include "zelk/plugin_runtime/host_services.hpp"

namespace zelk::downloads {

using plugin_api::DownloadInfo;
using plugin_runtime::HostEventSink;

class DownloadRegistry final : public plugin_runtime::DownloadSessionHost {
 public:
  // Later reports send their events here; a sink set before is dropped. Null sends none.
  void set_registry_event_sink(std::shared_ptr<HostEventSink> sink);

  // Stores `info` under its `id` (memory and table), sends the events of the transition and
  // latches a completion.
  void upsert_download_session(DownloadInfo info);

  // Copies; never touch the database.
  [[nodiscard]] std::optional<DownloadInfo> get_download_session(std::string_view session_id) const;
  [[nodiscard]] std::vector<DownloadInfo> list_download_sessions() const;  // in no defined order
  // Records whose `pluginId` equals `plugin_id` byte for byte, in no defined order.
  [[nodiscard]] std::vector<DownloadInfo> list_download_sessions_by_plugin(std::string_view plugin_id) const;

  // Forgets the session and its latch (memory and table); no event. An unknown id is no error.
  void remove_download_session(std::string_view session_id) override;

  // --- DownloadSessionHost: plugins' texts. Invalid records are logged and dropped. ---
  void register_session_json(std::string_view info_json) override;
  void update_session_json(std::string_view info_json) override;
  // Compact JSON arrays of records; "[]" when writing fails.
  [[nodiscard]] std::string list_sessions_by_plugin_json(std::string_view plugin_id) override;
  [[nodiscard]] std::string list_sessions_json() override;
  std::any as_any() override;  // holds a DownloadRegistry*

 private:
  // One event gathered by an upsert, ready to send.
  struct OutgoingEvent {
    std::shared_ptr<HostEventSink> sink;
    std::string name;
    std::string payload;   // compact JSON
    std::string log_line;  // written just before sending; empty for none
    bool warning = false;  // the line's level: warning, else information
  };

  friend std::expected<std::shared_ptr<DownloadRegistry>, std::string> open_download_registry(DownloadsDb db);
  using Sessions = std::unordered_map<std::string, DownloadInfo>;
  using Latch = std::set<std::string, std::less<>>;
  DownloadRegistry(DownloadsDb db, Sessions sessions, Latch complete_latch);

  // Sends what the outbox holds unless another call is sending it already.
  void send_outbox();

  // Set once at the open.
  const DownloadsDb db_;

  // Guarded by `mutex_`.
  mutable std::mutex mutex_;
  Sessions sessions_;
  Latch complete_latch_;
  std::shared_ptr<HostEventSink> sink_;

  // Guarded by `outbox_mutex_`: events in report order, and whether a call is sending them.
  std::mutex outbox_mutex_;
  std::deque<OutgoingEvent> outbox_;
  bool sending_ = false;
};

// Creates the tables when missing ("Failed to create download_sessions table: {}" on
// failure, the only error), then loads the sessions and the latch: unreadable rows are
// skipped (a corrupt record with a warning, kept in the table), completed records count as
// latched. No sink yet. Blocking; called once by the set-up step.
[[nodiscard]] std::expected<std::shared_ptr<DownloadRegistry>, std::string> open_download_registry(DownloadsDb db);

// The concrete registry behind a plugin's view, or nullptr when it is something else.
[[nodiscard]] DownloadRegistry* as_download_registry(plugin_runtime::DownloadSessionHost& host);

}  // namespace zelk::downloads
