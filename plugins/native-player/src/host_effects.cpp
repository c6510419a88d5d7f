// The host's acting half: one core event in, its effects carried out in order.

#include <deque>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "host_actor_internal.hpp"
#include "log.hpp"
#include "zelk/native_player/journal.hpp"
#include "zelk/core/json/parser.hpp"
#include "zelk/native_player/server_edge.hpp"
#include "zelk/native_player_edge/engine_events.hpp"

namespace zelk::native_player {
namespace {

namespace pb = playback;
namespace fx = playback::effects;
namespace asio = boost::asio;
using detail::HandlerOutcome;

// The empty effect list: an effect that succeeded without asking for any follow-up effects.
HandlerOutcome done() { return std::vector<pb::Effect>{}; }

// Every engine effect the same way: the operation on the pool, its result the outcome.
template <class Op>
asio::awaitable<HandlerOutcome> engine_effect(HostActor& actor, Op op) {
  // The engine call is awaited, so the next queued effect starts only after this call has
  // returned. An error from it is passed up unchanged and stops the whole effect list in
  // apply_host_effects.
  auto ran = co_await detail::run_engine_call(actor, std::move(op));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return done();
}

// ordered_json keeps insertion order, so the trace-note payload always reads at, then note.
nlohmann::ordered_json trace_entry_json(const pb::TraceEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["at"] = entry.at;
  out["note"] = entry.note;
  return out;
}

// The phase goes into the journal before the emit, so it is recorded even when the emit fails. A
// failed emit is only logged as a warning and never becomes an effect error.
void emit_ui(HostActor& actor, const fx::EmitUi& effect) {
  actor.journal.push_ui_phase(effect.state);
  if (auto sent = actor.app.emit("plugin:native-player:playback-ui", ui_state_json(effect.state)); !sent)
    host_log()->warn("[playback-host] emit ui failed: {}", sent.error());
}

// Trace notes are logged at debug level and emitted best effort. An emit failure here is ignored
// without any log line.
void emit_trace(HostActor& actor, const fx::Trace& effect) {
  host_log()->debug("[playback-host] {}", effect.entry.note);
  (void)actor.app.emit("plugin:native-player:playback-trace-note", trace_entry_json(effect.entry));
}

// The progress event, and a heartbeat to the server that is not waited for.
void report_progress(HostActor& actor, const HostServices& services, const fx::ReportProgress& effect) {
  // The progress event goes out for every report, even with no session or no notify URL. Only the
  // heartbeat below needs both.
  if (auto sent = actor.app.emit("plugin:native-player:playback-progress", progress_payload(effect.position)); !sent)
    host_log()->warn("[playback-host] emit progress failed: {}", sent.error());
  if (!actor.request || !actor.request->seek_notify_url) return;
  auto url = heartbeat_url(*actor.request->seek_notify_url);
  if (!url) return;
  // The heartbeat speaks in source time: the UI position plus the timeline's content start, added
  // with saturation so a huge value clamps instead of wrapping. Example: position 5000 ms with
  // content start 60000 ms gives 65000, sent as 65.0 seconds.
  const auto source = pb::sat_add(effect.position.ms, actor.request->timeline.content_start_ms.ms);
  // The play state is read now, on the actor, so the heartbeat carries the state at the moment of
  // the report, not at the moment the pool runs it.
  const std::string state = actor.core.ui_state().is_playing ? "playing" : "paused";
  // Everything the heartbeat needs is captured by value, so it touches nothing on the actor after
  // posting. Its result is dropped.
  auto beat = [trust = services.trust, url = std::move(*url), client = actor.session_id, state,
               seconds = static_cast<double>(source) / 1000.0, epoch = actor.core.epoch()]() mutable {
    run_heartbeat(*trust, std::move(url), state, seconds, client, epoch);
  };
  // The blocking pool is preferred, so a slow server cannot hold up the runtime. The runtime
  // itself is the fallback when the app has no pool.
  if (auto pool = detail::blocking_pool(actor.app)) {
    asio::post(pool, std::move(beat));
  } else {
    asio::post(actor.app.runtime(), std::move(beat));
  }
}

asio::awaitable<HandlerOutcome> engine_reload(HostActor& actor, const HostServices& services, const fx::EngineReload& e) {
  // A reload needs the current session's playback URL. Without a session it is a host error, and
  // the effect list stops.
  if (!actor.request) co_return std::unexpected(NativePlayerError::host("reload without session"));
  // The URL and the position are captured by value, so the load reads nothing from the actor while
  // it runs.
  auto load = [engine = services.engine, url = actor.request->playback_url, at = e.at.ms] {
    return engine->load(url, at);
  };
  co_return co_await engine_effect(actor, std::move(load));
}

// One effect, as the host carries it out.
asio::awaitable<HandlerOutcome> carry_out(HostActor& actor, const HostServices& services, pb::Effect effect) {
  // Alternatives are tested one at a time. Engine effects become a lambda around one engine
  // method. Timer, UI, trace and progress effects finish at once with no follow-up effects.
  const auto& engine = services.engine;
  if (std::holds_alternative<fx::EnginePlay>(effect)) {
    auto op = [engine] { return engine->play(); };
    co_return co_await engine_effect(actor, std::move(op));
  }
  if (std::holds_alternative<fx::EnginePause>(effect)) {
    auto op = [engine] { return engine->pause(); };
    co_return co_await engine_effect(actor, std::move(op));
  }
  if (auto* e = std::get_if<fx::EngineSetRate>(&effect)) {
    auto op = [engine, rate = e->rate] { return engine->set_playback_rate(rate); };
    co_return co_await engine_effect(actor, std::move(op));
  }
  if (auto* e = std::get_if<fx::EngineSetAudioTrack>(&effect)) {
    // An index past the signed range becomes negative, which the engine refuses as out of range.
    auto op = [engine, index = static_cast<std::int32_t>(e->index)] { return engine->set_audio_track(index); };
    co_return co_await engine_effect(actor, std::move(op));
  }
  // Preview seek, recover prime and keyframe fetch go to helpers that can step the core again. The
  // effects they return are queued by apply_host_effects like any other follow-ups.
  if (auto* e = std::get_if<fx::EnginePreviewSeek>(&effect))
    co_return co_await detail::handle_preview_seek(actor, services, *e);
  if (auto* e = std::get_if<fx::EngineCommitSeek>(&effect)) {
    // The tolerance is turned into its JSON name string before capture, and commit_seek takes it
    // in that form.
    auto op = [engine, target = e->target.ms, seek_id = e->seek_id, epoch = e->epoch,
               tolerance = std::string(pb::json_name(e->tolerance))] {
      return engine->commit_seek(target, seek_id, epoch, tolerance);
    };
    co_return co_await engine_effect(actor, std::move(op));
  }
  if (std::holds_alternative<fx::HoldPreviewFrame>(effect)) {
    auto op = [engine] { return engine->hold_preview_frame(); };
    co_return co_await engine_effect(actor, std::move(op));
  }
  if (std::holds_alternative<fx::ReleasePreviewFrame>(effect)) {
    auto op = [engine] { return engine->release_preview_frame(); };
    co_return co_await engine_effect(actor, std::move(op));
  }
  if (std::holds_alternative<fx::CancelPreview>(effect)) {
    auto op = [engine] { return engine->cancel_previews(); };
    co_return co_await engine_effect(actor, std::move(op));
  }
  if (auto* e = std::get_if<fx::RecoverPrime>(&effect))
    co_return co_await detail::handle_recover_prime(actor, services, *e);
  if (auto* e = std::get_if<fx::EngineReload>(&effect)) co_return co_await engine_reload(actor, services, *e);
  // The notify is spawned and not awaited, so this effect finishes at once. The server's answer
  // comes back later as a separate Dispatch message.
  if (auto* e = std::get_if<fx::ServerNotifySeek>(&effect))
    co_return detail::handle_server_notify_seek(actor, services, *e);
  if (std::holds_alternative<fx::FetchKeyframeMap>(effect))
    co_return co_await detail::handle_fetch_keyframe_map(actor, services);
  if (auto* e = std::get_if<fx::ReportProgress>(&effect)) {
    report_progress(actor, services, *e);
    co_return done();
  }
  if (auto* e = std::get_if<fx::SetTimer>(&effect)) {
    // Arming bumps the id's token first, so an earlier timer with the same id can no longer count
    // as current.
    arm_host_timer(actor, e->id, e->after_ms);
    co_return done();
  }
  // Cancelling is only a token bump. The running task is aborted, and any TimerElapsed already
  // sent carries a stale token.
  if (auto* e = std::get_if<fx::CancelTimer>(&effect)) {
    (void)bump_timer_token(actor, e->id);
    co_return done();
  }
  if (auto* e = std::get_if<fx::EmitUi>(&effect)) {
    emit_ui(actor, *e);
    co_return done();
  }
  if (auto* e = std::get_if<fx::Trace>(&effect)) {
    emit_trace(actor, *e);
    co_return done();
  }
  if (auto* e = std::get_if<fx::SessionEnded>(&effect)) {
    // Handled after the current message; a closed channel drops it.
    (void)actor.self_sender.send(host_message::SessionEnded{e->reason});
    co_return done();
  }
  // Any effect not matched above is reported as Unavailable, which apply_host_effects treats as
  // unsupported on this platform.
  co_return std::unexpected(NativePlayerError::unavailable());
}

// UI and trace effects are the quiet ones. They are not journaled before they run, and they are
// skipped rather than failing the list when they are unsupported.
bool is_ui_or_trace(const pb::Effect& effect) {
  return std::holds_alternative<fx::EmitUi>(effect) || std::holds_alternative<fx::Trace>(effect);
}

// The load failure the interface hears of: not a superseded load, not one reported already.
void report_load_failure(HostActor& actor, const pb::Event& event) {
  // Only a failed EngineLoadComplete that carries an error is reported. A success, any other
  // event, or a failure without details does nothing.
  const auto* load = std::get_if<pb::events::EngineLoadComplete>(&event);
  if (!load || load->success || !load->error) return;
  const auto& failure = *load->error;
  // Superseded loads and failures already marked as reported are dropped here.
  if (failure.code == "LOAD_SUPERSEDED" || failure.already_reported) return;
  native_player_edge::NativePlayerErrorPayload report;
  report.code = failure.code;
  // A missing message gets a generic text, and the report is always marked non-recoverable.
  report.message = failure.message.value_or("Playback failed to start");
  report.recoverable = false;
  detail::emit_error_report(actor.app, report);
}

}  // namespace

namespace detail {

// The core is stepped with the journal's elapsed time as its clock, so core time and journal
// stamps share one base.
std::vector<pb::Effect> step_core(HostActor& actor, const pb::Event& event) {
  return pb::playback_core_handle(actor.core, event, actor.journal.elapsed_ms());
}

void emit_error_report(const shell::AppHandle& app, const native_player_edge::NativePlayerErrorPayload& report) {
  // The record's own writer decides the keys, their order and what is left out.
  auto payload = core::json::parse_ordered(native_player_edge::write_json(report));
  // If the writer's text does not parse back, nothing is emitted and nothing is logged.
  if (payload) (void)app.emit(native_player_edge::kErrorEventName, *payload);
}

}  // namespace detail

// Effects run strictly in order, breadth first: the follow-ups returned by one effect are appended
// behind the effects already waiting. Example: [A, B] where A yields [C] runs A, then B, then C.
asio::awaitable<HostReply> apply_host_effects(HostActor& actor, const HostServices& services,
                                              std::vector<pb::Effect> effects) {
  std::deque<pb::Effect> queue(std::make_move_iterator(effects.begin()), std::make_move_iterator(effects.end()));
  while (!queue.empty()) {
    pb::Effect effect = std::move(queue.front());
    queue.pop_front();
    // Quiet effects are not journaled before they run. The label is taken before the effect is
    // moved into carry_out.
    const bool quiet = is_ui_or_trace(effect);
    const std::string label = effect_label(effect);
    if (!quiet) actor.journal.push(journal_kind::effect, label);
    auto outcome = co_await carry_out(actor, services, std::move(effect));
    if (outcome) {
      for (auto& next : *outcome) queue.push_back(std::move(next));
      continue;
    }
    const auto& error = outcome.error();
    // Unavailable means the platform cannot carry out the effect. A quiet effect is journaled and
    // skipped; any other effect stops the list with the error, and the rest of the queue never
    // runs.
    if (error.kind() == NativePlayerError::Kind::Unavailable) {
      if (quiet) {
        actor.journal.push(journal_kind::effect, effect_skipped_detail(label));
        host_log()->debug("[playback-host] effect unsupported (skipped): {}", label);
        continue;
      }
      actor.journal.push(journal_kind::effect_error, effect_unsupported_detail(label));
      host_log()->error("[playback-host] effect unsupported on this platform (not skipped): {}", label);
      co_return std::unexpected(error);
    }
    // Any other failure is journaled with its display text and also stops the list, dropping the
    // effects still queued.
    const auto text = error.display();
    actor.journal.push(journal_kind::effect_error, effect_failed_detail(label, text));
    host_log()->warn("[playback-host] effect failed: {} → {}", label, text);
    co_return std::unexpected(error);
  }
  co_return HostReply{};
}

asio::awaitable<HostReply> host_dispatch_event(HostActor& actor, const HostServices& services, pb::Event event) {
  // The event is journaled and any load failure is reported before the core steps, so the journal
  // shows the event ahead of the effects it causes.
  if (auto detail = core_event_detail(event)) actor.journal.push(journal_kind::core_event, std::move(*detail));
  report_load_failure(actor, event);
  const auto* load = std::get_if<pb::events::EngineLoadComplete>(&event);
  const bool loaded = load && load->success;
  auto effects = detail::step_core(actor, event);
  auto applied = co_await apply_host_effects(actor, services, std::move(effects));
  // When an effect fails, any held enqueue stays held and the error goes back to the caller.
  if (!applied) co_return applied;
  // After a successful load, an enqueue that was held back is tried once more. Its failure is only
  // logged and does not fail this dispatch.
  if (loaded && actor.pending_enqueue) {
    // The slot is emptied before the retry, because host_enqueue_pending may put the request back.
    auto held = std::move(*actor.pending_enqueue);
    actor.pending_enqueue.reset();
    auto enqueued = co_await host_enqueue_pending(actor, services, std::move(held));
    if (!enqueued) host_log()->warn("[playback-host] pending enqueue failed: {}", enqueued.error().display());
  }
  co_return HostReply{};
}

asio::awaitable<HostReply> host_enqueue_pending(HostActor& actor, const HostServices& /*services*/,
                                                std::pair<std::string, std::string> request) {
  // Without an attached engine, the request is stored in pending_enqueue, replacing any request
  // held before. host_dispatch_event retries it after the next successful load.
  if (!actor.engine_attached) {
    actor.pending_enqueue = std::move(request);
    co_return std::unexpected(NativePlayerError::host("engine not attached"));
  }
  // The pair is copied into the lambda, so request is still whole if it has to be held again
  // below.
  auto op = [first = request.first, second = request.second]() mutable {
    return engine_enqueue_next(std::move(first), std::move(second));
  };
  auto enqueued = co_await detail::run_engine_call(actor, std::move(op));
  // A success is returned as is, and the held slot is left untouched.
  if (enqueued) co_return enqueued;
  const auto text = enqueued.error().display();
  // The engine asks for the request again after the next load.
  if (text.find("skipped: 2") != std::string::npos || text.find("engine not attached") != std::string::npos)
    actor.pending_enqueue = std::move(request);
  co_return enqueued;
}

}  // namespace zelk::native_player
