// The seeking half of the playback core: scrub gestures, previews and their
// throttles, server notifications, commits and their confirmation, the
// recovery ladder and stall recovery.

#include <algorithm>

#include "core_state.hpp"

namespace zelk::playback {

namespace {

using Timer = PlaybackTimerId;

// Turns seek gestures and programmatic seeks into engine and server effects on one shared State.
// Inputs start or extend a scrub, which paces its preview seeks and server notifications with
// timers; a release, a step-settle timeout or a SeekTo then commits through commit_to. A commit
// completes on a matching engine settle or on confirming engine ticks. Otherwise ladder_step
// escalates it through lag, re-prime, reload or re-commit and fail, re-arming the confirm_ladder
// timer at each rung. New gestures, commits and reloads bump epoch, so older reports and effects
// can be told apart; stalls and recoverable engine errors enter the ladder at a later rung.
std::string num(std::uint64_t v) { return std::to_string(v); }
// Formats a − b with a leading minus when b is larger, so the unsigned subtraction never wraps;
// for example (100, 250) gives "-150".
std::string signed_num(std::uint64_t a, std::uint64_t b) {
  return a >= b ? std::to_string(a - b) : "-" + std::to_string(b - a);
}

// Acceptance window for exact commits, and the lowest window a tolerant commit can get in
// epsilon_at.
constexpr std::uint64_t min_epsilon_ms = 42;
// Tolerant window used when the keyframe map reports no gap at the target.
constexpr std::uint64_t unknown_gap_epsilon_ms = 2000;
// A commit that is not holding and whose predicted landing is within this many ms of the current
// position completes without sending an engine seek.
constexpr std::uint64_t settle_in_place_ms = 120;
// Upper bound on preview settle deadlines and on each latency sample fed to timing_sample.
constexpr std::uint64_t preview_deadline_cap_ms = 4000;
// Delay of the resume_fallback timer armed when a held frame is released while a resume is owed.
constexpr std::uint64_t reveal_fallback_ms = 400;

}  // namespace

// ----- shared rules -----

PreviewRoute PlaybackCore::State::route() const {
  // A fallback set by a degraded-path report or by repeated preview failures wins over
  // capabilities until begin_scrub clears it.
  if (route_override) return *route_override;
  switch (caps.preview) {
    case PreviewCapability::iframe_concurrent:
    case PreviewCapability::iframe_serial:
      return policy.default_route;
    case PreviewCapability::main_only:
      // Main-only engines cannot take the iframe route, so a default of iframe becomes
      // main_tolerant; any other default passes through.
      return policy.default_route == PreviewRoute::iframe ? PreviewRoute::main_tolerant : policy.default_route;
    case PreviewCapability::none:
      break;
  }
  // Reached for PreviewCapability::none, meaning no previews are issued and scrubs send no server
  // notifications.
  return PreviewRoute::none;
}

RecoveryPlan PlaybackCore::State::plan() const {
  RecoveryPlan p;
  p.lag = tuning.commit_lag_ms;
  // Engine-reported rung deadlines override the tuning defaults one by one; the lag rung always
  // comes from tuning.
  p.reprime = caps.reprime_ms.value_or(tuning.reprime_after_ms);
  p.reload = caps.reload_ms.value_or(tuning.reload_after_ms);
  p.fail = caps.fail_ms.value_or(tuning.fail_after_ms);
  // A slow source raises each deadline to at least 20 s, 60 s and 300 s and keeps larger values;
  // for example a reprime of 5000 becomes 20000, while 30000 stays.
  if (slow_source) {
    p.reprime = std::max<std::uint64_t>(p.reprime, 20000);
    p.reload = std::max<std::uint64_t>(p.reload, 60000);
    p.fail = std::max<std::uint64_t>(p.fail, 300000);
  }
  p.step_settle = caps.step_settle_ms.value_or(tuning.step_settle_delay_ms);
  return p;
}

bool PlaybackCore::State::tolerant() const {
  // Tolerant landing applies to non-direct delivery when the engine reports tolerant HLS commits,
  // or in any case when the policy asks for it.
  return (!direct && caps.hls_commit_tolerance == CommitTolerance::tolerant) || policy.tolerant;
}

SourceMs PlaybackCore::State::snap_source(SourceMs s) const {
  // Snaps back to the keyframe at or before s. A time before the first keyframe goes to the first
  // keyframe, and with no keyframes s is kept.
  if (auto k = keyframe_at_or_before(keyframes, s)) return *k;
  if (!keyframes.times.empty()) return keyframes.times.front();
  return s;
}

UiMs PlaybackCore::State::snap(UiMs t) const {
  // Clamps to the duration before converting, so a past-end target snaps inside the timeline, then
  // maps UI time to source time and back.
  const SourceMs s = to_source(UiMs{std::min(t.ms, timeline.duration_ms.ms)}, timeline);
  return to_ui(snap_source(s), timeline);
}

std::uint64_t PlaybackCore::State::epsilon_at(SourceMs s, bool tol) const {
  // Exact commits get the fixed 42 ms window. Tolerant ones get the keyframe gap at s with 42 as
  // the floor: a 2000 ms gap gives 2000, a 10 ms gap gives 42, and no known gap gives 2000.
  if (!tol) return min_epsilon_ms;
  const auto gap = keyframe_gap(keyframes, s);
  return gap ? std::max(*gap, min_epsilon_ms) : unknown_gap_epsilon_ms;
}

void PlaybackCore::State::notify(SeekEpoch e, SeekIntent intent, UiMs at) {
  // Direct delivery has no server to tell, so notifications are skipped.
  if (direct) return;
  effect(effects::ServerNotifySeek{e, intent, to_source(at, timeline), policy.mode});
}

// Only inputs during a scrub count. The first counted input gives the gesture a new number and
// records its source; later inputs only add to the count.
void PlaybackCore::State::count_input(SeekInputSource source) {
  if (phase != PhaseKind::scrubbing) return;
  if (!scrub.gesture_id) scrub.gesture_id = ++gestures;
  if (!scrub.source) scrub.source = source;
  ++scrub.input_count;
}

// ----- scrub inputs -----

void PlaybackCore::State::on(const events::SeekInput& e) {
  // Inputs carry increasing seq numbers. A repeated or older seq is dropped, and each accepted one
  // raises the floor, even if it is ignored further down.
  if (e.seq <= input_floor) {
    note("drop input seq " + num(e.seq) + " (floor " + num(input_floor) + ") kind " +
         std::string(display_name(e.kind)));
    return;
  }
  input_floor = e.seq;
  const auto ignored = [&] {
    note("ignored input kind " + std::string(display_name(e.kind)) + " (state/payload)");
  };
  const UiMs duration = timeline.duration_ms;
  const auto capped = [&](UiMs t) { return UiMs{std::min(t.ms, duration.ms)}; };
  // Applies the signed delta through sat_sub or sat_add and caps the result at the duration. A
  // negative delta's magnitude is computed as -(d+1)+1 so that negating INT64_MIN cannot overflow.
  // For example, base 5000 with delta 3000 and duration 60000 gives 8000.
  const auto stepped = [&](UiMs base) {
    const std::int64_t d = *e.delta_ms;
    const std::uint64_t magnitude = d < 0 ? static_cast<std::uint64_t>(-(d + 1)) + 1 : static_cast<std::uint64_t>(d);
    return capped(UiMs{d < 0 ? sat_sub(base.ms, magnitude) : sat_add(base.ms, magnitude)});
  };
  const bool with_at = e.at.has_value();
  const bool with_delta = e.delta_ms.has_value();
  const bool positional = e.kind == SeekGesture::press || e.kind == SeekGesture::move;
  // Press and move need a position and step needs a delta; an input missing these is noted and
  // ignored.
  if ((positional && !with_at) || (e.kind == SeekGesture::step && !with_delta)) {
    ignored();
    return;
  }

  switch (phase) {
    // From rest, press or move starts a scrub at the capped position. A step starts a virtual
    // scrub from the current position and arms step_settle, so that scrub commits itself once
    // steps stop.
    case PhaseKind::idle:
    case PhaseKind::failed:
      switch (e.kind) {
        case SeekGesture::press:
        case SeekGesture::move:
          begin_scrub(capped(*e.at));
          break;
        case SeekGesture::step:
          begin_scrub(stepped(current_position()));
          scrub.is_virtual = true;
          effect(effects::SetTimer{Timer::step_settle, plan().step_settle});
          break;
        // Release and cancel have nothing to end here, and they return before the input counting
        // below.
        case SeekGesture::release:
        case SeekGesture::cancel:
          ignored();
          return;
      }
      break;
    case PhaseKind::scrubbing:
      switch (e.kind) {
        // A second press retargets the scrub in place, with no new epoch and no preview; a pointer
        // taking over ends virtual step mode and its auto-commit.
        case SeekGesture::press:
          scrub.raw_target = capped(*e.at);
          scrub.display_target = policy.snap ? snap(scrub.raw_target) : scrub.raw_target;
          scrub.last_input = now;
          if (scrub.is_virtual) {
            scrub.is_virtual = false;
            effect(effects::CancelTimer{Timer::step_settle});
          }
          emit_ui();
          break;
        case SeekGesture::move:
          scrub_move(capped(*e.at), false);
          break;
        // Moves to the release position first if one came, then commits the scrub.
        case SeekGesture::release:
          if (with_at) scrub_move(capped(*e.at), false);
          if (phase == PhaseKind::scrubbing) commit_scrub();
          break;
        case SeekGesture::step:
          // Steps build on the raw target, not the snapped one, and re-arm step_settle while the
          // scrub is still virtual.
          scrub_move(stepped(scrub.raw_target), true);
          if (scrub.is_virtual) effect(effects::SetTimer{Timer::step_settle, plan().step_settle});
          break;
        case SeekGesture::cancel:
          cancel_scrub();
          break;
      }
      break;
    // While a commit or recovery runs, a press starts a fresh scrub (leave_phase abandons the
    // commit). Moves and non-virtual steps only queue a pending target, which settle_completion
    // chains after landing.
    case PhaseKind::committing:
    case PhaseKind::recovering:
      switch (e.kind) {
        case SeekGesture::press:
          begin_scrub(capped(*e.at));
          break;
        case SeekGesture::move:
          move_during_commit(capped(*e.at));
          break;
        case SeekGesture::release:
          note("release while committing — pending will chain");
          break;
        case SeekGesture::step:
          // A virtual commit is not queued onto; a new virtual scrub starts from its predicted
          // landing instead.
          if (commit.is_virtual) {
            begin_scrub(stepped(commit.predicted));
            scrub.is_virtual = true;
            effect(effects::SetTimer{Timer::step_settle, plan().step_settle});
          } else {
            move_during_commit(stepped(commit.pending_target.value_or(commit.predicted)));
          }
          break;
        // Cancel drops only a queued pending target, and the running commit goes on.
        case SeekGesture::cancel:
          if (commit.pending_target) {
            commit.pending_target.reset();
            note("pending target abandoned");
            emit_ui();
          }
          break;
      }
      break;
  }
  // Counting comes after the switch so that a gesture just started by begin_scrub includes its own
  // first input.
  if (e.kind != SeekGesture::release && e.kind != SeekGesture::cancel) count_input(e.source);
  pending_start.reset();
}

// Abandons the current commit, recovery or scrub with its timers, and returns whether a resume was
// owed so the caller can carry it into the next seek.
bool PlaybackCore::State::leave_phase() {
  bool resume = false;
  if (committing()) {
    effect(effects::CancelTimer{Timer::confirm_ladder});
    // A held preview frame is released with the commit it belonged to.
    if (commit.holding) {
      commit.holding = false;
      release_preview_frame();
    }
    resume = commit.resume;
  } else if (phase == PhaseKind::scrubbing) {
    cancel_scrub_timers();
    resume = scrub.resume;
  }
  phase = PhaseKind::idle;
  return resume;
}

void PlaybackCore::State::begin_scrub(UiMs t) {
  // Any earlier phase is torn down first, keeping the resume it owed.
  bool resume = leave_phase();
  route_override.reset();
  // A new epoch makes previews and settles of the previous gesture stale.
  ++epoch;
  // Playback pauses for the scrub and a resume becomes owed; while still loading, only the wish to
  // play is carried over.
  if (load == LoadState::ready && (is_playing || want_playing)) {
    resume = true;
    effect(effects::EnginePause{});
    is_playing = false;
  } else if (load == LoadState::loading) {
    resume = resume || want_playing;
  }
  effect(effects::SetTimer{Timer::scrub_idle_timeout, tuning.scrub_idle_ms});

  scrub = ScrubRecord{};
  scrub.gesture_epoch = epoch;
  scrub.start_position = current_position();
  scrub.raw_target = UiMs{std::min(t.ms, timeline.duration_ms.ms)};
  scrub.display_target = policy.snap ? snap(scrub.raw_target) : scrub.raw_target;
  scrub.start_time = now;
  scrub.last_input = now;
  scrub.resume = resume;
  phase = PhaseKind::scrubbing;

  // The first preview and notification go out at once. last_notify is stamped only when a server
  // exists, so under direct delivery scrub_move never takes the throttled branch.
  if (route() != PreviewRoute::none) {
    if (!direct) scrub.last_notify = now;
    issue_preview(scrub.display_target);
    notify(epoch, SeekIntent::scrub, scrub.display_target);
  }
  emit_ui();
}

void PlaybackCore::State::scrub_move(UiMs t, bool from_step) {
  // A move outside scrubbing starts a scrub instead.
  if (phase != PhaseKind::scrubbing) {
    note("implicit scrub begin at " + num(t.ms));
    begin_scrub(t);
    return;
  }
  // A pointer move ends virtual step mode and its auto-commit; steps keep it.
  if (scrub.is_virtual && !from_step) {
    scrub.is_virtual = false;
    effect(effects::CancelTimer{Timer::step_settle});
  }
  scrub.raw_target = UiMs{std::min(t.ms, timeline.duration_ms.ms)};
  scrub.display_target = policy.snap ? snap(scrub.raw_target) : scrub.raw_target;
  scrub.last_input = now;
  if (route() != PreviewRoute::none) {
    const std::uint64_t interval = tuning.scrub_notify_interval_ms;
    // Within the notify interval, the target waits in pending_notify and one scrub_server_notify
    // timer is armed for the rest of the interval. With a 250 ms interval and the last notify 100
    // ms ago, the timer is 150 ms. Previews are paced separately by preview_throttle.
    if (scrub.last_notify && now - *scrub.last_notify < interval) {
      scrub.pending_notify = scrub.display_target;
      preview_throttle(scrub.display_target);
      // No timer is armed under direct delivery, since notify would send nothing.
      if (!scrub.notify_armed && !direct) {
        scrub.notify_armed = true;
        effect(effects::SetTimer{Timer::scrub_server_notify, interval - (now - *scrub.last_notify)});
      }
    } else {
      scrub.last_notify = now;
      scrub.pending_notify.reset();
      preview_throttle(scrub.display_target);
      notify(epoch, SeekIntent::scrub, scrub.display_target);
    }
  }
  emit_ui();
}

// ----- previews -----

void PlaybackCore::State::preview_throttle(UiMs t) {
  // Only scrubs issue previews; calls arriving after the phase changed are dropped.
  if (phase != PhaseKind::scrubbing) return;
  // Spacing is the larger of the tuning value and the engine's reported minimum interval.
  const std::uint64_t spacing = std::max(tuning.preview_spacing_ms, caps.preview_min_interval_ms.value_or(0));
  // Once settles are known to arrive, only the newest waiting target is kept; it goes out when the
  // in-flight preview settles or its deadline fires.
  if (scrub.in_flight && settle_reports_seen) {
    scrub.pending_preview = t;  // one at a time once the engine is known to answer
  } else if (!scrub.last_preview || now - *scrub.last_preview >= spacing) {
    issue_preview(t);
  } else {
    // Too soon, so the newest target is kept and a single flush timer is armed for the rest of the
    // spacing.
    scrub.pending_preview = t;
    if (!scrub.flush_armed) {
      scrub.flush_armed = true;
      effect(effects::SetTimer{Timer::scrub_preview_flush, spacing - (now - *scrub.last_preview)});
    }
  }
}

void PlaybackCore::State::issue_preview(UiMs t) {
  // Each preview gets a fresh id, so settles can be matched to the one in flight.
  const std::uint64_t id = ++preview_ids;
  effect(effects::EnginePreviewSeek{id, epoch, to_engine(t, timeline), route()});
  // Issuing a preview supersedes any queued target.
  scrub.pending_preview.reset();
  scrub.last_preview = now;
  scrub.in_flight = InFlight{id, now};
  // The deadline is armed only once settles are known to arrive. Its base is mean + 4 × deviation
  // clamped to 250..4000 ms, or 1000 with no sample, then doubled per consecutive timeout and
  // capped at 4000. For example, mean 300 and deviation 50 give 500, and 2000 after two timeouts.
  if (settle_reports_seen) {
    const PreviewTiming& pt = preview_timing;
    const std::uint64_t base =
        pt.has_sample ? std::min<std::uint64_t>(preview_deadline_cap_ms,
                                                std::max<std::uint64_t>(250, sat_add(pt.mean, 4 * pt.deviation)))
                      : 1000;
    const std::uint64_t deadline = std::min(preview_deadline_cap_ms, base << pt.timeout_streak);
    effect(effects::SetTimer{Timer::preview_settle_deadline, deadline});
  }
}

// Smooths preview latency. The first sample sets mean x and deviation x/2. Later samples move
// deviation a quarter of the way toward |x − mean| (using the old mean) and mean an eighth toward
// x. For example, mean 400, deviation 100 and x 800 give deviation 175 and mean 450.
void PlaybackCore::State::timing_sample(std::uint64_t x) {
  PreviewTiming& pt = preview_timing;
  x = std::min(x, preview_deadline_cap_ms);
  if (!pt.has_sample) {
    pt.has_sample = true;
    pt.mean = x;
    pt.deviation = x / 2;
  } else {
    pt.deviation = (distance(x, pt.mean) + 3 * pt.deviation) / 4;
    pt.mean = (x + 7 * pt.mean) / 8;
  }
  // A presented preview ends any timeout streak, so later deadlines shrink back.
  pt.timeout_streak = 0;
}

// Tracks preview failures during a scrub: deferred outcomes are ignored and a presented one resets
// the streak. A single timeout is tolerated; a second straight failure, or any non-timeout
// failure, switches the route to main_tolerant, releases a held frame and cancels this epoch's
// previews.
void PlaybackCore::State::preview_failure(std::uint64_t id, EngineMs landed, PreviewOutcome outcome) {
  if (phase != PhaseKind::scrubbing || outcome == PreviewOutcome::deferred) return;
  if (outcome == PreviewOutcome::presented) {
    scrub.failure_streak = 0;
    return;
  }
  ++scrub.failure_streak;
  if (outcome == PreviewOutcome::timed_out && scrub.failure_streak < 2) return;
  if (route() == PreviewRoute::main_tolerant) return;
  note("preview " + num(id) + " " + std::string(display_name(outcome)) + " at " + num(landed.ms) + " (streak " +
       num(scrub.failure_streak) + ") — route falls back to main-tolerant");
  route_override = PreviewRoute::main_tolerant;
  effect(effects::ReleasePreviewFrame{});
  effect(effects::CancelPreview{epoch});
}

void PlaybackCore::State::on(const events::EnginePreviewSettled& e) {
  // Any settle report, even a stale one, shows the engine reports settles; previews from then on
  // go one at a time with deadlines.
  settle_reports_seen = true;
  if (phase != PhaseKind::scrubbing) return;
  // The report is not for the in-flight preview: a success is stale, but a failure still counts
  // toward the streak.
  if (!scrub.in_flight || scrub.in_flight->id != e.preview_id) {
    if (e.outcome == PreviewOutcome::presented || e.outcome == PreviewOutcome::deferred) {
      note("drop settle for stale preview_id " + num(e.preview_id));
    } else {
      note("late " + std::string(display_name(e.outcome)) + " for preview_id " + num(e.preview_id) +
           " still counts");
      preview_failure(e.preview_id, e.landed, e.outcome);
    }
    return;
  }
  // Only presented previews feed the latency estimate, measured from when the preview was sent.
  if (e.outcome == PreviewOutcome::presented) timing_sample(now - scrub.in_flight->sent);
  effect(effects::CancelTimer{Timer::preview_settle_deadline});
  scrub.in_flight.reset();
  // The queued target is taken before preview_failure may change the route, then sent under
  // whatever route results.
  const std::optional<UiMs> taken = std::exchange(scrub.pending_preview, std::nullopt);
  preview_failure(e.preview_id, e.landed, e.outcome);
  if (taken) preview_throttle(*taken);
}

void PlaybackCore::State::on(const events::PreviewPathDegraded& e) {
  // Reports for older epochs are ignored; current ones force the fallback route until the next
  // scrub begins.
  if (e.epoch < epoch) return;
  route_override = e.fallback;
  note("preview degraded: " + e.reason + " → " + std::string(display_name(e.fallback)));
}

// ----- timers of seeking -----

void PlaybackCore::State::seek_timer(PlaybackTimerId id) {
  // Each seeking timer re-checks the phase, because it can fire after the phase it was armed for
  // has ended.
  switch (id) {
    case Timer::preview_settle_deadline:
      // The in-flight preview is given up on and its queued target sent; the timeout streak,
      // capped at 4, lengthens later deadlines up to 16 times the base.
      if (phase == PhaseKind::scrubbing && scrub.in_flight) {
        const InFlight f = *scrub.in_flight;
        scrub.in_flight.reset();
        preview_timing.timeout_streak = std::min<std::uint32_t>(preview_timing.timeout_streak + 1, 4);
        note("preview " + num(f.id) + " unsettled after " + num(now - f.sent) +
             "ms — lock released, decode continues");
        if (auto t = std::exchange(scrub.pending_preview, std::nullopt)) preview_throttle(*t);
      }
      return;
    case Timer::scrub_preview_flush:
      if (phase == PhaseKind::scrubbing) {
        scrub.flush_armed = false;
        if (auto t = std::exchange(scrub.pending_preview, std::nullopt)) preview_throttle(*t);
      }
      return;
    // Sends the newest held target: the scrub's own, or the pending target queued during a commit,
    // under the commit's epoch.
    case Timer::scrub_server_notify:
      if (phase == PhaseKind::scrubbing) {
        scrub.notify_armed = false;
        if (auto t = std::exchange(scrub.pending_notify, std::nullopt)) {
          scrub.last_notify = now;
          notify(epoch, SeekIntent::scrub, *t);
        }
      } else if (committing() && commit.notify_armed) {
        commit.notify_armed = false;
        if (commit.pending_target) {
          commit.last_notify = now;
          notify(commit.epoch, SeekIntent::scrub, *commit.pending_target);
        }
      }
      return;
    case Timer::scrub_idle_timeout:
      if (phase == PhaseKind::scrubbing) {
        // The timer was armed for the full idle span when the scrub began. If input came since, it
        // is re-armed for what remains; for example, with 5000 ms allowed and 3000 idle, it fires
        // again in 2000.
        const std::uint64_t idle = now - scrub.last_input;
        if (idle < tuning.scrub_idle_ms) {
          effect(effects::SetTimer{Timer::scrub_idle_timeout, tuning.scrub_idle_ms - idle});
        } else {
          note("scrub idle " + num(idle) + "ms — auto-cancel");
          cancel_scrub();
        }
      }
      return;
    case Timer::step_settle:
      // Only a scrub still in virtual step mode auto-commits; a pointer taking over cleared
      // is_virtual.
      if (phase == PhaseKind::scrubbing && scrub.is_virtual) {
        note("step settle — auto-committing virtual scrub");
        commit_scrub();
      }
      return;
    case Timer::confirm_ladder:
      if (committing()) ladder_step();
      return;
    case Timer::progress:
    case Timer::resume_fallback:
      return;  // core.cpp
  }
}

// ----- ending a scrub -----

void PlaybackCore::State::cancel_scrub_timers() {
  // Cancels the idle timeout and only the other timers its flags show armed, then clears those
  // flags.
  effect(effects::CancelTimer{Timer::scrub_idle_timeout});
  if (scrub.is_virtual) effect(effects::CancelTimer{Timer::step_settle});
  if (scrub.flush_armed) effect(effects::CancelTimer{Timer::scrub_preview_flush});
  const bool had_in_flight = scrub.in_flight.has_value();
  scrub.in_flight.reset();
  // The deadline timer was armed only if settle reports had been seen, as in issue_preview.
  if (had_in_flight && settle_reports_seen) effect(effects::CancelTimer{Timer::preview_settle_deadline});
  if (scrub.notify_armed) effect(effects::CancelTimer{Timer::scrub_server_notify});
  scrub.flush_armed = false;
  scrub.notify_armed = false;
}

void PlaybackCore::State::cancel_scrub() {
  cancel_scrub_timers();
  // Previews of the abandoned epoch are cancelled, and epoch moves past it so late reports read as
  // stale.
  const SeekEpoch abandoned = epoch++;
  if (route() != PreviewRoute::none) effect(effects::CancelPreview{abandoned});
  // Playback resumes only if the scrub owed it and playing is still wanted.
  if (scrub.resume && want_playing) {
    effect(effects::EnginePlay{});
    is_playing = true;
    arm_progress();
  }
  // The main stream never moved, so no seek is needed to go back.
  engine_position = to_engine(scrub.start_position, timeline);
  phase = PhaseKind::idle;
  emit_ui();
}

void PlaybackCore::State::commit_scrub() {
  note("gesture #" + (scrub.gesture_id ? num(*scrub.gesture_id) : std::string("None")) + " source=" +
       (scrub.source ? "Some(" + std::string(display_name(*scrub.source)) + ")" : std::string("None")) +
       " inputs=" + num(scrub.input_count) + " span=" + num(scrub.start_position.ms) + "→" +
       num(scrub.raw_target.ms) + " virtual=" + (scrub.is_virtual ? "true" : "false"));
  cancel_scrub_timers();
  // Holding keeps the preview frame up until the commit lands; with no preview route there is no
  // frame to hold.
  const bool hold = policy.hold && route() != PreviewRoute::none;
  ++epoch;
  const ScrubRecord s = scrub;
  // Under the snap policy the snapped target is committed, otherwise the raw one; settling in
  // place is allowed.
  commit_to(policy.snap ? s.display_target : s.raw_target, epoch, hold, s.resume, s.is_virtual, true);
}

void PlaybackCore::State::on(const events::SeekTo& e) {
  pending_start.reset();
  const bool resume = leave_phase();
  // Programmatic seeks snap like scrubs, or are only clamped to the duration. They never hold a
  // frame and are never virtual.
  const UiMs target = policy.snap ? snap(e.target) : UiMs{std::min(e.target.ms, timeline.duration_ms.ms)};
  ++epoch;
  commit_to(target, epoch, false, resume, false, true);
}

// ----- commits -----

void PlaybackCore::State::commit_to(UiMs target, SeekEpoch e, bool hold, bool resume, bool is_virtual,
                                    bool allow_in_place) {
  // Predicts the landing: a tolerant commit snaps back to a keyframe, an exact one lands on the
  // target. For example, with keyframes at 0/2000/4000 and a tolerant target of 5300, the
  // prediction is 4000.
  const SourceMs s = to_source(target, timeline);
  const bool tol = tolerant();
  const UiMs predicted = to_ui(tol ? snap_source(s) : s, timeline);
  const std::uint64_t eps = epsilon_at(s, tol);
  // A new seek id per commit lets settle_completion's caller match engine settles to this commit.
  const std::uint64_t seek_id = ++seek_ids;

  CommitRecord c;
  c.seek_id = seek_id;
  c.epoch = e;
  c.target = target;
  c.predicted = predicted;
  c.epsilon = eps;
  c.start_time = now;
  c.holding = hold;
  c.resume = resume;
  c.is_virtual = is_virtual;

  const UiMs current = current_position();
  // A target already within 120 ms of the current position completes at once, with no engine seek
  // or server notify; for example, predicted 10000 and current 10100 is 100 ms away. Holding
  // commits always seek, and chained commits pass allow_in_place false.
  if (allow_in_place && !hold && distance(predicted.ms, current.ms) <= settle_in_place_ms) {
    note("commit to " + num(target.ms) + " settled in place — engine already at " + num(current.ms) + " (" +
         num(distance(predicted.ms, current.ms)) + "ms away)");
    // The phase must read as committing before settle_completion, which finishes the commit record
    // and returns to idle.
    commit = c;
    phase = PhaseKind::committing;
    settle_completion(current);
    return;
  }
  if (hold) effect(effects::HoldPreviewFrame{});
  // The ladder starts at its lag rung; confirm_ladder fires if no settle or confirmation arrives
  // in time.
  effect(effects::SetTimer{Timer::confirm_ladder, plan().lag});
  commit = c;
  phase = PhaseKind::committing;
  emit_ui();
  // The tolerance sent matches the one used for the prediction above.
  effect(effects::EngineCommitSeek{seek_id, e, to_engine(target, timeline),
                                   tol ? CommitTolerance::tolerant : CommitTolerance::exact, resume});
  notify(e, SeekIntent::commit, target);
}

// Records only the newest target for chaining, and notifies the server under the commit's epoch
// with the same interval throttle as scrub_move.
void PlaybackCore::State::move_during_commit(UiMs t) {
  commit.pending_target = t;
  if (route() != PreviewRoute::none) {
    const std::uint64_t interval = tuning.scrub_notify_interval_ms;
    if (commit.last_notify && now - *commit.last_notify < interval) {
      if (!commit.notify_armed && !direct) {
        commit.notify_armed = true;
        effect(effects::SetTimer{Timer::scrub_server_notify, interval - (now - *commit.last_notify)});
      }
    } else {
      commit.last_notify = now;
      notify(commit.epoch, SeekIntent::scrub, t);
    }
  }
  emit_ui();
}

void PlaybackCore::State::on(const events::EngineSeekSettled& e) {
  if (committing()) {
    // Only the settle of the latest commit counts.
    if (e.seek_id != commit.seek_id) {
      note("drop settle for stale seek_id " + num(e.seek_id));
      return;
    }
    if (e.success) {
      const UiMs landed = to_ui(e.landed, timeline);
      // Landing outside epsilon is only noted; the UI takes the actual landing.
      if (distance(landed.ms, commit.predicted.ms) > commit.epsilon) {
        note("settle outside epsilon (predicted " + num(commit.predicted.ms) + " landed " + num(landed.ms) +
             " delta " + signed_num(commit.predicted.ms, landed.ms) + " epsilon " + num(commit.epsilon) + " mode " +
             std::string(display_name(e.mode)) + ") — correcting UI");
      }
      settle_completion(landed);
    } else if (slow_source) {
      note("settle failed — slow source, leaving the pace to the ladder timers");
    } else {
      note("settle failed — escalating ladder");
      // Otherwise a failed settle moves to the next ladder rung at once.
      ladder_step();
    }
  } else if (phase == PhaseKind::failed && e.success) {
    const UiMs landed = to_ui(e.landed, timeline);
    if (distance(landed.ms, failed.display.ms) >= 5001) return;
    note("late settle after Fail — recovering (display " + num(failed.display.ms) + " landed " + num(landed.ms) +
         ")");
    engine_position = e.landed;
    set_settle_expectation(landed);
    phase = PhaseKind::idle;
    if (want_playing) {
      effect(effects::EnginePlay{});
      arm_progress();
    }
    emit_ui();
  }
}

// Expects the engine near the landing until now plus the keyframe gap there, with 3000 ms as the
// floor, and clears any frozen record.
void PlaybackCore::State::set_settle_expectation(UiMs landed) {
  const auto gap = keyframe_gap(keyframes, to_source(landed, timeline));
  settle = SettleExpectation{true, to_engine(landed, timeline),
                             sat_add(now, gap ? std::max<std::uint64_t>(3000, *gap) : 3000)};
  frozen.reset();
}

void PlaybackCore::State::settle_completion(UiMs landed) {
  effect(effects::CancelTimer{Timer::confirm_ladder});
  set_settle_expectation(landed);
  // A pending target farther than epsilon from the landing chains a new commit with the same
  // epoch, hold, resume and virtual flags. allow_in_place is false, so the chain always seeks. A
  // pending target within epsilon counts as reached.
  if (commit.pending_target && distance(commit.pending_target->ms, landed.ms) > commit.epsilon) {
    const UiMs p = *commit.pending_target;
    note("chaining pending commit → " + num(p.ms));
    engine_position = to_engine(landed, timeline);
    // Copied because commit_to replaces the commit record.
    const CommitRecord c = commit;
    commit_to(p, c.epoch, c.holding, c.resume, c.is_virtual, false);
    return;
  }
  engine_position = to_engine(landed, timeline);
  const bool resume = commit.resume && want_playing;
  // With a held frame, play waits for the reveal: resume_on_reveal makes release_preview_frame
  // start the reveal path instead of playing here.
  if (commit.holding) {
    resume_on_reveal = resume_on_reveal || resume;
    commit.holding = false;
    release_preview_frame();
    phase = PhaseKind::idle;
  } else {
    phase = PhaseKind::idle;
    if (resume) {
      effect(effects::EnginePlay{});
      is_playing = true;
      arm_progress();
    }
  }
  emit_ui();
}

// Releases the held frame; when a resume is owed, it marks a reveal pending with a fallback timer
// and resumes at once if the surface is already presenting.
void PlaybackCore::State::release_preview_frame() {
  effect(effects::ReleasePreviewFrame{});
  if (!resume_on_reveal) return;
  resume_on_reveal = false;
  reveal_pending = true;
  effect(effects::SetTimer{Timer::resume_fallback, reveal_fallback_ms});
  if (is_presenting) reveal_resume("surface already presenting");
}

// Acts once per pending reveal: it cancels the fallback timer and plays only if playing is still
// wanted.
void PlaybackCore::State::reveal_resume(const char* reason) {
  if (!reveal_pending) return;
  reveal_pending = false;
  effect(effects::CancelTimer{Timer::resume_fallback});
  if (!want_playing) return;
  note(std::string("reveal resume (") + reason + ")");
  effect(effects::EnginePlay{});
  is_playing = true;
  arm_progress();
}

// Counts consecutive ticks inside a window from predicted − epsilon to predicted + max(1000,
// epsilon); predicted 10000 with epsilon 42 gives 9958..11000. Leaving the window, buffering or a
// stuck playhead resets the count; reaching tuning.confirm_ticks completes the commit at the
// tick's position.
void PlaybackCore::State::tick_confirmation(UiMs w) {
  CommitRecord& c = commit;
  const std::uint64_t low = sat_sub(c.predicted.ms, c.epsilon);
  const std::uint64_t high = sat_add(c.predicted.ms, std::max<std::uint64_t>(1000, c.epsilon));
  // While holding, only a backwards tick is stuck; otherwise the playhead must strictly advance.
  const bool stuck = c.last_tick && (c.holding ? w < *c.last_tick : w <= *c.last_tick);
  if (w.ms < low || w.ms > high || is_buffering || stuck) {
    c.confirming_ticks = 0;
  } else {
    ++c.confirming_ticks;
  }
  c.last_tick = w;
  if (c.confirming_ticks >= tuning.confirm_ticks) {
    note("commit confirmed by engine ticks");
    settle_completion(w);
  }
}

void PlaybackCore::State::on(const events::ServerSeekAcked& e) {
  // Acks for other epochs are ignored. Being acked lets rung 2 re-commit instead of reloading the
  // session.
  if (!committing() || e.epoch != commit.epoch) return;
  commit.acked = true;
  const UiMs q = to_ui(e.quantized, timeline);
  const UiMs old = commit.predicted;
  // In fast mode, the server's quantized position replaces the prediction, and the UI is told only
  // if it changed.
  if (policy.mode == SeekingMode::fast && q != commit.predicted) commit.predicted = q;
  if (e.splice) note("server will splice-transcode the commit segment");
  if (commit.predicted != old) {
    note("server quantization overrides prediction: " + num(old.ms) + " → " + num(commit.predicted.ms));
    emit_ui();
  }
}

// Server errors only get a note; the ladder timers drive recovery.
void PlaybackCore::State::on(const events::ServerError&) { note("server: error (ladder owns recovery)"); }

// ----- recovery -----

void PlaybackCore::State::ladder_step() {
  CommitRecord& c = commit;
  const RecoveryPlan p = plan();
  // Each rung's deadline counts from the commit's start, so a rung reached early by a failed
  // settle waits longer and a late one waits less. For example, a reload deadline of 30000 with
  // 12000 elapsed re-arms for 18000.
  const std::uint64_t elapsed = now - c.start_time;
  const auto rearm = [&](std::uint64_t rung) {
    effect(effects::SetTimer{Timer::confirm_ladder, sat_sub(rung, elapsed)});
  };
  const CommitTolerance tol = tolerant() ? CommitTolerance::tolerant : CommitTolerance::exact;
  switch (c.stage) {
    // Rung 0: the lag budget passed with no settle, so wait until the re-prime deadline.
    case 0:
      note("commit lag: no settle within budget");
      c.stage = 1;
      rearm(p.reprime);
      return;
    // Rung 1: resend the commit, to the pending target if there is one, with the same ids, and ask
    // for a re-prime; the phase shows recovering.
    case 1: {
      note("recovery: re-priming commit");
      phase = PhaseKind::recovering;
      const UiMs t = c.pending_target.value_or(c.target);
      effect(effects::EngineCommitSeek{c.seek_id, c.epoch, to_engine(t, timeline), tol, c.resume});
      effect(effects::RecoverPrime{c.epoch, to_source(t, timeline)});
      c.stage = 2;
      rearm(p.reload);
      break;
    }
    // Rung 2: an acked server needs only the engine commit repeated. Otherwise the session reloads
    // under a new epoch and seek id, making the old commit's settles stale.
    case 2:
      if (c.acked) {
        note("recovery: server acked — re-commit without session reload");
        effect(effects::EngineCommitSeek{c.seek_id, c.epoch, to_engine(c.target, timeline), tol, c.resume});
      } else {
        c.epoch = ++epoch;
        c.seek_id = ++seek_ids;
        c.acked = false;
        note("recovery: reloading session at target");
        effect(effects::EngineReload{c.epoch, to_engine(c.target, timeline)});
      }
      c.stage = 3;
      rearm(p.fail);
      break;
    // Rung 3 and beyond: give up, showing the pending target or the prediction.
    default: {
      const UiMs shown = c.pending_target.value_or(c.predicted);
      if (c.holding) {
        c.holding = false;
        release_preview_frame();
      }
      note("commit failed: ladder exhausted");
      phase = PhaseKind::failed;
      failed = FailedRecord{epoch, shown, false};
      break;
    }
  }
  emit_ui();
}

// Recovers a stalled playhead only from idle with a ready load. The commit record it builds starts
// at rung 2, with the timer set to reload − reprime, so the next ladder step reloads or
// re-commits.
void PlaybackCore::State::stall_recovery(EngineMs at) {
  if (phase != PhaseKind::idle || load != LoadState::ready) return;
  ++epoch;
  const UiMs d = to_ui(at, timeline);
  const bool tol = tolerant();
  const std::uint64_t eps = epsilon_at(to_source(d, timeline), tol);
  const std::uint64_t seek_id = ++seek_ids;
  // Tolerant delivery only re-primes; exact delivery also sends a commit seek to the stalled
  // position.
  if (tol) {
    note("playback stalled — recovering without a seek (tolerant landing would restart the GOP)");
  } else {
    note("playback stalled — entering recovery");
    effect(effects::EngineCommitSeek{seek_id, epoch, to_engine(d, timeline), CommitTolerance::exact, want_playing});
  }
  effect(effects::RecoverPrime{epoch, to_source(d, timeline)});
  const RecoveryPlan p = plan();
  effect(effects::SetTimer{Timer::confirm_ladder, sat_sub(p.reload, p.reprime)});
  // Fresh record, so no pending target, hold or ack carries over; unacked, rung 2 will reload.
  commit = CommitRecord{};
  commit.seek_id = seek_id;
  commit.epoch = epoch;
  commit.target = d;
  commit.predicted = d;
  commit.epsilon = eps;
  commit.start_time = now;
  commit.resume = want_playing;
  commit.stage = 2;
  phase = PhaseKind::recovering;
  emit_ui();
}

void PlaybackCore::State::on(const events::EnginePlayheadFrozen& e) { stall_recovery(e.position); }
void PlaybackCore::State::on(const events::EngineStalled& e) { stall_recovery(e.position); }

void PlaybackCore::State::on(const events::EngineError& e) {
  // Recoverable: during a commit, jump to rung 2 with the ack cleared, which forces a session
  // reload. Otherwise treat the error as a stall at the engine position, which acts only from idle
  // with a ready load.
  if (e.recoverable) {
    if (committing()) {
      note("engine error during commit — reloading the session");
      commit.acked = false;
      commit.stage = 2;
      ladder_step();
    } else {
      stall_recovery(engine_position);
    }
    return;
  }
  // Unrecoverable: the load fails, showing what the phase displayed — the scrub target, the
  // commit's pending target or prediction, or the current position.
  UiMs shown = current_position();
  if (phase == PhaseKind::scrubbing) shown = scrub.display_target;
  if (committing()) {
    shown = commit.pending_target.value_or(commit.predicted);
    if (commit.holding) {
      commit.holding = false;
      release_preview_frame();
    }
  }
  if (phase == PhaseKind::failed) shown = current_position();
  effect(effects::CancelTimer{Timer::confirm_ladder});
  load = LoadState::failed;
  // A scrub's own timers stay armed: they find the phase changed and do nothing.
  phase = PhaseKind::failed;
  failed = FailedRecord{epoch, shown, true};
  emit_ui();
}

}  // namespace zelk::playback
