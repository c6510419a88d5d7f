/*
 * Creates update-journal records, persists them to the shared plugin store, and escalates the
 * recovery advice after failures. It also builds the `plugin:update_progress` payload. A
 * transaction builds its record with `new_update_record`, and `record_update_outcome` or
 * `fail_update_transaction` close it. Closing sets the fields on the caller's copy and then saves
 * it through `persist_update_record`, which locks the store only for the upsert and save.
 * `escalate_update_recovery` reads the newest finished record under the lock, releases it, and
 * then decides with `next_recovery`.
 */
#include "zelk/plugin_update/journal.hpp"

#include <fmt/format.h>

#include "zelk/core/logging.hpp"

namespace zelk::plugin_update {
namespace {

namespace ps = plugin_store;
using Json = nlohmann::ordered_json;

// A function-local static, so the logger is built once on first use.
const core::Logger& transaction_log() {
  static const core::Logger log = core::logger(core::target("plugins::update::transaction"));
  return log;
}

// Absent values become JSON null, strings are kept as they are, and enums become their store text
// via `ps::to_string`.
template <class T>
Json text_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else {
    return std::string(ps::to_string(*value));
  }
}

}  // namespace

// For example, "alpha", "1.2.3" and 1700000000000 give "alpha-1.2.3-1700000000000". Hyphens are
// not escaped, so an id cannot be split back into its parts reliably.
std::string transaction_id(std::string_view plugin_id, std::string_view version, std::int64_t millis) {
  return fmt::format("{}-{}-{}", plugin_id, version, millis);
}

std::string TransactionIds::next(std::string_view plugin_id, std::string_view version, core::UtcTime now) {
  std::int64_t millis = core::unix_millis(now);
  {
    std::lock_guard lock(mutex_);
    // Two calls in the same millisecond 1000 yield 1000 and then 1001. A clock that steps back to
    // 990 afterwards yields 1002, so ids from one object keep rising.
    if (last_ && millis <= *last_) millis = *last_ + 1;
    last_ = millis;
  }
  // The id is formatted after the lock is released, so the lock covers only the counter.
  return transaction_id(plugin_id, version, millis);
}

UpdateRecord new_update_record(std::string tx_id, std::string plugin_id, std::optional<std::string> from_version,
                               std::string to_version, core::UtcTime now) {
  UpdateRecord record;
  record.tx_id = std::move(tx_id);
  record.plugin_id = std::move(plugin_id);
  record.from_version = std::move(from_version);
  record.to_version = std::move(to_version);
  record.phase = UpdatePhase::Started;
  record.started_at = now;
  record.updated_at = now;
  return record;
}

// A lock failure returns its own formatted text. A save failure returns the store's error
// unchanged and logs it with the transaction id.
std::expected<void, std::string> persist_update_record(SharedPluginStore& store, const UpdateRecord& record) {
  auto locked = store.lock();
  if (!locked) {
    auto text = fmt::format("failed to lock plugin store while persisting update journal: {}", locked.error());
    core::log_with(transaction_log(), core::LogLevel::err, text,
                   {{"plugin_id", record.plugin_id}, {"error", locked.error()}});
    return std::unexpected(std::move(text));
  }
  if (auto saved = ps::upsert_update_record(**locked, record); !saved) {
    core::log_with(transaction_log(), core::LogLevel::err, "failed to persist update journal",
                   {{"plugin_id", record.plugin_id}, {"tx_id", record.tx_id}, {"error", saved.error()}});
    return std::unexpected(saved.error());
  }
  return {};
}

void record_update_outcome(SharedPluginStore& store, UpdateRecord& record, UpdateOutcome outcome,
                           std::optional<UpdateRecovery> recovery, std::optional<std::string> error) {
  // The caller's record is updated even if the save below fails, so memory can run ahead of disk.
  record.outcome = outcome;
  record.recovery = recovery;
  record.error = std::move(error);
  (void)persist_update_record(store, record);  // logged inside
}

void mark_update_staged_for_restart(SharedPluginStore& store, UpdateRecord& record, std::string reason) {
  record_update_outcome(store, record, UpdateOutcome::StagedForRestart, UpdateRecovery::Restart, std::move(reason));
}

UpdateRecovery next_recovery(const std::optional<UpdateRecord>& newest_finished) {
  // No earlier finished run, or one with no advice, starts the ladder at retry.
  if (!newest_finished || !newest_finished->recovery) return UpdateRecovery::Retry;
  switch (*newest_finished->recovery) {
    case UpdateRecovery::Retry: return UpdateRecovery::Restart;
    case UpdateRecovery::Restart:
      // Restart moves up to reinstall only once a restart has actually been tried. Otherwise
      // restart is advised again.
      return newest_finished->restart_attempted ? UpdateRecovery::Reinstall : UpdateRecovery::Restart;
    case UpdateRecovery::Reinstall: return UpdateRecovery::Reinstall;
  }
  // Reached only for a recovery value outside the three cases handled above.
  return UpdateRecovery::Retry;
}

UpdateRecovery escalate_update_recovery(SharedPluginStore& store, std::string_view plugin_id) {
  std::optional<UpdateRecord> newest;
  {
    // The lock is scoped to this read, so it is released before the decision is made, and a failed
    // lock advises retry.
    auto locked = store.lock();
    if (!locked) return UpdateRecovery::Retry;
    newest = ps::find_latest_finished_update(**locked, plugin_id);
  }
  return next_recovery(newest);
}

std::string_view fail_update_transaction(SharedPluginStore& store, UpdateRecord& record,
                                         const std::optional<std::string>& remount_error, std::string_view reason) {
  if (!remount_error) {
    // The escalation is read before this record is given its outcome here.
    const auto recovery = escalate_update_recovery(store, record.plugin_id);
    record_update_outcome(store, record, UpdateOutcome::Reverted, recovery, std::string(reason));
    return "reverted";
  }
  // A failed remount always advises restart, whatever the ladder would give.
  record_update_outcome(store, record, UpdateOutcome::Failed, UpdateRecovery::Restart,
                        fmt::format("{}; remount of the previous binary failed: {}", reason, *remount_error));
  return "failed";
}

nlohmann::ordered_json update_progress_payload(const UpdateRecord& record, std::string_view event) {
  // `ordered_json` keeps these nine keys in this order. `txId`, `pluginId`, `phase`, `toVersion`
  // and `event` are always strings, and the other keys may be null.
  return Json{{"txId", record.tx_id},
              {"pluginId", record.plugin_id},
              {"phase", std::string(ps::to_string(record.phase))},
              {"outcome", text_or_null(record.outcome)},
              {"recovery", text_or_null(record.recovery)},
              {"fromVersion", text_or_null(record.from_version)},
              {"toVersion", record.to_version},
              {"event", std::string(event)},
              {"error", text_or_null(record.error)}};
}

void emit_update_progress(const UpdateEventSink& sink, const UpdateRecord& record, std::string_view event) {
  // An empty `std::function` is skipped instead of called, which would throw.
  if (sink) sink("plugin:update_progress", update_progress_payload(record, event));
}

}  // namespace zelk::plugin_update
