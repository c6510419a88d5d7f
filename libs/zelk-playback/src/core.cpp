// The session half of the playback core: loading, play and pause, rate and
// track, engine reports, the progress timer and the interface state. Seeking
// is seek.cpp.

#include <algorithm>
#include <type_traits>

#include "core_state.hpp"

namespace zelk::playback {

namespace {

// Decimal text of a count, used only to build trace notes.
std::string num(std::uint64_t v) { return std::to_string(v); }

// Events whose epoch is checked before anything else.
template <class E>
constexpr bool epoch_gated = std::is_same_v<E, events::EngineSeekSettled> ||
                             std::is_same_v<E, events::ServerSeekAcked> ||
                             std::is_same_v<E, events::ServerError>;

}  // namespace

// Each policy lists snap, tolerant, hold, mode and default preview route in that order: fast turns
// all three flags on, hybrid keeps only hold, and both preview through the iframe route.
ModePolicy policy_of(SeekingMode mode) {
  switch (mode) {
    case SeekingMode::fast:
      return {true, true, true, SeekingMode::fast, PreviewRoute::iframe};
    case SeekingMode::hybrid:
      return {false, false, true, SeekingMode::hybrid, PreviewRoute::iframe};
    case SeekingMode::accurate:
      // Accurate leaves the switch, and so does any value outside the enum, so both get the policy
      // with every flag off and the main_exact preview route.
      break;
  }
  return {false, false, false, SeekingMode::accurate, PreviewRoute::main_exact};
}

// ----- the object -----

PlaybackCore::PlaybackCore(const PlaybackTuning& tuning) : state_(std::make_unique<State>(tuning)) {}
// These are defaulted here, where State is a complete type, because the unique_ptr that owns it
// needs the full type to destroy or move-assign it.
PlaybackCore::PlaybackCore(PlaybackCore&&) noexcept = default;
PlaybackCore& PlaybackCore::operator=(PlaybackCore&&) noexcept = default;
PlaybackCore::~PlaybackCore() = default;

// One step: the clock is set for the handler, the previous step's effects are dropped, and the
// event enters the trace ring before dispatch. A stale event that step later drops still appears
// in the trace. The moved-out vector is cleared again at the start of the next call.
std::vector<Effect> PlaybackCore::handle(const Event& event, std::uint64_t now) {
  State& s = *state_;
  s.now = now;
  s.out.clear();
  s.trace_ring.record(now, event);
  s.step(event);
  return std::move(s.out);
}

UiState PlaybackCore::ui_state() const { return state_->ui_state(); }
std::string PlaybackCore::trace_json() const { return state_->trace_ring.dump_json(); }
const TraceRing& PlaybackCore::trace() const { return state_->trace_ring; }
SeekEpoch PlaybackCore::epoch() const { return state_->epoch; }
SeekingMode PlaybackCore::mode() const { return state_->policy.mode; }

// ----- dispatch -----

void PlaybackCore::State::step(const Event& event) {
  // Only seek-settled, server-ack and server-error events are gated. With the core at epoch 7, an
  // ack of epoch 6 is dropped with a note, while one of epoch 7 or 8 reaches its handler.
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (epoch_gated<E>) {
          if (e.epoch < epoch) {
            note("drop stale event (epoch " + num(e.epoch) + ")");
            return;
          }
        }
        on(e);
      },
      event);
}

// ----- helpers -----

UiState PlaybackCore::State::ui_state() const {
  // The displayed position depends on the phase: idle shows the engine position on the UI scale,
  // and scrubbing shows the scrub's display target. Committing and recovering show the pending
  // target if one is set, otherwise the predicted position. Failed shows the frozen failure
  // position.
  UiState ui;
  switch (phase) {
    case PhaseKind::idle:
      ui.phase = UiPhase::idle;
      ui.display = current_position();
      break;
    case PhaseKind::scrubbing:
      ui.phase = UiPhase::scrubbing;
      ui.display = scrub.display_target;
      break;
    case PhaseKind::committing:
    case PhaseKind::recovering:
      // Recovering wins over holding, so a recovering commit never reports holding_frame as its
      // phase, though the holding flag itself is still copied.
      ui.phase = phase == PhaseKind::recovering ? UiPhase::recovering
                 : commit.holding              ? UiPhase::holding_frame
                                               : UiPhase::committing;
      ui.display = commit.pending_target.value_or(commit.predicted);
      ui.holding_frame = commit.holding;
      break;
    case PhaseKind::failed:
      ui.phase = UiPhase::failed;
      ui.display = failed.display;
      break;
  }
  ui.is_playing = is_playing;
  ui.is_buffering = is_buffering;
  ui.duration = timeline.duration_ms;
  ui.buffered_ranges.reserve(buffered.size());
  // Buffered ranges arrive on the engine's scale and are mapped through the timeline one end at a
  // time.
  for (const auto& [a, b] : buffered) ui.buffered_ranges.push_back({to_ui(a, timeline), to_ui(b, timeline)});
  return ui;
}

