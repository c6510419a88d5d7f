/*
 * Keeps the host's bounded journal and renders the playback core's events, effects and UI state as
 * debug text and JSON. HostJournal is a ring of entries stamped with the milliseconds since a base
 * time from an injected clock. The host passes that same elapsed time to the core. EffectDebug and
 * EventDebug give one struct-like text per variant alternative, built with DebugStruct. The detail
 * helpers shorten those texts with truncate_with_ellipsis before they enter the journal. The JSON
 * builders make the UI, progress, session and trace-dump payloads, and a trace dump joins the
 * core's state and trace with the journal.
 */
#include "zelk/native_player/journal.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "zelk/core/json/debug.hpp"
#include "zelk/core/json/parser.hpp"
#include "zelk/core/json/writer.hpp"

namespace zelk::native_player {

namespace pb = playback;
using Json = nlohmann::ordered_json;
using core::json::DebugStruct;

// ----- the ring -----

HostJournal::HostJournal(Clock clock) : clock_(std::move(clock)), base_(clock_()) {}

// Removes from the front until the size is below capacity, then appends. The size stays at most
// kJournalCapacity, and the oldest entries go first.
void HostJournal::push(std::string_view kind, std::string detail) {
  while (entries_.size() >= kJournalCapacity) entries_.pop_front();
  entries_.push_back(HostJournalEntry{elapsed_ms(), std::string(kind), std::move(detail)});
}

// Clears the entries but keeps the time base and the last UI phase.
void HostJournal::clear() { entries_.clear(); }

// Later entries count from now, while existing entries keep their old stamps.
void HostJournal::reset_time_base() { base_ = clock_(); }

std::uint64_t HostJournal::elapsed_ms() const {
  const auto elapsed = clock_() - base_;
  // A clock reading before the base gives 0 instead of a wrapped huge value.
  if (elapsed.count() <= 0) return 0;
  // duration_cast truncates, so 1999 microseconds reads as 1 ms.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void HostJournal::push_ui_phase(const pb::UiState& state) {
  // Only phase changes are journaled. Repeated UI emits in the same phase add nothing, even with a
  // new display time.
  if (last_ui_phase_ == state.phase) return;
  last_ui_phase_ = state.phase;
  push(journal_kind::ui_phase, fmt::format("{} display={}ms", debug_name(state.phase), state.display.ms));
}

// Cuts at max_bytes, moving back past UTF-8 continuation bytes so no character is split, then
// appends a three-byte ellipsis, so the result can reach max_bytes plus 3. Example: "aé" (bytes 61
// C3 A9) with max 2: byte 2 is a continuation, so the cut moves to 1 and gives "a…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // A continuation byte (10xxxxxx) at the cut means the character started earlier.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

// ----- debug texts -----

namespace {

// Each time type is tagged by name, so journal texts tell UI, engine and source time apart.
std::string ms(pb::UiMs t) { return fmt::format("UiMs({})", t.ms); }
std::string ms(pb::EngineMs t) { return fmt::format("EngineMs({})", t.ms); }
std::string ms(pb::SourceMs t) { return fmt::format("SourceMs({})", t.ms); }
std::string epoch(pb::SeekEpoch e) { return fmt::format("SeekEpoch({})", e); }
std::string flag(bool b) { return b ? "true" : "false"; }
// Strings are quoted and escaped by the JSON debug writer.
std::string quote_text(std::string_view s) { return core::json::debug_text(s); }
template <class T, class F>
std::string optional_of(const std::optional<T>& v, F render) {
  return v ? "Some(" + render(*v) + ")" : "None";
}
std::string u64(std::uint64_t n) { return std::to_string(n); }

// Maps the ready states 0 to 4 to names; any other value also reads HaveNothing.
std::string_view ready_state_name(std::uint8_t n) {
  switch (n) {
    case 0: return "HaveNothing";
    case 1: return "HaveMetadata";
    case 2: return "HaveCurrentData";
    case 3: return "HaveFutureData";
    case 4: return "HaveEnoughData";
  }
  return "HaveNothing";
}

std::string debug_of(const pb::Timeline& t) {
  return DebugStruct("Timeline")
      .rendered("content_start_ms", ms(t.content_start_ms))
      .rendered("engine_offset_ms", ms(t.engine_offset_ms))
      .rendered("duration_ms", ms(t.duration_ms))
      .finish();
}

std::string debug_of(const pb::EngineSnapshot& s) {
  // Buffered ranges print as a list of (start, end) pairs in engine time, and an empty list prints
  // [].
  std::string ranges = "[";
  for (std::size_t i = 0; i < s.buffered.size(); ++i) {
    if (i > 0) ranges += ", ";
    ranges += fmt::format("({}, {})", ms(s.buffered[i].first), ms(s.buffered[i].second));
  }
  ranges += "]";
  return DebugStruct("EngineSnapshot")
      .rendered("position", ms(s.position))
      .rendered("buffered", ranges)
      .rendered("is_playing", flag(s.is_playing))
      .rendered("is_buffering", flag(s.is_buffering))
      .rendered("is_presenting", flag(s.is_presenting))
      .rendered("ready_state", ready_state_name(s.ready_state))
      .rendered("playback_rate", core::json::debug_text(s.playback_rate))
      .finish();
}

std::string debug_of(const pb::EngineCapabilities& c) {
  return DebugStruct("EngineCapabilities")
      .rendered("preview", pb::display_name(c.preview))
      .rendered("hls_commit_tolerance", pb::display_name(c.hls_commit_tolerance))
      .rendered("preview_min_interval_ms", optional_of(c.preview_min_interval_ms, u64))
      .rendered("reprime_ms", optional_of(c.reprime_ms, u64))
      .rendered("reload_ms", optional_of(c.reload_ms, u64))
      .rendered("fail_ms", optional_of(c.fail_ms, u64))
      .rendered("step_settle_ms", optional_of(c.step_settle_ms, u64))
      .finish();
}

std::string debug_of(const pb::LoadFailure& f) {
  return DebugStruct("LoadFailure")
      .rendered("code", quote_text(f.code))
      .rendered("message", optional_of(f.message, [](const std::string& m) { return quote_text(m); }))
      .rendered("already_reported", flag(f.already_reported))
      .finish();
}

std::string debug_of(const pb::KeyframeIndex& k) {
  // Every keyframe time is written out, so a large index gives a long text; core_event_detail cuts
  // it to kJournalTextLimit.
  std::string times = "[";
  for (std::size_t i = 0; i < k.times.size(); ++i) {
    if (i > 0) times += ", ";
    times += ms(k.times[i]);
  }
  times += "]";
  return DebugStruct("KeyframeIndex")
      .rendered("times", times)
      .rendered("complete", flag(k.complete))
      .rendered("generation", u64(k.generation))
      .finish();
}

std::string debug_of(const pb::BufferedRange& r) {
  // Unlike the snapshot's ranges, a UI buffered range prints bare millisecond numbers.
  return DebugStruct("BufferedRange").rendered("start_ms", u64(r.start_ms.ms)).rendered("end_ms", u64(r.end_ms.ms)).finish();
}

// One overload per effect alternative. std::visit needs all of them, so a new alternative does not
// compile until it gets a text here.
struct EffectDebug {
  std::string operator()(const pb::effects::EnginePlay&) const { return "EnginePlay"; }
  std::string operator()(const pb::effects::EnginePause&) const { return "EnginePause"; }
  std::string operator()(const pb::effects::EngineSetRate& e) const {
    return DebugStruct("EngineSetRate").rendered("rate", core::json::debug_text(e.rate)).finish();
  }
  std::string operator()(const pb::effects::EngineSetAudioTrack& e) const {
    return DebugStruct("EngineSetAudioTrack").rendered("index", u64(e.index)).finish();
  }
  std::string operator()(const pb::effects::EnginePreviewSeek& e) const {
    return DebugStruct("EnginePreviewSeek")
        .rendered("preview_id", u64(e.preview_id))
        .rendered("epoch", epoch(e.epoch))
        .rendered("target", ms(e.target))
        .rendered("via", pb::display_name(e.via))
        .finish();
  }
  std::string operator()(const pb::effects::EngineCommitSeek& e) const {
    return DebugStruct("EngineCommitSeek")
        .rendered("seek_id", u64(e.seek_id))
        .rendered("epoch", epoch(e.epoch))
        .rendered("target", ms(e.target))
        .rendered("tolerance", pb::display_name(e.tolerance))
        .rendered("resume_after_commit", flag(e.resume_after_commit))
        .finish();
  }
  std::string operator()(const pb::effects::HoldPreviewFrame&) const { return "HoldPreviewFrame"; }
  std::string operator()(const pb::effects::ReleasePreviewFrame&) const { return "ReleasePreviewFrame"; }
  std::string operator()(const pb::effects::CancelPreview& e) const {
    return DebugStruct("CancelPreview").rendered("epoch", epoch(e.epoch)).finish();
  }
  std::string operator()(const pb::effects::RecoverPrime& e) const {
    return DebugStruct("RecoverPrime").rendered("epoch", epoch(e.epoch)).rendered("t", ms(e.t)).finish();
  }
  std::string operator()(const pb::effects::EngineReload& e) const {
    return DebugStruct("EngineReload").rendered("epoch", epoch(e.epoch)).rendered("at", ms(e.at)).finish();
  }
  std::string operator()(const pb::effects::ServerNotifySeek& e) const {
    return DebugStruct("ServerNotifySeek")
        .rendered("epoch", epoch(e.epoch))
        .rendered("intent", pb::display_name(e.intent))
        .rendered("t", ms(e.t))
        .rendered("mode", pb::display_name(e.mode))
        .finish();
  }
  std::string operator()(const pb::effects::FetchKeyframeMap&) const { return "FetchKeyframeMap"; }
  std::string operator()(const pb::effects::ReportProgress& e) const {
    return DebugStruct("ReportProgress").rendered("position", ms(e.position)).finish();
  }
  std::string operator()(const pb::effects::SetTimer& e) const {
    return DebugStruct("SetTimer").rendered("id", pb::display_name(e.id)).rendered("after_ms", u64(e.after_ms)).finish();
  }
  std::string operator()(const pb::effects::CancelTimer& e) const {
    return DebugStruct("CancelTimer").rendered("id", pb::display_name(e.id)).finish();
  }
  // UI state reuses the public debug_text for UiState.
  std::string operator()(const pb::effects::EmitUi& e) const { return "EmitUi(" + debug_text(e.state) + ")"; }
  // The trace entry's time is shown as KernelInstant(n).
  std::string operator()(const pb::effects::Trace& e) const {
    return "Trace(" +
           DebugStruct("TraceEntry")
               .rendered("at", fmt::format("KernelInstant({})", e.entry.at))
               .rendered("note", quote_text(e.entry.note))
               .finish() +
           ")";
  }
  std::string operator()(const pb::effects::SessionEnded& e) const {
    return DebugStruct("SessionEnded").rendered("reason", pb::display_name(e.reason)).finish();
  }
};

// One overload per event alternative, held to the same compile-time rule as EffectDebug.
struct EventDebug {
  std::string operator()(const pb::events::Load& e) const {
    return DebugStruct("Load")
        .rendered("timeline", debug_of(e.timeline))
        .rendered("delivery", debug_name(e.delivery))
        .rendered("mode", pb::display_name(e.mode))
        .rendered("autoplay", flag(e.autoplay))
        .rendered("start", ms(e.start))
        .rendered("epoch_seed", epoch(e.epoch_seed))
        .rendered("slow_source", flag(e.slow_source))
        .finish();
  }
  std::string operator()(const pb::events::EngineLoadComplete& e) const {
    return DebugStruct("EngineLoadComplete")
        .rendered("success", flag(e.success))
        .rendered("load_ms", optional_of(e.load_ms, u64))
        .rendered("prepare_ms", optional_of(e.prepare_ms, u64))
        .rendered("first_frame_ms", optional_of(e.first_frame_ms, u64))
        .rendered("error", optional_of(e.error, [](const pb::LoadFailure& f) { return debug_of(f); }))
        .finish();
  }
  std::string operator()(const pb::events::ModeChanged& e) const {
    return DebugStruct("ModeChanged").rendered("mode", pb::display_name(e.mode)).finish();
  }
  std::string operator()(const pb::events::PlayIntent&) const { return "PlayIntent"; }
  std::string operator()(const pb::events::PauseIntent&) const { return "PauseIntent"; }
  std::string operator()(const pb::events::SetRateIntent& e) const {
    return DebugStruct("SetRateIntent").rendered("rate", core::json::debug_text(e.rate)).finish();
  }
  std::string operator()(const pb::events::SetAudioTrackIntent& e) const {
    return DebugStruct("SetAudioTrackIntent").rendered("index", u64(e.index)).finish();
  }
  std::string operator()(const pb::events::SeekInput& e) const {
    // Optional fields print as Some or None. delta_ms is signed, so a backward step shows as
    // negative.
    return DebugStruct("SeekInput")
        .rendered("seq", u64(e.seq))
        .rendered("source", pb::display_name(e.source))
        .rendered("kind", pb::display_name(e.kind))
        .rendered("at", optional_of(e.at, [](pb::UiMs t) { return ms(t); }))
        .rendered("delta_ms", optional_of(e.delta_ms, [](std::int64_t d) { return std::to_string(d); }))
        .finish();
  }
  std::string operator()(const pb::events::SeekTo& e) const {
    return DebugStruct("SeekTo").rendered("target", ms(e.target)).finish();
  }
  std::string operator()(const pb::events::TimerFired& e) const {
    return DebugStruct("TimerFired").rendered("id", pb::display_name(e.id)).finish();
  }
  std::string operator()(const pb::events::EngineTick& e) const {
    return DebugStruct("EngineTick").rendered("snapshot", debug_of(e.snapshot)).finish();
  }
  std::string operator()(const pb::events::EngineSeekSettled& e) const {
    return DebugStruct("EngineSeekSettled")
        .rendered("seek_id", u64(e.seek_id))
        .rendered("epoch", epoch(e.epoch))
        .rendered("landed", ms(e.landed))
        .rendered("mode", pb::display_name(e.mode))
        .rendered("success", flag(e.success))
        .finish();
  }
  std::string operator()(const pb::events::EnginePlayheadFrozen& e) const {
    return DebugStruct("EnginePlayheadFrozen").rendered("position", ms(e.position)).finish();
  }
  std::string operator()(const pb::events::EngineStalled& e) const {
    return DebugStruct("EngineStalled").rendered("position", ms(e.position)).finish();
  }
  std::string operator()(const pb::events::EngineEnded&) const { return "EngineEnded"; }
  std::string operator()(const pb::events::AdoptEngineClock&) const { return "AdoptEngineClock"; }
  std::string operator()(const pb::events::EngineError& e) const {
    return DebugStruct("EngineError").rendered("recoverable", flag(e.recoverable)).finish();
  }
  std::string operator()(const pb::events::EngineCapabilitiesReported& e) const {
    return DebugStruct("EngineCapabilitiesReported").rendered("caps", debug_of(e.caps)).finish();
  }
  std::string operator()(const pb::events::EnginePreviewSettled& e) const {
    return DebugStruct("EnginePreviewSettled")
        .rendered("preview_id", u64(e.preview_id))
        .rendered("landed", ms(e.landed))
        .rendered("outcome", pb::display_name(e.outcome))
        .finish();
  }
  std::string operator()(const pb::events::PreviewPathDegraded& e) const {
    return DebugStruct("PreviewPathDegraded")
        .rendered("epoch", epoch(e.epoch))
        .rendered("reason", quote_text(e.reason))
        .rendered("fallback", pb::display_name(e.fallback))
        .finish();
  }
  std::string operator()(const pb::events::ServerSeekAcked& e) const {
    return DebugStruct("ServerSeekAcked")
        .rendered("epoch", epoch(e.epoch))
        .rendered("quantized", ms(e.quantized))
        .rendered("splice", flag(e.splice))
        .finish();
  }
  std::string operator()(const pb::events::ServerError& e) const {
    return DebugStruct("ServerError").rendered("epoch", epoch(e.epoch)).finish();
  }
  std::string operator()(const pb::events::KeyframeMapUpdated& e) const {
    return DebugStruct("KeyframeMapUpdated").rendered("index", debug_of(e.index)).finish();
  }
};

}  // namespace

// A value outside the listed phases falls back to Idle.
std::string_view debug_name(pb::UiPhase phase) {
  switch (phase) {
    case pb::UiPhase::idle: return "Idle";
    case pb::UiPhase::scrubbing: return "Scrubbing";
    case pb::UiPhase::committing: return "Committing";
    case pb::UiPhase::holding_frame: return "HoldingFrame";
    case pb::UiPhase::recovering: return "Recovering";
    case pb::UiPhase::failed: return "Failed";
  }
  return "Idle";
}

std::string_view debug_name(pb::DeliveryKind delivery) {
  // Any value other than direct reads as Streamed.
  return delivery == pb::DeliveryKind::direct ? "Direct" : "Streamed";
}

std::string debug_text(const pb::Effect& effect) { return std::visit(EffectDebug{}, effect); }
std::string debug_text(const pb::Event& event) { return std::visit(EventDebug{}, event); }

std::string debug_text(const pb::UiState& s) {
  // Each UI buffered range is rendered with its own BufferedRange text, inside brackets.
  std::string ranges = "[";
  for (std::size_t i = 0; i < s.buffered_ranges.size(); ++i) {
    if (i > 0) ranges += ", ";
    ranges += debug_of(s.buffered_ranges[i]);
  }
  ranges += "]";
  return DebugStruct("UiState")
      .rendered("phase", debug_name(s.phase))
      .rendered("display", ms(s.display))
      .rendered("holding_frame", flag(s.holding_frame))
      .rendered("is_playing", flag(s.is_playing))
      .rendered("is_buffering", flag(s.is_buffering))
      .rendered("duration", ms(s.duration))
      .rendered("buffered_ranges", ranges)
      .finish();
}

// ----- details -----

std::string session_start_detail(std::string_view playback_url, pb::DeliveryKind delivery, pb::SeekingMode mode,
                                 std::uint64_t epoch_seed, std::uint64_t start_ms, bool audio_only) {
  // Only the URL is shortened, to kJournalUrlLimit; the other fields are numbers, flags or names.
  return fmt::format("start url={} delivery={} mode={} epochSeed={} startMs={} audioOnly={}",
                     truncate_with_ellipsis(playback_url, kJournalUrlLimit), debug_name(delivery),
                     pb::display_name(mode), epoch_seed, start_ms, audio_only);
}

std::string iframe_base_detail(std::string_view base) { return fmt::format("iframePlaylistBase={}", base); }

// Two known event names become native_in with a short label. Any other name is kept whole as
// native_unparsed, so unexpected events still show. The payload is cut to kJournalTextLimit in
// every case.
JournalNote native_ingest_note(std::string_view name, std::string_view payload) {
  std::string cut = truncate_with_ellipsis(payload, kJournalTextLimit);
  if (name == "plugin:native-player:playlist-advanced")
    return {journal_kind::native_in, "playlist-advanced " + cut};
  if (name == "plugin:native-player:engine-event") return {journal_kind::native_in, "engine-event " + cut};
  return {journal_kind::native_unparsed, std::string(name) + " " + cut};
}

std::optional<std::string> core_event_detail(const pb::Event& event) {
  // Engine ticks and progress-timer firings give none, so host_dispatch_event does not journal
  // them. Every other event is journaled as its shortened debug text.
  if (std::holds_alternative<pb::events::EngineTick>(event)) return std::nullopt;
  if (const auto* fired = std::get_if<pb::events::TimerFired>(&event);
      fired && fired->id == pb::PlaybackTimerId::progress)
    return std::nullopt;
  return truncate_with_ellipsis(debug_text(event), kJournalTextLimit);
}

bool journals_effect(const pb::Effect& effect) {
  // The same test as is_ui_or_trace in the effect runner.
  return !std::holds_alternative<pb::effects::EmitUi>(effect) && !std::holds_alternative<pb::effects::Trace>(effect);
}

std::string effect_label(const pb::Effect& effect) {
  // UI and trace effects share one fixed label, so the full UI state is never rendered just to
  // label it.
  if (!journals_effect(effect)) return "emitUi/trace";
  return truncate_with_ellipsis(debug_text(effect), kJournalTextLimit);
}

// The three detail forms differ only in what follows the arrow after the label.
std::string effect_skipped_detail(std::string_view label) { return fmt::format("{} → unsupported (skipped)", label); }
std::string effect_unsupported_detail(std::string_view label) { return fmt::format("{} → unsupported", label); }
std::string effect_failed_detail(std::string_view label, std::string_view error) {
  return fmt::format("{} → {}", label, error);
}

std::string preview_deferred_detail(std::uint64_t preview_id) {
  return fmt::format("EnginePreviewSeek skipped — streamed iframe URL still absent (preview {} deferred)", preview_id);
}

// ----- JSON -----

Json to_json(const HostJournalEntry& entry) {
  // ordered_json keeps the keys in the order atMs, kind, detail.
  Json o = Json::object();
  o["atMs"] = entry.at_ms;
  o["kind"] = entry.kind;
  o["detail"] = entry.detail;
  return o;
}

Json ui_state_json(const pb::UiState& state) { return pb::to_json(state); }
// The compact text form of the same JSON that ui_state_json gives.
std::string ui_state_text(const pb::UiState& state) { return core::json::write_compact(pb::to_json(state)); }

Json progress_payload(pb::UiMs position) {
  Json o = Json::object();
  o["positionMs"] = position.ms;
  return o;
}

Json session_ended_payload(pb::SessionEndReason reason) {
  Json o = Json::object();
  o["reason"] = std::string(pb::json_name(reason));
  return o;
}

Json trace_session_json(const PlaybackSessionStartRequest& request) {
  // Absent optional URLs are written as JSON null rather than left out, so each of these keys is
  // always present.
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json timeline = Json::object();
  timeline["contentStartMs"] = request.timeline.content_start_ms.ms;
  timeline["engineOffsetMs"] = request.timeline.engine_offset_ms.ms;
  timeline["durationMs"] = request.timeline.duration_ms.ms;
  Json o = Json::object();
  o["playbackUrl"] = request.playback_url;
  o["delivery"] = std::string(pb::json_name(request.delivery));
  o["mode"] = std::string(pb::json_name(request.mode));
  o["autoplay"] = request.autoplay;
  o["startMs"] = request.start_ms;
  o["epochSeed"] = request.epoch_seed;
  o["timeline"] = std::move(timeline);
  o["seekNotifyUrl"] = text_or_null(request.seek_notify_url);
  o["keyframesUrl"] = text_or_null(request.keyframes_url);
  o["iframePlaylistBase"] = text_or_null(request.iframe_playlist_base);
  return o;
}

std::string build_trace_dump(const TraceDumpParts& parts) {
  Json dump = Json::object();
  dump["uiState"] = ui_state_json(parts.ui_state);
  dump["epoch"] = parts.epoch;
  dump["mode"] = std::string(pb::json_name(parts.mode));
  // A missing session is written as null.
  dump["session"] = parts.session ? *parts.session : Json(nullptr);
  Json journal = Json::array();
  for (const HostJournalEntry& entry : parts.journal.entries()) journal.push_back(to_json(entry));
  dump["hostJournal"] = std::move(journal);
  // If the core's trace text does not parse as JSON, coreTrace is null and the rest of the dump is
  // still written.
  auto trace = core::json::parse_ordered(parts.core_trace);
  dump["coreTrace"] = trace ? std::move(*trace) : Json(nullptr);
  // Pretty-printed, with keys in insertion order: uiState, epoch, mode, session, hostJournal,
  // coreTrace.
  return core::json::write_pretty(dump);
}

std::string build_trace_dump(const pb::PlaybackCore& core, const HostJournal& journal, std::optional<Json> session) {
  // The UI state, epoch, mode and trace are read from the live core at this moment, so the dump is
  // one snapshot taken alongside the journal.
  return build_trace_dump(TraceDumpParts{pb::playback_core_ui_state(core), core.epoch(), core.mode(),
                                         std::move(session), journal, pb::playback_core_trace_json(core)});
}

}  // namespace zelk::native_player
