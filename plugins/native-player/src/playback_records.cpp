/*
 * Converts the four engine record types between JSON and their structs, and renders three of them
 * as debug text. Every reader goes through one template that fetches the type's reader from
 * json::reader_of and parses in the plain dialect, giving either the record or an error string.
 * Writers hand the struct to playback::to_json instead, so reading and writing take separate
 * paths. Debug text lists the fields by hand through a named DebugStruct.
 */
#include "zelk/native_player/playback_records.hpp"

#include "zelk/core/json/debug.hpp"
#include "zelk/core/json/reader.hpp"

namespace zelk::native_player {

namespace json = core::json;

namespace {

template <class T>
core::expected<T, std::string> read_record(const nlohmann::ordered_json& value) {
  // Fixing the dialect here means all four readers parse the same way, and callers cannot pick
  // another.
  return json::read_value<T>(value, json::reader_of<T>(), json::Dialect::plain);
}

}  // namespace

core::expected<EngineCapabilities, std::string> read_engine_capabilities(const nlohmann::ordered_json& value) {
  return read_record<EngineCapabilities>(value);
}
core::expected<EngineSnapshot, std::string> read_engine_snapshot(const nlohmann::ordered_json& value) {
  return read_record<EngineSnapshot>(value);
}
core::expected<LoadFailure, std::string> read_load_failure(const nlohmann::ordered_json& value) {
  return read_record<LoadFailure>(value);
}
core::expected<KeyframeIndex, std::string> read_keyframe_index(const nlohmann::ordered_json& value) {
  return read_record<KeyframeIndex>(value);
}

nlohmann::ordered_json write_engine_capabilities(const EngineCapabilities& caps) { return playback::to_json(caps); }
nlohmann::ordered_json write_engine_snapshot(const EngineSnapshot& snapshot) { return playback::to_json(snapshot); }
nlohmann::ordered_json write_load_failure(const LoadFailure& failure) { return playback::to_json(failure); }
nlohmann::ordered_json write_keyframe_index(const KeyframeIndex& index) { return playback::to_json(index); }

// preview and hls_commit_tolerance go through display_name rather than being listed raw; the _ms
// fields are passed as they stand.
std::string debug_text(const EngineCapabilities& caps) {
  return json::DebugStruct("EngineCapabilities")
      .rendered("preview", playback::display_name(caps.preview))
      .rendered("hls_commit_tolerance", playback::display_name(caps.hls_commit_tolerance))
      .field("preview_min_interval_ms", caps.preview_min_interval_ms)
      .field("reprime_ms", caps.reprime_ms)
      .field("reload_ms", caps.reload_ms)
      .field("fail_ms", caps.fail_ms)
      .field("step_settle_ms", caps.step_settle_ms)
      .finish();
}

std::string debug_text(const LoadFailure& failure) {
  return json::DebugStruct("LoadFailure")
      .field("code", failure.code)
      .field("message", failure.message)
      .field("already_reported", failure.already_reported)
      .finish();
}

std::string debug_text(const KeyframeIndex& index) {
  std::vector<std::uint64_t> times;
  times.reserve(index.times.size());
  // SourceMs values are unwrapped to bare counts for DebugStruct, so keyframes at 0 and 2000 ms
  // become {0, 2000}.
  for (const playback::SourceMs t : index.times) times.push_back(t.ms);
  return json::DebugStruct("KeyframeIndex")
      .field("times", times)
      .field("complete", index.complete)
      .field("generation", index.generation)
      .finish();
}

}  // namespace zelk::native_player