// An EmitUi effect goes out only when the state differs from the last one sent. Load resets
// last_ui, so the first emit of each session always goes out.
void PlaybackCore::State::emit_ui() {
  UiState ui = ui_state();
  if (last_ui && *last_ui == ui) return;
  last_ui = ui;
  effect(effects::EmitUi{std::move(ui)});
}

// The flag keeps at most one progress timer outstanding, however many ticks or play intents
// arrive.
void PlaybackCore::State::arm_progress() {
  if (progress_armed) return;
  effect(effects::SetTimer{PlaybackTimerId::progress, tuning.progress_interval_ms});
  progress_armed = true;
}

// Trace notes leave as effects stamped with the current step's time, in order with the other
// effects of that step.
void PlaybackCore::State::note(std::string text) { effect(effects::Trace{TraceEntry{now, std::move(text)}}); }

// ----- session events -----

void PlaybackCore::State::on(const events::Load& e) {
  frozen.reset();
  settle = {};
  resume_on_reveal = false;
  if (reveal_pending) {
    reveal_pending = false;
    effect(effects::CancelTimer{PlaybackTimerId::resume_fallback});
  }
  epoch = e.epoch_seed;
  seek_ids = e.epoch_seed;
  input_floor = 0;
  gestures = 0;
  preview_ids = 0;
  policy = policy_of(e.mode);
  timeline = e.timeline;
  direct = e.delivery == DeliveryKind::direct;
  slow_source = e.slow_source;
  want_playing = e.autoplay;
  load = LoadState::loading;
  keyframes = KeyframeIndex{};
  buffered.clear();
  reported_rate = 0;
  is_playing = false;
  is_buffering = false;
  is_presenting = false;
  ready_state = 0;
  requested_rate = 1.0F;
  engine_position = to_engine(e.start, timeline);
  // A start of engine 0 needs no holding. Any other start keeps the display pinned there until the
  // engine reports a position close to it.
  pending_start = engine_position.ms != 0 ? std::optional(engine_position) : std::nullopt;
  phase = PhaseKind::idle;
  scrub = {};
  commit = {};
  failed = {};
  last_ui.reset();
  caps = EngineCapabilities{};
  route_override.reset();
  preview_timing = {};
  settle_reports_seen = false;
  progress_armed = false;
  // Only non-direct delivery asks for a keyframe map, so a direct session keeps an empty index
  // unless one is pushed.
  if (!direct) effect(effects::FetchKeyframeMap{});
  emit_ui();
}

// A superseded load returns before the UI emit and leaves every field alone. Any other failure
// marks the load failed, whether or not an error was attached.
void PlaybackCore::State::on(const events::EngineLoadComplete& e) {
  if (e.success) {
    load = LoadState::ready;
    if (want_playing) {
      effect(effects::EnginePlay{});
      arm_progress();
    }
  } else if (!e.error) {
    note("load failed: reason not reported");
    load = LoadState::failed;
  } else if (e.error->code == load_superseded_code) {
    // A newer load owns the session now: nothing of this one may show.
    note("load superseded by a newer load");
    return;
  } else {
    note("load failed: " + e.error->code);
    load = LoadState::failed;
  }
  emit_ui();
}

// Only the policy changes; the live phase record and any route override stay as they are, and no
// UI is emitted.
void PlaybackCore::State::on(const events::ModeChanged& e) {
  policy = policy_of(e.mode);
  note("mode changed: " + std::string(display_name(e.mode)));
}

// The play command is sent whatever the load state is, and want_playing lets a later successful
// load start playback too.
void PlaybackCore::State::on(const events::PlayIntent&) {
  want_playing = true;
  effect(effects::EnginePlay{});
  arm_progress();
}

// Clearing the resume flags keeps a commit or scrub in progress from restarting playback when it
// finishes. The final position is reported once before the progress timer is cancelled.
void PlaybackCore::State::on(const events::PauseIntent&) {
  want_playing = false;
  if (committing()) commit.resume = false;
  if (phase == PhaseKind::scrubbing) scrub.resume = false;
  effect(effects::EnginePause{});
  effect(effects::ReportProgress{current_position()});
  if (progress_armed) {
    effect(effects::CancelTimer{PlaybackTimerId::progress});
    progress_armed = false;
  }
}

void PlaybackCore::State::on(const events::SetRateIntent& e) {
  // Rates are clamped to 0.25 through 4, so a request of 8 becomes 4 and 0.1 becomes 0.25.
  requested_rate = std::clamp(e.rate, 0.25F, 4.0F);
  effect(effects::EngineSetRate{requested_rate});
}

void PlaybackCore::State::on(const events::SetAudioTrackIntent& e) {
  effect(effects::EngineSetAudioTrack{e.index});
}

// The progress timer re-arms itself only while playing. When it fires while paused, it lapses and
// clears the flag, so the next arm_progress sets a new one. Every timer id other than progress and
// resume_fallback belongs to seeking.
void PlaybackCore::State::on(const events::TimerFired& e) {
  switch (e.id) {
    case PlaybackTimerId::progress:
      if (is_playing) {
        effect(effects::ReportProgress{current_position()});
        effect(effects::SetTimer{PlaybackTimerId::progress, tuning.progress_interval_ms});
      } else {
        progress_armed = false;
      }
      return;
    case PlaybackTimerId::resume_fallback:
      reveal_resume("no presented frame — fallback");
      emit_ui();
      return;
    default:
      seek_timer(e.id);
  }
}

