/*
 * Builds diagnostic JSON from a session snapshot and strips API keys from URLs before they reach
 * the logs. CompositorSources supplies the callbacks. debug_compositor returns a compact report
 * when asked. auto_compositor_dump logs a report only when auto_compositor_dumps() allows it, and
 * redacts preview slot URLs first. redact_url_for_log removes query pairs named ApiKey or api_key
 * from a parsed URL; when parsing fails it falls back to working on the raw bytes.
 */
#include "zelk/native_player_edge/diagnostics.hpp"

#include <utility>

#include "log.hpp"
#include "web_url.hpp"
#include "zelk/core/json/writer.hpp"

namespace zelk::native_player_edge {
namespace {

// Exact, case-sensitive names: "APIKEY" or "apikey" are not matched.
bool is_key_name(std::string_view name) { return name == "ApiKey" || name == "api_key"; }

// For text that does not parse: drop the key pairs of its query and keep every
// other byte as it was.
std::string redact_raw_query(std::string_view text) {
  // The query runs from just after '?' up to '#', or to the end. For "x?a=1&ApiKey=s#f" the query
  // is "a=1&ApiKey=s", kept becomes "a=1", and the result is "x?a=1#f".
  const auto question = text.find('?');
  if (question == std::string_view::npos) return std::string(text);
  const auto hash = text.find('#', question);
  const auto query = text.substr(question + 1, hash == std::string_view::npos ? hash : hash - question - 1);
  std::string kept;
  bool removed = false;
  std::size_t start = 0;
  // The test uses <=, so an empty query or a trailing '&' still visits the last, empty piece;
  // empty pieces are never copied into kept.
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const auto piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const auto pairs = web_url::parse_form(piece);
    // Only the first pair that parse_form finds in a piece is checked, and the piece is judged by
    // that pair's name.
    if (!pairs.empty() && is_key_name(pairs.front().first)) {
      removed = true;
    } else if (!piece.empty()) {
      if (!kept.empty()) kept += '&';
      kept += piece;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // When nothing was removed, the input is returned untouched, so stray pieces such as the empty
  // one in "a&&b" are kept as they were.
  if (!removed) return std::string(text);
  std::string out(text.substr(0, question));
  // If every pair was a key, the '?' is dropped as well: "x?ApiKey=s" becomes "x".
  if (!kept.empty()) out += "?" + kept;
  if (hash != std::string_view::npos) out += text.substr(hash);
  return out;
}

}  // namespace

std::string redact_url_for_log(std::string_view url) {
  auto parsed = web_url::parse(url);
  // A URL that fails to parse still gets its keys removed, by the byte-level pass.
  if (!parsed.url) return redact_raw_query(url);
  auto& u = *parsed.url;
  if (u.query) {
    auto pairs = web_url::parse_form(*u.query);
    std::erase_if(pairs, [](const auto& pair) { return is_key_name(pair.first); });
    // The query is reset first and set again only when pairs remain, so removing the last pair
    // leaves no bare '?'. Remaining pairs are re-serialised by serialize_form, not copied byte for
    // byte.
    u.query.reset();
    if (!pairs.empty()) u.query = web_url::serialize_form(pairs);
  }
  return u.serialize();
}

CompositorDiagnostics::CompositorDiagnostics(CompositorSources sources) : sources_(std::move(sources)) {}

std::expected<CompositorSnapshot, NativePlayerError> CompositorDiagnostics::snapshot() const {
  // An empty debug_snapshot callback is treated as having no session.
  if (!sources_.debug_snapshot) return std::unexpected(NativePlayerError::engine("no active session"));
  return sources_.debug_snapshot();
}

std::expected<std::string, NativePlayerError> CompositorDiagnostics::debug_compositor(std::string_view trigger) const {
  auto taken = snapshot();
  if (!taken) return std::unexpected(std::move(taken.error()));
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["trigger"] = std::string(trigger);
  report["engine"] = std::move(taken->engine);
  report["preview"] = std::move(taken->preview);
  // JSON null when no compositing_status callback was supplied.
  report["webviewTransparency"] = sources_.compositing_status ? sources_.compositing_status() : nullptr;
  return core::json::write_compact(report);
}

namespace {

// A preview slot names its media URL; in the log it is redacted like every other URL line.
void redact_slot_urls(nlohmann::ordered_json& preview) {
  // Anything not shaped as an object with a "slots" array is left as it is, and so are slots
  // without a string "url".
  if (!preview.is_object() || !preview.contains("slots") || !preview["slots"].is_array()) return;
  for (auto& slot : preview["slots"])
    if (slot.is_object() && slot.contains("url") && slot["url"].is_string())
      slot["url"] = redact_url_for_log(slot["url"].get_ref<const std::string&>());
}

}  // namespace

void CompositorDiagnostics::auto_compositor_dump(std::string_view trigger) const {
  // When dumps are turned off, no snapshot is taken at all.
  if (!auto_compositor_dumps()) return;
  auto taken = snapshot();
  if (!taken) {
    // A failed snapshot is logged at debug level only, so a missing session does not add warnings.
    edge_log()->debug("[native-player] auto compositor dump ({}) skipped: {}", trigger, taken.error().display());
    return;
  }
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["trigger"] = std::string(trigger);
  report["engine"] = std::move(taken->engine);
  redact_slot_urls(taken->preview);
  report["preview"] = std::move(taken->preview);
  edge_log()->info("[native-player] auto compositor dump ({}): {}", trigger, core::json::write_compact(report));
}

}  // namespace zelk::native_player_edge
