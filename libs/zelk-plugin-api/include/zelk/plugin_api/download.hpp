#pragma once
// The download session record that download-provider plugins report to the host, and the
// payload of the download session events built from it.
//
// Reading follows the strict record rules (unknown keys skipped, a repeated key fails, required
// keys must be present and not null); the record may also be given as an array of its thirteen
// values. A `progressPercent` beyond f32's range is an invalid value, never infinity. Writing is always whole: all thirteen keys in declaration order, an absent optional
// as null, a non-finite `progressPercent` as null.
//
// Plain values; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "zelk/core/json/reader.hpp"

namespace zelk::plugin_api {

// The order is part of the contract: the registry compares statuses by number.
enum class DownloadStatus : std::uint8_t { Queued, Verifying, Downloading, Paused, Completed, Failed };

// The written form: "queued", "verifying", ... (the capitalised forms are read too).
[[nodiscard]] std::string_view download_status_name(DownloadStatus status);

struct DownloadInfo {
  std::string id;  // session id; the registry's key
  std::string plugin_id;
  std::string name;
  DownloadStatus status = DownloadStatus::Queued;
  float progress_percent = 0;  // 0..100, not enforced
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t download_speed = 0;  // bytes per second
  std::uint64_t average_download_speed = 0;
  std::uint64_t upload_speed = 0;  // bytes per second
  std::optional<std::uint64_t> eta_seconds;
  std::int64_t created_at = 0;  // whole seconds since the Unix epoch
  std::optional<nlohmann::ordered_json> custom_data;
  bool operator==(const DownloadInfo&) const = default;
};

const core::json::Reader<DownloadStatus>& zelk_json_reader(std::type_identity<DownloadStatus>);
const core::json::Reader<DownloadInfo>& zelk_json_reader(std::type_identity<DownloadInfo>);

// Record text -> record, or the reader's error text with its position.
[[nodiscard]] std::expected<DownloadInfo, std::string> read_download_info(std::string_view text);
// A value handed over whole (no positions in the error texts); nested 128 levels deep, the
// record counting as the first, it fails with "recursion limit exceeded" as its text would.
[[nodiscard]] std::expected<DownloadInfo, std::string> read_download_info_value(const nlohmann::ordered_json& value);

[[nodiscard]] nlohmann::ordered_json to_json_value(const DownloadInfo& info);
// Compact text; what the registry stores and lists.
[[nodiscard]] std::string write_download_info(const DownloadInfo& info);

// {"sessionId","pluginId","info","timestamp"}; timestamp in whole seconds of the system clock
// (0 before 1970).
[[nodiscard]] nlohmann::ordered_json download_event_payload(const DownloadInfo& info);

}  // namespace zelk::plugin_api
