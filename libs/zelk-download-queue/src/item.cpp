/*
 * Gives QueueItem and QueueStatus their JSON form: a declarative reader parses stored text, and
 * to_json_value writes the same camelCase fields back. Status is written as snake_case text taken
 * from an array indexed by the enum value; a second array holds the CamelCase words used in error
 * messages. Also supplies the wall clock, conversion to Unix seconds, and a helper that serialises
 * an event payload and hands it to a host event sink without letting either step throw.
 */
#include "zelk/download_queue/item.hpp"

#include <array>
#include <exception>

#include "zelk/core/json/writer.hpp"

namespace zelk::download_queue {

namespace json = core::json;
using nlohmann::ordered_json;

namespace {

// Indexed by the QueueStatus value, so the order must follow the enum. These strings must also
// equal the reader's unit names below and the status literals in the store's SQL.
constexpr std::array<std::string_view, 6> kTexts = {"pending", "submitting", "retry_scheduled",
                                                    "failed",  "submitted",  "cancelled"};
// Same order as kTexts; the store uses these words in its error messages.
constexpr std::array<std::string_view, 6> kWords = {"Pending", "Submitting", "RetryScheduled",
                                                    "Failed",  "Submitted",  "Cancelled"};

// An empty optional becomes an explicit null rather than a missing key, so every written item has
// the same set of keys.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

WallClock system_wall_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

// duration_cast truncates toward zero (1.9 s gives 1), and times before the epoch clamp to 0, so
// stored timestamps are never negative.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds > 0 ? seconds : 0;
}

// at() throws std::out_of_range for a value outside the six statuses instead of reading past the
// array.
std::string_view queue_status_text(QueueStatus status) { return kTexts.at(static_cast<std::size_t>(status)); }
std::string_view queue_status_word(QueueStatus status) { return kWords.at(static_cast<std::size_t>(status)); }

const json::Reader<QueueStatus>& zelk_json_reader(std::type_identity<QueueStatus>) {
  static const auto reader = json::EnumSpec<QueueStatus>("QueueStatus")
                                 .unit("pending", QueueStatus::Pending)
                                 .unit("submitting", QueueStatus::Submitting)
                                 .unit("retry_scheduled", QueueStatus::RetryScheduled)
                                 .unit("failed", QueueStatus::Failed)
                                 .unit("submitted", QueueStatus::Submitted)
                                 .unit("cancelled", QueueStatus::Cancelled)
                                 .build();
  return reader;
}

// .optional() follows lastError, submittedDownloadId and customData: the three fields that
// to_json_value writes as null when they are empty.
const json::Reader<QueueItem>& zelk_json_reader(std::type_identity<QueueItem>) {
  static const auto reader = json::RecordSpec<QueueItem>("QueueItem")
                                 .field("id", &QueueItem::id)
                                 .field("pluginId", &QueueItem::plugin_id)
                                 .field("command", &QueueItem::command)
                                 .field("args", &QueueItem::args)
                                 .field("dedupeKey", &QueueItem::dedupe_key)
                                 .field("status", &QueueItem::status)
                                 .field("attempts", &QueueItem::attempts)
                                 .field("maxAttempts", &QueueItem::max_attempts)
                                 .field("nextAttemptAt", &QueueItem::next_attempt_at)
                                 .field("lastError", &QueueItem::last_error)
                                 .optional()
                                 .field("createdAt", &QueueItem::created_at)
                                 .field("updatedAt", &QueueItem::updated_at)
                                 .field("submittedDownloadId", &QueueItem::submitted_download_id)
                                 .optional()
                                 .field("displayName", &QueueItem::display_name)
                                 .field("customData", &QueueItem::custom_data)
                                 .optional()
                                 .without_array_form()
                                 .build();
  return reader;
}

std::expected<QueueItem, std::string> read_queue_item(std::string_view text) { return json::read_text<QueueItem>(text); }

// ordered_json keeps insertion order, so every serialised item lists its keys in this fixed order.
ordered_json to_json_value(const QueueItem& item) {
  ordered_json out = ordered_json::object();
  out["id"] = item.id;
  out["pluginId"] = item.plugin_id;
  out["command"] = item.command;
  out["args"] = item.args;
  out["dedupeKey"] = item.dedupe_key;
  out["status"] = queue_status_text(item.status);
  out["attempts"] = item.attempts;
  out["maxAttempts"] = item.max_attempts;
  out["nextAttemptAt"] = item.next_attempt_at;
  out["lastError"] = or_null(item.last_error);
  out["createdAt"] = item.created_at;
  out["updatedAt"] = item.updated_at;
  out["submittedDownloadId"] = or_null(item.submitted_download_id);
  out["displayName"] = item.display_name;
  out["customData"] = item.custom_data ? *item.custom_data : ordered_json(nullptr);
  return out;
}

// Converts any serialisation exception into an error string, so the store's callers can log and
// carry on while still holding their locks.
std::expected<std::string, std::string> write_queue_item(const QueueItem& item) {
  try {
    return json::write_compact(to_json_value(item));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

ordered_json to_json_array(const std::vector<QueueItem>& items) {
  auto out = ordered_json::array();
  for (const auto& item : items) out.push_back(to_json_value(item));
  return out;
}

// unix_seconds never returns a negative value, so the cast to unsigned keeps the value intact.
ordered_json queue_item_event_payload(const QueueItem& item, std::chrono::system_clock::time_point now) {
  ordered_json out = ordered_json::object();
  out["queueItemId"] = item.id;
  out["pluginId"] = item.plugin_id;
  out["item"] = to_json_value(item);
  out["timestamp"] = static_cast<std::uint64_t>(unix_seconds(now));
  return out;
}

// A value that fails to serialise is dropped without an event or a log line; the sink is never
// called for it.
void emit_event_json(plugin_runtime::HostEventSink& sink, std::string_view event, const ordered_json& value) {
  std::string text;
  try {
    text = json::write_compact(value);
  } catch (...) {
    return;
  }
  try {
    sink.emit(event, text);
  } catch (...) {
    // The sink reports nothing; one that throws must not undo the change it announces.
  }
}

}  // namespace zelk::download_queue
