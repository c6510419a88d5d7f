#pragma once
// Small pieces the engine side shares: the set-up line on contained callback failures and the
// copy of the audio analysis snapshot that the spectrum command answers.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/render_engine/audio_analysis.hpp"

namespace zelk::native_player_edge {

// Once, when the plugin is set up, before any engine exists. Any thread.
void log_panic_containment();

// The spectrum command's answer: the snapshot with its bins as a list of exactly 64 numbers.
struct SpectrumSnapshotResult {
  std::vector<float> bins;
  render_engine::SpectrumSnapshot scalars;  // every field but the bins is used
};

[[nodiscard]] SpectrumSnapshotResult clone_spectrum_snapshot(const render_engine::SpectrumSnapshot& snapshot);
// The 29 keys in the record's order, floats in their shortest single-precision form.
[[nodiscard]] nlohmann::ordered_json to_json(const SpectrumSnapshotResult& result);

}  // namespace zelk::native_player_edge