// While scrubbing, the engine's reported position is ignored and is_playing is forced false, so
// the previews own the display.
void PlaybackCore::State::on(const events::EngineTick& e) {
  const EngineSnapshot& snap = e.snapshot;
  if (phase == PhaseKind::scrubbing) {
    // The engine sits paused under the previews: only its buffer state counts.
    buffered = snap.buffered;
    reported_rate = snap.playback_rate;
    is_buffering = snap.is_buffering;
    ready_state = snap.ready_state;
    is_playing = false;
    emit_ui();
    return;
  }

  EngineMs p = snap.position;
  // While buffering, a small forward creep is ignored. From 10000, a report of 10300 keeps 10000,
  // but 10600 is taken.
  if (snap.is_buffering && p > engine_position && p.ms - engine_position.ms < 500) p = engine_position;
  if (phase == PhaseKind::idle) {
    if (pending_start) {
      // The start counts as reached once the report is within 500 ms below it: with a start of
      // 60000, a report of 59600 clears it, while a report of 2000 displays 60000.
      if (sat_add(p.ms, 500) >= pending_start->ms) {
        pending_start.reset();
      } else {
        p = *pending_start;  // the display stays at the start until the engine gets there
      }
    }
    // While idle, a report more than 2000 ms behind the last position is treated as stale. From
    // 30000, a report of 27000 keeps 30000, while 28500 is taken.
    if (!pending_start && sat_add(p.ms, 2000) < engine_position.ms) p = engine_position;  // a stale report
  }
  // The first report that differs from the expected landing ends the settle expectation.
  if (settle.active && p != settle.expected) settle.active = false;

  buffered = snap.buffered;
  engine_position = p;
  reported_rate = snap.playback_rate;
  is_playing = snap.is_playing;
  is_buffering = snap.is_buffering;
  is_presenting = snap.is_presenting;
  ready_state = snap.ready_state;

  if (is_playing) arm_progress();
  if (reveal_pending && is_presenting) reveal_resume("surface presenting");

  if (phase == PhaseKind::idle) {
    // The frozen check runs only while fully ready, playing, not buffering, and outside an active
    // settle window. The tracker restarts whenever the position moves. Seen at 5000 ms when now is
    // 100 and still there at now 1300, it triggers recovery.
    const bool applies = ready_state == 4 && is_playing && !is_buffering && !(settle.active && now < settle.deadline);
    if (!applies) {
      frozen.reset();
    } else if (!frozen || frozen->position != engine_position) {
      frozen = FrozenTracker{engine_position, now};
    } else if (now - frozen->since >= 1200) {
      const std::uint64_t elapsed = now - frozen->since;
      frozen.reset();
      note("playhead frozen at " + num(engine_position.ms) + "ms for " + num(elapsed) +
           "ms while playing — recovering");
      stall_recovery(engine_position);
    }
  }

  // A failed phase clears itself when playback resumes near the failure point. For a display of
  // 40000, any position from 35000 through 70000 counts.
  if (phase == PhaseKind::failed && is_playing && !is_buffering && ready_state >= 2) {
    const UiMs pos = current_position();
    if (pos.ms >= sat_sub(failed.display.ms, 5000) && pos.ms <= sat_add(failed.display.ms, 30000)) {
      note("engine recovered after Fail — clearing failed state (display " + num(failed.display.ms) + " pos " +
           num(pos.ms) + ")");
      phase = PhaseKind::idle;
      if (want_playing) arm_progress();
    }
  }

  // Each tick during a commit feeds the UI position into the confirmation check.
  if (committing()) tick_confirmation(current_position());
  emit_ui();
}

// No UI emit and no timer cancel happen here; the progress timer lapses on its next firing because
// is_playing is now false.
void PlaybackCore::State::on(const events::EngineEnded&) {
  load = LoadState::ended;
  is_playing = false;
  effect(effects::SessionEnded{SessionEndReason::engine_ended});
}

// Adopting the engine clock drops any pending start and treats the engine's zero as the position.
void PlaybackCore::State::on(const events::AdoptEngineClock&) {
  pending_start.reset();
  engine_position = EngineMs{0};
  load = LoadState::ready;
  emit_ui();
}

// Capabilities are stored for later route and plan decisions, and no UI emit follows.
void PlaybackCore::State::on(const events::EngineCapabilitiesReported& e) {
  caps = e.caps;
  note("engine capabilities: preview=" + std::string(display_name(caps.preview)));
}

void PlaybackCore::State::on(const events::KeyframeMapUpdated& e) {
  // An older generation is ignored only while the current index has times. An empty index accepts
  // anything, and an equal generation replaces the current one.
  if (e.index.generation < keyframes.generation && !keyframes.times.empty()) return;
  // Lookups are binary searches, whatever order the sender used.
  keyframes = keyframe_index_new(e.index.times, e.index.complete, e.index.generation);
}

}  // namespace zelk::playback
