#pragma once
// The playback core's engine records as the player reads, writes and logs
// them: `EngineCapabilities`, `EngineSnapshot`, `LoadFailure`, `KeyframeIndex`.
//
// Reading uses the core's own readers (one reader per record, shared with the
// core's `Event`), in the wording of records decoded from events: no line or
// column, null described as "unit value", an array too long as "N elements in
// sequence". Capabilities refuse keys they do not know; the other three skip
// them. A keyframe index keeps its times in the order given.
//
// Writing gives the canonical form the core writes. The diagnostic text is the
// record's name and its fields under their internal names, enum values by
// their diagnostic names, optional values as None or Some(value).
//
// Pure functions; any thread.

#include <string>

#include <nlohmann/json.hpp>

#include "zelk/core/expected.hpp"
#include "zelk/playback/records.hpp"

namespace zelk::native_player {

using playback::EngineCapabilities;
using playback::EngineSnapshot;
using playback::KeyframeIndex;
using playback::LoadFailure;

[[nodiscard]] core::expected<EngineCapabilities, std::string> read_engine_capabilities(
    const nlohmann::ordered_json& value);
[[nodiscard]] core::expected<EngineSnapshot, std::string> read_engine_snapshot(const nlohmann::ordered_json& value);
[[nodiscard]] core::expected<LoadFailure, std::string> read_load_failure(const nlohmann::ordered_json& value);
[[nodiscard]] core::expected<KeyframeIndex, std::string> read_keyframe_index(const nlohmann::ordered_json& value);

[[nodiscard]] nlohmann::ordered_json write_engine_capabilities(const EngineCapabilities& caps);
[[nodiscard]] nlohmann::ordered_json write_engine_snapshot(const EngineSnapshot& snapshot);
[[nodiscard]] nlohmann::ordered_json write_load_failure(const LoadFailure& failure);
[[nodiscard]] nlohmann::ordered_json write_keyframe_index(const KeyframeIndex& index);

// "EngineCapabilities { preview: IframeConcurrent, hls_commit_tolerance: Exact, ... }"
[[nodiscard]] std::string debug_text(const EngineCapabilities& caps);
// "LoadFailure { code: \"X\", message: None, already_reported: false }"
[[nodiscard]] std::string debug_text(const LoadFailure& failure);
// "KeyframeIndex { times: [0, 2000], complete: true, generation: 1 }"
[[nodiscard]] std::string debug_text(const KeyframeIndex& index);

}  // namespace zelk::native_player
