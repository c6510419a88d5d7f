/*
 * Holds the private state of a playback core, behind a pointer the core owns. Each handle call
 * sets now, clears out and dispatches to the matching on overload, which mutates fields and
 * appends effects to out in the order they should run. The phase field says which of the scrub,
 * commit and failed records is meaningful. Load resets nearly all of it, while tuning is fixed at
 * construction.
 */
#pragma once
// The state of a playback core and the helpers its two halves share: the
// session, engine reports and interface state (core.cpp) and seeking (seek.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelk/playback/core.hpp"
#include "zelk/playback/keyframes.hpp"

namespace zelk::playback {

// Load sets loading; a successful load or adopting the engine clock sets ready; an unexplained or
// reported load failure sets failed; engine end sets ended.
enum class LoadState : std::uint8_t { loading, ready, ended, failed };
// Committing and recovering both count as committing() and share the commit record.
enum class PhaseKind : std::uint8_t { idle, scrubbing, committing, recovering, failed };

// What a seeking mode fixes.
struct ModePolicy {
  // The defaults equal policy_of(fast), which is also the policy a fresh State starts with.
  bool snap = true;
  bool tolerant = true;
  bool hold = true;
  SeekingMode mode = SeekingMode::fast;
  PreviewRoute default_route = PreviewRoute::iframe;
};
// Values other than fast and hybrid all yield the accurate policy.
[[nodiscard]] ModePolicy policy_of(SeekingMode mode);

struct PreviewTiming {
  bool has_sample = false;
  std::uint64_t mean = 0;
  std::uint64_t deviation = 0;
  std::uint32_t timeout_streak = 0;  // 0..4
};

struct InFlight {
  std::uint64_t id = 0;
  std::uint64_t sent = 0;
};

// Meaningful only while scrubbing; ui_state shows its display_target, and Load resets it to
// defaults.
struct ScrubRecord {
  std::optional<InFlight> in_flight;
  std::optional<UiMs> pending_preview;
  std::optional<std::uint64_t> last_preview;
  std::optional<std::uint64_t> last_notify;
  std::optional<UiMs> pending_notify;
  SeekEpoch gesture_epoch = 0;
  UiMs start_position;
  UiMs raw_target;
  UiMs display_target;
  std::uint64_t start_time = 0;
  std::uint64_t last_input = 0;
  std::optional<std::uint64_t> gesture_id;
  std::uint32_t input_count = 0;
  std::uint32_t failure_streak = 0;
  bool resume = false;
  bool is_virtual = false;
  bool flush_armed = false;
  bool notify_armed = false;
  std::optional<SeekInputSource> source;
};

// Live while committing or recovering. The display shows pending_target when set, otherwise
// predicted, and holding selects the holding_frame phase.
struct CommitRecord {
  std::optional<UiMs> last_tick;
  std::optional<UiMs> pending_target;
  std::optional<std::uint64_t> last_notify;
  bool notify_armed = false;
  std::uint64_t seek_id = 0;
  SeekEpoch epoch = 0;
  UiMs target;
  UiMs predicted;
  std::uint64_t epsilon = 0;
  std::uint64_t start_time = 0;
  std::uint32_t confirming_ticks = 0;
  bool holding = false;
  bool resume = false;
  bool is_virtual = false;
  bool acked = false;
  std::uint8_t stage = 0;  // 0 none, 1 lag noted, 2 re-primed, 3 reloaded or re-committed
};

// The display is what the failed phase shows, and the centre of the window EngineTick uses to
// leave the failed phase.
struct FailedRecord {
  SeekEpoch epoch = 0;
  UiMs display;
  bool fatal = false;
};

// The position first seen unchanged and when; 1200 ms at one position while playing starts stall
// recovery.
struct FrozenTracker {
  EngineMs position;
  std::uint64_t since = 0;
};

// While active and before the deadline, the frozen-playhead check is suspended; any tick reporting
// another position turns it off.
struct SettleExpectation {
  bool active = false;
  EngineMs expected;
  std::uint64_t deadline = 0;
};

// Rung times of the recovery ladder, from the tuning and the capabilities.
struct RecoveryPlan {
  std::uint64_t lag = 0;
  std::uint64_t reprime = 0;
  std::uint64_t reload = 0;
  std::uint64_t fail = 0;
  std::uint64_t step_settle = 0;
};

// Owned by a unique_ptr in PlaybackCore, so a core moves without copying this state.
struct PlaybackCore::State {
  explicit State(const PlaybackTuning& t) : tuning(t) {}

  // ----- set once -----
  PlaybackTuning tuning;

  // ----- session -----
  Timeline timeline;
  bool direct = false;
  ModePolicy policy = policy_of(SeekingMode::fast);
  bool slow_source = false;
  bool want_playing = false;
  LoadState load = LoadState::loading;

