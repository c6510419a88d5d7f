/*
 * Converts download records between C++ and JSON. Declarative readers parse DownloadStatus and
 * DownloadInfo from text or from an already parsed value. to_json_value builds the object by hand
 * with every key present, writing absent optionals as null, and write_download_info turns that
 * object into compact text. download_event_payload wraps the same object with the session id, the
 * plugin id and a timestamp in seconds taken at call time. Status names come from one table
 * indexed by the enum value, so the table's order must follow DownloadStatus.
 */
#include "zelk/plugin_api/download.hpp"

#include <array>
#include <chrono>

#include "zelk/core/json/writer.hpp"

namespace zelk::plugin_api {

namespace json = core::json;
using nlohmann::ordered_json;

namespace {
// Indexed by the numeric DownloadStatus value, so the order must match the enum: Queued is 0 and
// maps to "queued", and Failed is 5 and maps to "failed". A new enum member needs a new entry here
// and a larger array size.
constexpr std::array<std::string_view, 6> kStatusNames = {"queued",    "verifying", "downloading",
                                                          "paused",    "completed", "failed"};

// Turns an empty optional into JSON null instead of leaving the key out, so the written object
// always carries the key.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}
}  // namespace

// at() throws std::out_of_range for a value past the table, such as a cast integer 6, instead of
// reading beyond it.
std::string_view download_status_name(DownloadStatus status) { return kStatusNames.at(static_cast<std::size_t>(status)); }

const json::Reader<DownloadStatus>& zelk_json_reader(std::type_identity<DownloadStatus>) {
  // Built once, on the first call, and returned by reference for the rest of the program. Each
  // unit ties the lowercase name that download_status_name writes to its enum value, plus a
  // capitalised alternate such as "Queued".
  static const auto reader = json::EnumSpec<DownloadStatus>("DownloadStatus")
                                 .unit("queued", DownloadStatus::Queued, {"Queued"})
                                 .unit("verifying", DownloadStatus::Verifying, {"Verifying"})
                                 .unit("downloading", DownloadStatus::Downloading, {"Downloading"})
                                 .unit("paused", DownloadStatus::Paused, {"Paused"})
                                 .unit("completed", DownloadStatus::Completed, {"Completed"})
                                 .unit("failed", DownloadStatus::Failed, {"Failed"})
                                 .build();
  return reader;
}

const json::Reader<DownloadInfo>& zelk_json_reader(std::type_identity<DownloadInfo>) {
  static const auto reader = json::RecordSpec<DownloadInfo>("DownloadInfo")
                                 .field("id", &DownloadInfo::id)
                                 .field("pluginId", &DownloadInfo::plugin_id)
                                 .field("name", &DownloadInfo::name)
                                 .field("status", &DownloadInfo::status)
                                 .field("progressPercent", &DownloadInfo::progress_percent)
                                 .field("downloadedBytes", &DownloadInfo::downloaded_bytes)
                                 .field("totalBytes", &DownloadInfo::total_bytes)
                                 .optional()
                                 .field("downloadSpeed", &DownloadInfo::download_speed)
                                 .field("averageDownloadSpeed", &DownloadInfo::average_download_speed)
                                 .defaulted()
                                 .field("uploadSpeed", &DownloadInfo::upload_speed)
                                 .field("etaSeconds", &DownloadInfo::eta_seconds)
                                 .optional()
                                 .field("createdAt", &DownloadInfo::created_at)
                                 .field("customData", &DownloadInfo::custom_data)
                                 .optional()
                                 .build();
  return reader;
}

std::expected<DownloadInfo, std::string> read_download_info(std::string_view text) {
  return json::read_text<DownloadInfo>(text);
}

std::expected<DownloadInfo, std::string> read_download_info_value(const ordered_json& value) {
  return json::read_value<DownloadInfo>(value);
}

ordered_json to_json_value(const DownloadInfo& info) {
  ordered_json out = ordered_json::object();
  out["id"] = info.id;
  out["pluginId"] = info.plugin_id;
  out["name"] = info.name;
  out["status"] = download_status_name(info.status);
  out["progressPercent"] = json::write_f32(info.progress_percent);
  out["downloadedBytes"] = info.downloaded_bytes;
  out["totalBytes"] = or_null(info.total_bytes);
  out["downloadSpeed"] = info.download_speed;
  out["averageDownloadSpeed"] = info.average_download_speed;
  out["uploadSpeed"] = info.upload_speed;
  out["etaSeconds"] = or_null(info.eta_seconds);
  out["createdAt"] = info.created_at;
  // customData is already a JSON value, so it is copied as is rather than passed through or_null;
  // an empty optional still becomes null.
  out["customData"] = info.custom_data ? *info.custom_data : ordered_json(nullptr);
  return out;
}

std::string write_download_info(const DownloadInfo& info) { return json::write_compact(to_json_value(info)); }

ordered_json download_event_payload(const DownloadInfo& info) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  ordered_json out = ordered_json::object();
  out["sessionId"] = info.id;
  out["pluginId"] = info.plugin_id;
  out["info"] = to_json_value(info);
  // A system clock set before the epoch gives a negative count, which is clamped to 0 so the
  // unsigned cast cannot wrap to a huge number; for example, -5 becomes 0.
  out["timestamp"] = static_cast<std::uint64_t>(seconds > 0 ? seconds : 0);
  return out;
}

}  // namespace zelk::plugin_api
