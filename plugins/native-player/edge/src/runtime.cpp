/*
 * Holds shared helpers for the edge module. They are the logger for the "native_player::edge"
 * target, the fixed messages logged when a lock is recovered or a callback failure is contained,
 * and the spectrum conversions. A spectrum snapshot is copied into an owned result, whose bins and
 * scalars are then turned into an ordered JSON object.
 */
#include "zelk/native_player_edge/runtime.hpp"

#include "log.hpp"
#include "zelk/core/json/writer.hpp"
#include "zelk/native_player_edge/sync_util.hpp"

namespace zelk::native_player_edge {

const core::Logger& edge_log() {
  // A function-local static is built once, on first call, and the language makes that first build
  // thread-safe.
  static const core::Logger log = core::logger(core::target("native_player::edge"));
  return log;
}

void log_poisoned_lock() {
  edge_log()->error(
      "[native-player] linux mutex poisoned — recovering inner value (prior holder panicked; state may be "
      "inconsistent)");
}

void log_panic_containment() {
  edge_log()->info(
      "[native-player] linux failures inside the media engine's notification callback are caught and contained "
      "there, never passed to the media engine");
}

SpectrumSnapshotResult clone_spectrum_snapshot(const render_engine::SpectrumSnapshot& snapshot) {
  // The bins are copied into an owned vector so the result does not depend on the snapshot's
  // buffer. The snapshot itself fills the second member, which to_json reads as scalars.
  return {std::vector<float>(snapshot.bins.begin(), snapshot.bins.end()), snapshot};
}

nlohmann::ordered_json to_json(const SpectrumSnapshotResult& r) {
  using core::json::write_f32;
  const auto& s = r.scalars;
  nlohmann::ordered_json bins = nlohmann::ordered_json::array();
  // Each float goes through write_f32, the same as the scalar fields below.
  for (float b : r.bins) bins.push_back(write_f32(b));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["bins"] = std::move(bins);
  // ordered_json keeps insertion order, so this table sets the key order of the output after
  // "bins".
  const std::pair<const char*, float> fields[] = {
      {"rms", s.rms},
      {"bass", s.bass},
      {"mid", s.mid},
      {"high", s.high},
      {"bassLevel", s.bass_level},
      {"midLevel", s.mid_level},
      {"midHighLevel", s.mid_high_level},
      {"highLevel", s.high_level},
      {"bassHits", s.bass_hits},
      {"midHits", s.mid_hits},
      {"midHighHits", s.mid_high_hits},
      {"highHits", s.high_hits},
      {"bassPresence", s.bass_presence},
      {"midPresence", s.mid_presence},
      {"midHighPresence", s.mid_high_presence},
      {"highPresence", s.high_presence},
      {"bassTime", s.bass_time},
      {"midTime", s.mid_time},
      {"midHighTime", s.mid_high_time},
      {"highTime", s.high_time},
      {"presence", s.presence},
      {"time", s.time},
      {"curvedTime", s.curved_time},
      {"fadeInOut", s.fade_in_out},
      {"level", s.level},
      {"onBeat", s.on_beat},
      {"beatTime", s.beat_time},
  };
  for (const auto& [key, value] : fields) out[key] = write_f32(value);
  // seq is assigned as is rather than through write_f32, and it comes last.
  out["seq"] = s.seq;
  return out;
}

}  // namespace zelk::native_player_edge