  // ----- engine -----
  EngineMs engine_position;
  std::optional<EngineMs> pending_start;
  std::vector<EngineRange> buffered;
  // Zero until the first Load sets it to 1.0.
  float requested_rate = 0;
  float reported_rate = 0;
  bool is_playing = false;
  bool is_buffering = false;
  bool is_presenting = false;
  // The frozen check needs a value of 4, and leaving the failed phase needs at least 2.
  std::uint8_t ready_state = 0;
  EngineCapabilities caps;
  bool settle_reports_seen = false;

  // ----- counters -----
  SeekEpoch epoch = 0;
  // Seeded from epoch_seed on each load, together with epoch.
  std::uint64_t seek_ids = 0;
  std::uint64_t preview_ids = 0;
  std::uint64_t input_floor = 0;
  std::uint64_t gestures = 0;

  // ----- previews, timers, reveal, frozen playhead -----
  std::optional<PreviewRoute> route_override;
  PreviewTiming preview_timing;
  // True while a progress timer is outstanding; pause and a firing while not playing clear it.
  bool progress_armed = false;
  // Load cancels the resume_fallback timer when this is set, and a tick reporting a presenting
  // surface triggers reveal_resume.
  bool reveal_pending = false;
  bool resume_on_reveal = false;
  std::optional<FrozenTracker> frozen;
  SettleExpectation settle;

  KeyframeIndex keyframes;
  // Load does not clear it, so a dump can span several sessions.
  TraceRing trace_ring;
  // The last UiState sent; emit_ui compares against it to skip duplicates.
  std::optional<UiState> last_ui;

  // ----- phase: one of the records is live, by `phase` -----
  PhaseKind phase = PhaseKind::idle;
  ScrubRecord scrub;
  CommitRecord commit;
  FailedRecord failed;

  // ----- the step in progress -----
  std::uint64_t now = 0;
  // Effects of the current step only: cleared at the start of handle and moved out at its end.
  std::vector<Effect> out;

  // core.cpp
  void step(const Event& event);
  void on(const events::Load& e);
  void on(const events::EngineLoadComplete& e);
  void on(const events::ModeChanged& e);
  void on(const events::PlayIntent&);
  void on(const events::PauseIntent&);
  void on(const events::SetRateIntent& e);
  void on(const events::SetAudioTrackIntent& e);
  void on(const events::TimerFired& e);
  void on(const events::EngineTick& e);
  void on(const events::EngineEnded&);
  void on(const events::AdoptEngineClock&);
  void on(const events::EngineCapabilitiesReported& e);
  void on(const events::KeyframeMapUpdated& e);
  [[nodiscard]] UiState ui_state() const;
  void emit_ui();
  void arm_progress();
  void note(std::string text);
  void effect(Effect e) { out.push_back(std::move(e)); }
  // The engine position mapped onto the UI scale through the session timeline.
  [[nodiscard]] UiMs current_position() const { return to_ui(engine_position, timeline); }
  [[nodiscard]] bool committing() const {
    return phase == PhaseKind::committing || phase == PhaseKind::recovering;
  }

  // seek.cpp
  void on(const events::SeekInput& e);
  void on(const events::SeekTo& e);
  void on(const events::EngineSeekSettled& e);
  void on(const events::EnginePlayheadFrozen& e);
  void on(const events::EngineStalled& e);
  void on(const events::EngineError& e);
  void on(const events::EnginePreviewSettled& e);
  void on(const events::PreviewPathDegraded& e);
  void on(const events::ServerSeekAcked& e);
  void on(const events::ServerError& e);
  void seek_timer(PlaybackTimerId id);
  void stall_recovery(EngineMs at);
  void tick_confirmation(UiMs w);
  void reveal_resume(const char* reason);

  [[nodiscard]] PreviewRoute route() const;
  [[nodiscard]] RecoveryPlan plan() const;
  [[nodiscard]] bool tolerant() const;
  [[nodiscard]] UiMs snap(UiMs t) const;
  [[nodiscard]] SourceMs snap_source(SourceMs s) const;
  [[nodiscard]] std::uint64_t epsilon_at(SourceMs s, bool tol) const;
  void notify(SeekEpoch e, SeekIntent intent, UiMs at);
  void count_input(SeekInputSource source);
  bool leave_phase();  // returns the resume flag carried over
  void begin_scrub(UiMs t);
  void scrub_move(UiMs t, bool from_step);
  void preview_throttle(UiMs t);
  void issue_preview(UiMs t);
  void preview_failure(std::uint64_t id, EngineMs landed, PreviewOutcome outcome);
  void timing_sample(std::uint64_t x);
  void cancel_scrub_timers();
  void cancel_scrub();
  void commit_scrub();
  void commit_to(UiMs target, SeekEpoch e, bool hold, bool resume, bool is_virtual, bool allow_in_place);
  void move_during_commit(UiMs t);
  void settle_completion(UiMs landed);
  void set_settle_expectation(UiMs landed);
  void release_preview_frame();
  void ladder_step();
};

}  // namespace zelk::playback
