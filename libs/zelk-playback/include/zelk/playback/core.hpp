#pragma once
// The playback state machine of one session: a pure reducer from events to
// effects.
//
// `playback_core_handle` takes one event and the host's current monotonic time
// in milliseconds and returns the effects the host must carry out, in order.
// The core reads no clock, does no input or output and starts no thread; it
// asks for timers with `SetTimer` and hears of them through "timerFired". Every
// event is accepted; one that does not fit the current phase is ignored. A
// session starts with a "load" event, which resets everything but the trace.
//
// Threading: a plain value with one owner at a time (the host actor, or the
// interface's copy of the core); no call may overlap another on one core.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelk/playback/records.hpp"
#include "zelk/playback/trace.hpp"

namespace zelk::playback {

class PlaybackCore {
 public:
  explicit PlaybackCore(const PlaybackTuning& tuning);
  PlaybackCore(PlaybackCore&&) noexcept;
  PlaybackCore& operator=(PlaybackCore&&) noexcept;
  ~PlaybackCore();

  // One step at time `now`; the returned list is the caller's.
  [[nodiscard]] std::vector<Effect> handle(const Event& event, std::uint64_t now);
  // The interface state of the current state, emitted or not.
  [[nodiscard]] UiState ui_state() const;
  [[nodiscard]] std::string trace_json() const;
  [[nodiscard]] const TraceRing& trace() const;
  [[nodiscard]] SeekEpoch epoch() const;
  [[nodiscard]] SeekingMode mode() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

[[nodiscard]] inline PlaybackCore playback_core_new(const PlaybackTuning& tuning) { return PlaybackCore(tuning); }
[[nodiscard]] inline std::vector<Effect> playback_core_handle(PlaybackCore& core, const Event& event,
                                                              std::uint64_t now) {
  return core.handle(event, now);
}
[[nodiscard]] inline UiState playback_core_ui_state(const PlaybackCore& core) { return core.ui_state(); }
[[nodiscard]] inline std::string playback_core_trace_json(const PlaybackCore& core) { return core.trace_json(); }

}  // namespace zelk::playback
