/*
 * Turns a plugin command and its JSON arguments into a new pending QueueItem, and parses a
 * plugin's submission reply into an id. Builders are looked up in a static map keyed by plugin id
 * and command. Each registered builder calls one shared routine that stamps the id, timestamps,
 * attempt counters and retry cap. That routine derives the dedupe key, display name and custom
 * data from the optional args.opts.content_metadata value. Without usable metadata, the dedupe key
 * falls back to a SHA-256 of the URL or file payload. A second static map, keyed by plugin id
 * alone, supplies the reply parser.
 */
#include "zelk/download_queue/adapters.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "zelk/core/sha256.hpp"
#include "zelk/core/uuid.hpp"

namespace zelk::download_queue {
namespace {

using nlohmann::ordered_json;

// The only plugin id registered here; it also prefixes every dedupe key and submission id this
// file produces.
constexpr std::string_view kVastrimo = "vastrimo";

using BuilderKey = std::pair<std::string, std::string>;

// A member counts only as a JSON integer that fits a signed 64-bit integer.
std::optional<std::int64_t> integer_member(const ordered_json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  // nlohmann keeps integers above INT64_MAX as unsigned: those do not fit.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

// An empty string still counts as present; only a missing key or a non-string value gives nullopt.
std::optional<std::string> string_member(const ordered_json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The payload and metadata are both optional. Non-object args leave the payload empty and metadata
// null, and the item still builds. Metadata may be any JSON type, because the helpers below check
// for an object themselves.
QueueItem vastrimo_item(std::string_view command, std::string_view payload_key, std::string_view fallback_name,
                        ordered_json args, const WallClock& clock) {
  std::string payload;
  const ordered_json* metadata = nullptr;
  if (args.is_object()) {
    if (auto text = string_member(args, payload_key)) payload = std::move(*text);
    if (const auto opts = args.find("opts"); opts != args.end() && opts->is_object())
      if (const auto found = opts->find("content_metadata"); found != opts->end()) metadata = &*found;
  }
  QueueItem item;
  // One reading of the clock feeds all three timestamps, so a new item is due at the moment it is
  // created.
  const auto now = unix_seconds(clock());
  item.id = new_queue_item_id();
  item.plugin_id = std::string(kVastrimo);
  item.command = std::string(command);
  item.dedupe_key = vastrimo_dedupe_key(metadata, payload);
  // An empty fallback means the payload itself is used, so URL items are named by their URL until
  // metadata supplies a title.
  item.display_name = vastrimo_display_name(metadata, fallback_name.empty() ? std::string_view(payload) : fallback_name);
  item.custom_data = vastrimo_custom_data(metadata);
  item.status = QueueStatus::Pending;
  item.attempts = 0;
  item.max_attempts = kAdapterMaxAttempts;
  item.next_attempt_at = now;
  item.created_at = now;
  item.updated_at = now;
  // Last: `metadata` points into it.
  item.args = std::move(args);
  return item;
}

QueueItem vastrimo_from_url(ordered_json args, const WallClock& clock) {
  return vastrimo_item("create_from_url", "url", {}, std::move(args), clock);
}

QueueItem vastrimo_from_base64_file(ordered_json args, const WallClock& clock) {
  return vastrimo_item("create_from_base64_file", "contents", "Torrent file", std::move(args), clock);
}

// Function-local statics are built once, on first use. Supporting a new plugin command means
// adding one entry here.
const std::map<BuilderKey, QueueItemBuilder>& queue_item_builders() {
  static const std::map<BuilderKey, QueueItemBuilder> builders = {
      {{std::string(kVastrimo), "create_from_url"}, vastrimo_from_url},
      {{std::string(kVastrimo), "create_from_base64_file"}, vastrimo_from_base64_file},
  };
  return builders;
}

// std::less<> lets find_submission_id_extractor look up by string_view without building a
// std::string.
const std::map<std::string, SubmissionIdExtractor, std::less<>>& submission_id_extractors() {
  static const std::map<std::string, SubmissionIdExtractor, std::less<>> extractors = {
      {std::string(kVastrimo), vastrimo_submission_id},
  };
  return extractors;
}

}  // namespace

std::expected<QueueItem, std::string> build_queue_item(std::string_view plugin_id, std::string_view command,
                                                       ordered_json args, const WallClock& clock) {
  const auto& builders = queue_item_builders();
  const auto found = builders.find(BuilderKey{std::string(plugin_id), std::string(command)});
  if (found == builders.end())
    return std::unexpected(
        fmt::format("No download queue adapter registered for plugin '{}' command '{}'", plugin_id, command));
  return found->second(std::move(args), clock);
}

// The returned pointer refers into a static map and stays valid for the program's lifetime.
const SubmissionIdExtractor* find_submission_id_extractor(std::string_view plugin_id) {
  const auto& extractors = submission_id_extractors();
  const auto found = extractors.find(plugin_id);
  return found == extractors.end() ? nullptr : &found->second;
}

// Collapses plugins that have several commands: the two entries above yield just one id.
std::vector<std::string> adapter_plugin_ids() {
  std::vector<std::string> ids;
  for (const auto& [key, builder] : queue_item_builders()) ids.push_back(key.first);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string new_queue_item_id() { return core::uuid_v4(); }

// Example: tmdbId 42 with contentType "tv" gives "vastrimo:tv:42:3:7" when both seasonNumber 3 and
// episodeNumber 7 are present, and "vastrimo:tv:42:S3" with the season alone. An episode without a
// season gives "vastrimo:tv:42". "movie" gives "vastrimo:movie:42".
std::string vastrimo_dedupe_key(const ordered_json* metadata, std::string_view payload) {
  if (metadata != nullptr && metadata->is_object()) {
    const auto tmdb = integer_member(*metadata, "tmdbId");
    const auto type = string_member(*metadata, "contentType");
    if (tmdb && type == "movie") return fmt::format("{}:movie:{}", kVastrimo, *tmdb);
    if (tmdb && type == "tv") {
      const auto season = integer_member(*metadata, "seasonNumber");
      const auto episode = integer_member(*metadata, "episodeNumber");
      if (season && episode) return fmt::format("{}:tv:{}:{}:{}", kVastrimo, *tmdb, *season, *episode);
      if (season) return fmt::format("{}:tv:{}:S{}", kVastrimo, *tmdb, *season);
      return fmt::format("{}:tv:{}", kVastrimo, *tmdb);
    }
  }
  // Reached for any other contentType or a missing tmdbId. The same URL or file bytes enqueued
  // twice therefore share one key.
  return fmt::format("{}:url:{}", kVastrimo, core::sha256_hex(payload));
}

// Example: title "Show" with season 3 and episode 7 gives "Show S03E07", and season 12 alone gives
// "Show S12". A missing title falls back, and {:02} pads to two digits.
std::string vastrimo_display_name(const ordered_json* metadata, std::string_view fallback) {
  if (metadata == nullptr || !metadata->is_object()) return std::string(fallback);
  const std::string name = string_member(*metadata, "title").value_or(std::string(fallback));
  const auto season = integer_member(*metadata, "seasonNumber");
  const auto episode = integer_member(*metadata, "episodeNumber");
  if (season && episode) return fmt::format("{} S{:02}E{:02}", name, *season, *episode);
  if (season) return fmt::format("{} S{:02}", name, *season);
  return name;
}

// Wraps the metadata unchanged under "content", even when it is not an object; only an absent
// content_metadata gives no custom data.
std::optional<ordered_json> vastrimo_custom_data(const ordered_json* metadata) {
  if (metadata == nullptr) return std::nullopt;
  ordered_json out = ordered_json::object();
  out["content"] = *metadata;
  return out;
}

// Requires reply.details.info_hash as a string; any missing level gives nullopt. A hash "abc"
// becomes "vastrimo:abc".
std::optional<std::string> vastrimo_submission_id(const ordered_json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto details = reply.find("details");
  if (details == reply.end() || !details->is_object()) return std::nullopt;
  const auto hash = details->find("info_hash");
  if (hash == details->end() || !hash->is_string()) return std::nullopt;
  return fmt::format("{}:{}", kVastrimo, hash->get<std::string>());
}

}  // namespace zelk::download_queue
