#pragma once
// The update journal: one UpdateRecord per install or update run, rewritten in
// the plugin store after every step, and the `plugin:update_progress` event
// that announces each step to the interface.
//
// The running transaction owns its working record; the store holds copies.
// Every operation that touches the store takes its lock for one change and
// the save, never across a wait; a poisoned lock fails the row (and advises a
// retry in the ladder). Blocking file work: call between awaits. Logs under
// `Zelk::plugins::update::transaction`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk/plugin_store/plugin_store.hpp"

namespace zelk::plugin_update {

using plugin_store::SharedPluginStore;
using plugin_store::UpdateOutcome;
using plugin_store::UpdatePhase;
using plugin_store::UpdateRecord;
using plugin_store::UpdateRecovery;

// "{plugin}-{version}-{unix millis}"; hyphens inside either part stay.
[[nodiscard]] std::string transaction_id(std::string_view plugin_id, std::string_view version, std::int64_t millis);

// Transaction ids unique within the process: a clock reading not above the
// last one issued takes the last plus one. Any thread.
class TransactionIds {
 public:
  [[nodiscard]] std::string next(std::string_view plugin_id, std::string_view version, core::UtcTime now);

 private:
  std::mutex mutex_;  // guards last_
  std::optional<std::int64_t> last_;
};

// A fresh record: phase started, nothing finished, both time stamps `now`.
[[nodiscard]] UpdateRecord new_update_record(std::string tx_id, std::string plugin_id,
                                             std::optional<std::string> from_version, std::string to_version,
                                             core::UtcTime now);

// Writes the record's current state (same txId replaced in place) and saves.
// Errors: "failed to lock plugin store while persisting update journal: {}",
// or the store's save error; both logged.
[[nodiscard]] std::expected<void, std::string> persist_update_record(SharedPluginStore& store,
                                                                     const UpdateRecord& record);

// Sets outcome, recovery and error on `record` and persists it; a persist
// error has been logged and is dropped.
void record_update_outcome(SharedPluginStore& store, UpdateRecord& record, UpdateOutcome outcome,
                           std::optional<UpdateRecovery> recovery, std::optional<std::string> error);

// Outcome staged_for_restart, recovery restart, error `reason`; persist errors dropped.
void mark_update_staged_for_restart(SharedPluginStore& store, UpdateRecord& record, std::string reason);

// The advice after `newest_finished` (the plugin's newest record with an
// outcome): none or no recovery -> retry, retry -> restart, restart ->
// reinstall once a restart was attempted, reinstall -> reinstall.
[[nodiscard]] UpdateRecovery next_recovery(const std::optional<UpdateRecord>& newest_finished);

// `next_recovery` over the store's journal; a poisoned lock advises retry.
[[nodiscard]] UpdateRecovery escalate_update_recovery(SharedPluginStore& store, std::string_view plugin_id);

// The terminal row of a failure before promotion. Without a remount error:
// reverted with the escalated advice and error `reason`, answering
// "reverted"; with one: failed, restart, "{reason}; remount of the previous
// binary failed: {remount}", answering "failed".
[[nodiscard]] std::string_view fail_update_transaction(SharedPluginStore& store, UpdateRecord& record,
                                                       const std::optional<std::string>& remount_error,
                                                       std::string_view reason);

// The nine keys of `plugin:update_progress`, absent fields as null.
[[nodiscard]] nlohmann::ordered_json update_progress_payload(const UpdateRecord& record, std::string_view event);

// Sends events to the interface (the app's own emit, so host handlers do not
// see them); its failure is the caller's to ignore.
using UpdateEventSink = std::function<void(std::string_view name, const nlohmann::ordered_json& payload)>;

// Sends `plugin:update_progress`; an empty sink sends nothing.
void emit_update_progress(const UpdateEventSink& sink, const UpdateRecord& record, std::string_view event);

}  // namespace zelk::plugin_update
