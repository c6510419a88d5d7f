#pragma once
// One queued download submission: the call of a download-provider plugin's command that the
// host still has to make, with its content key, display name and retry state.
//
// The JSON form is both what downloads.db stores and what the interface sees: always all
// fifteen keys in declaration order, absent optionals as null. Reading is strict (a repeated
// key, a number out of range, a status outside the six texts or a wrong type fails); keys the
// record does not have are skipped and not kept.
//
// Plain values; any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/core/json/reader.hpp"
#include "zelk/plugin_runtime/host_services.hpp"

namespace zelk::download_queue {

// The wall clock everything here reads; tests hand in a virtual one.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
[[nodiscard]] WallClock system_wall_clock();
// Whole seconds since the Unix epoch, truncated; 0 for a time before 1970.
[[nodiscard]] std::int64_t unix_seconds(std::chrono::system_clock::time_point time);

// The order is part of the contract: below Failed is live.
enum class QueueStatus : std::uint8_t { Pending, Submitting, RetryScheduled, Failed, Submitted, Cancelled };

// "pending", "submitting", "retry_scheduled", "failed", "submitted", "cancelled".
[[nodiscard]] std::string_view queue_status_text(QueueStatus status);
// "Pending", "Submitting", "RetryScheduled", ...: how messages name a status.
[[nodiscard]] std::string_view queue_status_word(QueueStatus status);
[[nodiscard]] constexpr bool is_live(QueueStatus status) { return status < QueueStatus::Failed; }

struct QueueItem {
  std::string id;  // UUID v4, the item's identity everywhere
  std::string plugin_id;
  std::string command;
  nlohmann::ordered_json args;  // handed unchanged to the plugin; null is a value
  std::string dedupe_key;
  QueueStatus status = QueueStatus::Pending;
  std::uint32_t attempts = 0;  // counted failed attempts
  std::uint32_t max_attempts = 0;
  std::int64_t next_attempt_at = 0;  // Unix seconds
  std::optional<std::string> last_error;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> submitted_download_id;
  std::string display_name;
  std::optional<nlohmann::ordered_json> custom_data;
  bool operator==(const QueueItem&) const = default;
};

const core::json::Reader<QueueStatus>& zelk_json_reader(std::type_identity<QueueStatus>);
const core::json::Reader<QueueItem>& zelk_json_reader(std::type_identity<QueueItem>);

// Item text -> item, or the reader's error text.
[[nodiscard]] std::expected<QueueItem, std::string> read_queue_item(std::string_view text);

[[nodiscard]] nlohmann::ordered_json to_json_value(const QueueItem& item);
// Compact text; error: the writer's text (only for text that is not valid UTF-8).
[[nodiscard]] std::expected<std::string, std::string> write_queue_item(const QueueItem& item);
[[nodiscard]] nlohmann::ordered_json to_json_array(const std::vector<QueueItem>& items);

// {"queueItemId","pluginId","item","timestamp"}, timestamp in Unix seconds of `now`.
[[nodiscard]] nlohmann::ordered_json queue_item_event_payload(const QueueItem& item,
                                                              std::chrono::system_clock::time_point now);

// Writes `value` as compact text and emits it; a value that cannot be written is dropped
// silently, and so is a sink that throws.
void emit_event_json(plugin_runtime::HostEventSink& sink, std::string_view event, const nlohmann::ordered_json& value);

}  // namespace zelk::download_queue
