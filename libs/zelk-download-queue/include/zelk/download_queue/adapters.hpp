#pragma once
// Download-queue adapters: per download-provider plugin, how an interface request to call one
// of its commands becomes a queue item (content key, display name, custom data), and how the
// plugin's reply to a successful submission names the download it created.
//
// Two process-wide tables, built once on first use and read-only afterwards; keys match byte
// for byte. The only adapter is the torrent plugin's ("vastrimo": "create_from_url",
// "create_from_base64_file"). Pure apart from the clock and the random id; any thread.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/download_queue/item.hpp"

namespace zelk::download_queue {

// Builds a whole item from the request's argument value; cannot fail.
using QueueItemBuilder = std::function<QueueItem(nlohmann::ordered_json args, const WallClock& clock)>;
// The submitted download id in a plugin's reply, if it names one.
using SubmissionIdExtractor = std::function<std::optional<std::string>(const nlohmann::ordered_json& reply)>;

inline constexpr std::uint32_t kAdapterMaxAttempts = 8;

// The item of (plugin id, command), pending and due now. Error: "No download queue adapter
// registered for plugin '{}' command '{}'".
[[nodiscard]] std::expected<QueueItem, std::string> build_queue_item(std::string_view plugin_id,
                                                                     std::string_view command,
                                                                     nlohmann::ordered_json args,
                                                                     const WallClock& clock = system_wall_clock());

[[nodiscard]] const SubmissionIdExtractor* find_submission_id_extractor(std::string_view plugin_id);

// Plugin ids with at least one builder, ascending by bytes, without repeats.
[[nodiscard]] std::vector<std::string> adapter_plugin_ids();

// A fresh UUID v4, lowercase hyphenated.
[[nodiscard]] std::string new_queue_item_id();

// The torrent plugin's rules, exposed for their tables of cases. `content_metadata` is the
// request's `opts.content_metadata` (null pointer: the key was not there).
[[nodiscard]] std::string vastrimo_dedupe_key(const nlohmann::ordered_json* content_metadata, std::string_view payload);
[[nodiscard]] std::string vastrimo_display_name(const nlohmann::ordered_json* content_metadata,
                                                std::string_view fallback);
[[nodiscard]] std::optional<nlohmann::ordered_json> vastrimo_custom_data(const nlohmann::ordered_json* content_metadata);
[[nodiscard]] std::optional<std::string> vastrimo_submission_id(const nlohmann::ordered_json& reply);

}  // namespace zelk::download_queue
