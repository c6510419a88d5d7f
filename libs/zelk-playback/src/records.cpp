/*
 * Converts times between the UI, engine and source scales and maps the playback records to and
 * from JSON. Each enumeration has one table giving its JSON text and display name by value, and
 * both the name lookups and its reader are derived from that table. Readers are built once as
 * function-local statics from record, enumeration and tagged specs, and are found by overloads on
 * std::type_identity; events nest the record readers inside one tagged reader. Writers build
 * ordered JSON objects by hand. Events and effects are written by visiting their variant with a
 * writer whose overloads set the "type" tag, and effects_json joins written effects into one
 * compact array.
 */
#include "zelk/playback/records.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "zelk/core/json/writer.hpp"
#include "zelk/playback/keyframes.hpp"

namespace zelk::playback {

namespace json = core::json;
using Json = nlohmann::ordered_json;

// ----- time scales -----

UiMs to_ui(EngineMs t, const Timeline& tl) {
  // The engine offset is removed with sat_sub and the result is capped at duration_ms, so a UI
  // time never exceeds the duration: offset 500, duration 10000 and engine time 12000 give 11500,
  // capped to 10000.
  return UiMs{std::min(sat_sub(t.ms, tl.engine_offset_ms.ms), tl.duration_ms.ms)};
}
UiMs to_ui(SourceMs t, const Timeline& tl) {
  // Same shape as the engine overload, but measured from content_start_ms instead of the engine
  // offset.
  return UiMs{std::min(sat_sub(t.ms, tl.content_start_ms.ms), tl.duration_ms.ms)};
}
// The reverse conversions add the offset with sat_add and apply no duration cap, so converting a
// capped UI time back does not recover a time that lay past the end.
EngineMs to_engine(UiMs t, const Timeline& tl) { return EngineMs{sat_add(t.ms, tl.engine_offset_ms.ms)}; }
SourceMs to_source(UiMs t, const Timeline& tl) { return SourceMs{sat_add(t.ms, tl.content_start_ms.ms)}; }

// ----- enumeration names -----

namespace {

// Each enumeration's JSON texts and display names, indexed by its value.
template <class E, std::size_t N>
struct Names {
  std::array<std::string_view, N> json;
  std::array<std::string_view, N> display;
};

// Entries must follow the enumerators' value order, because lookups index these arrays with the
// cast value and readers map index i back to the enumerator with value i; N must cover every
// enumerator.
constexpr Names<SeekingMode, 3> seeking_mode{{"fast", "hybrid", "accurate"}, {"Fast", "Hybrid", "Accurate"}};
constexpr Names<DeliveryKind, 2> delivery_kind{{"streamed", "direct"}, {"Streamed", "Direct"}};
constexpr Names<SeekInputSource, 6> seek_input_source{
    {"pointer", "wheel", "key", "dpad", "remote", "programmatic"},
    {"Pointer", "Wheel", "Key", "Dpad", "Remote", "Programmatic"}};
constexpr Names<SeekGesture, 5> seek_gesture{{"press", "move", "release", "step", "cancel"},
                                             {"Press", "Move", "Release", "Step", "Cancel"}};
constexpr Names<PreviewOutcome, 4> preview_outcome{{"presented", "timedOut", "failed", "deferred"},
                                                   {"Presented", "TimedOut", "Failed", "Deferred"}};
// Display names need not mirror the JSON texts: here "none" displays as NoPreview.
constexpr Names<PreviewCapability, 4> preview_capability{
    {"iframe-concurrent", "iframe-serial", "main-only", "none"},
    {"IframeConcurrent", "IframeSerial", "MainOnly", "NoPreview"}};
constexpr Names<PreviewRoute, 4> preview_route{{"iframe", "main-tolerant", "main-exact", "none"},
                                               {"Iframe", "MainTolerant", "MainExact", "NoPreview"}};
constexpr Names<CommitTolerance, 2> commit_tolerance{{"exact", "tolerant"}, {"Exact", "Tolerant"}};
constexpr Names<SettlePath, 3> settle_path{{"iframe", "main-exact", "main-tolerant"},
                                           {"Iframe", "MainExact", "MainTolerant"}};
// Eight timer ids; TimerFired and the SetTimer and CancelTimer effects all write their ids through
// this table's JSON texts.
constexpr Names<PlaybackTimerId, 8> timer_id{
    {"scrubPreviewFlush", "scrubServerNotify", "confirmLadder", "scrubIdleTimeout", "stepSettle", "progress",
     "previewSettleDeadline", "resumeFallback"},
    {"ScrubPreviewFlush", "ScrubServerNotify", "ConfirmLadder", "ScrubIdleTimeout", "StepSettle", "Progress",
     "PreviewSettleDeadline", "ResumeFallback"}};
constexpr Names<UiPhase, 6> ui_phase{
    {"idle", "scrubbing", "committing", "holdingFrame", "recovering", "failed"},
    {"Idle", "Scrubbing", "Committing", "HoldingFrame", "Recovering", "Failed"}};
constexpr Names<SeekIntent, 2> seek_intent{{"scrub", "commit"}, {"Scrub", "Commit"}};
// A one-entry table, so "engineEnded" is the only JSON text this type's reader is built with.
constexpr Names<SessionEndReason, 1> session_end_reason{{"engineEnded"}, {"EngineEnded"}};

// Each JSON text becomes a unit entry of an EnumSpec, mapped to the enumerator whose value is its
// index. The reader is built on the first call only, so later calls for the same E get that reader
// whatever names or type_name they pass.
template <class E, std::size_t N>
const json::Reader<E>& enum_reader(const Names<E, N>& names, const char* type_name) {
  // One reader per enumeration type: the function-local static is per
  // instantiation, and each E has one Names table.
  static const json::Reader<E> reader = [&] {
    json::EnumSpec<E> spec(type_name);
    for (std::size_t i = 0; i < N; ++i) spec.unit(std::string(names.json[i]), static_cast<E>(i));
    return spec.build();
  }();
  return reader;
}

}  // namespace

// For each enumeration, defines json_name and display_name_of as array lookups by value and a
// zelk_json_reader overload chosen by the std::type_identity tag, naming the reader after the
// stringised type. Callers must pass one of the enumerators, since the value is used directly as
// an array index.
#define ZELK_PLAYBACK_NAMES(Type, table)                                                                       \
  std::string_view json_name(Type v) { return table.json[static_cast<std::size_t>(v)]; }                       \
  const json::Reader<Type>& zelk_json_reader(std::type_identity<Type>) { return enum_reader(table, #Type); } \
  std::string_view display_name_of(Type v) { return table.display[static_cast<std::size_t>(v)]; }

ZELK_PLAYBACK_NAMES(SeekingMode, seeking_mode)
ZELK_PLAYBACK_NAMES(DeliveryKind, delivery_kind)
ZELK_PLAYBACK_NAMES(SeekInputSource, seek_input_source)
ZELK_PLAYBACK_NAMES(SeekGesture, seek_gesture)
ZELK_PLAYBACK_NAMES(PreviewOutcome, preview_outcome)
ZELK_PLAYBACK_NAMES(PreviewCapability, preview_capability)
ZELK_PLAYBACK_NAMES(PreviewRoute, preview_route)
ZELK_PLAYBACK_NAMES(CommitTolerance, commit_tolerance)
ZELK_PLAYBACK_NAMES(SettlePath, settle_path)
ZELK_PLAYBACK_NAMES(PlaybackTimerId, timer_id)
ZELK_PLAYBACK_NAMES(UiPhase, ui_phase)
ZELK_PLAYBACK_NAMES(SeekIntent, seek_intent)
ZELK_PLAYBACK_NAMES(SessionEndReason, session_end_reason)
#undef ZELK_PLAYBACK_NAMES

std::string_view display_name(SeekingMode v) { return display_name_of(v); }
// These overloads, and the one just above, forward to the macro-generated display_name_of lookup.
std::string_view display_name(SeekInputSource v) { return display_name_of(v); }
std::string_view display_name(SeekGesture v) { return display_name_of(v); }
std::string_view display_name(PreviewOutcome v) { return display_name_of(v); }
std::string_view display_name(PreviewCapability v) { return display_name_of(v); }
std::string_view display_name(PreviewRoute v) { return display_name_of(v); }
std::string_view display_name(CommitTolerance v) { return display_name_of(v); }
std::string_view display_name(SettlePath v) { return display_name_of(v); }
std::string_view display_name(PlaybackTimerId v) { return display_name_of(v); }
std::string_view display_name(SeekIntent v) { return display_name_of(v); }
std::string_view display_name(SessionEndReason v) { return display_name_of(v); }

// Accepts 0 through 4 inclusive; 5 yields the error text "readyState out of range: 5". The
// parameter is 64-bit, so the u8 read for readyState widens without loss.
core::expected<std::uint8_t, std::string> ready_state_from_u8(std::uint64_t n) {
  if (n > 4) return core::unexpected("readyState out of range: " + std::to_string(n));
  return static_cast<std::uint8_t>(n);
}

// ----- readers -----

template <class Scale>
const json::Reader<Millis<Scale>>& zelk_json_reader(std::type_identity<Millis<Scale>>) {
  // Any unsigned 64-bit number is accepted and wrapped unchanged, so the mapping never fails; one
  // reader exists per Scale instantiation.
  static const auto reader = json::mapped<Millis<Scale>>(
      json::u64_reader(), [](std::uint64_t v) -> core::expected<Millis<Scale>, std::string> {
        return Millis<Scale>{v};
      });
  return reader;
}

const json::Reader<Timeline>& zelk_json_reader(std::type_identity<Timeline>) {
  // Keys match those j(const Timeline&) writes, and none of these fields is marked defaulted(),
  // unlike the optional members in later specs.
  static const auto reader = json::RecordSpec<Timeline>("Timeline")
                                 .field("contentStartMs", &Timeline::content_start_ms)
                                 .field("engineOffsetMs", &Timeline::engine_offset_ms)
                                 .field("durationMs", &Timeline::duration_ms)
                                 .build();
  return reader;
}

const json::Reader<EngineSnapshot>& zelk_json_reader(std::type_identity<EngineSnapshot>) {
  // defaulted() follows the field it marks, so isPresenting and readyState are the defaulted ones
  // here. readyState takes an explicit reader that reads a u8 and then passes it through
  // ready_state_from_u8, turning values above 4 into a read error.
  static const auto reader =
      json::RecordSpec<EngineSnapshot>("EngineSnapshot")
          .field("position", &EngineSnapshot::position)
          .field("buffered", &EngineSnapshot::buffered)
          .field("isPlaying", &EngineSnapshot::is_playing)
          .field("isBuffering", &EngineSnapshot::is_buffering)
          .field("isPresenting", &EngineSnapshot::is_presenting)
          .defaulted()
          .field("readyState", &EngineSnapshot::ready_state,
                 json::mapped<std::uint8_t>(json::u8_reader(), [](std::uint8_t n) { return ready_state_from_u8(n); }))
          .defaulted()
          .field("playbackRate", &EngineSnapshot::playback_rate)
          .build();
  return reader;
}

// Optional members are `defaulted()`, not `optional()`: absent or null they
// read as none in either form, and an array may end before them.
const json::Reader<EngineCapabilities>& zelk_json_reader(std::type_identity<EngineCapabilities>) {
  // Of the specs in this file, only this one calls deny_unknown_fields(). preview and
  // hlsCommitTolerance are not defaulted, and the writer always emits them.
  static const auto reader = json::RecordSpec<EngineCapabilities>("EngineCapabilities")
                                 .field("preview", &EngineCapabilities::preview)
                                 .field("hlsCommitTolerance", &EngineCapabilities::hls_commit_tolerance)
                                 .field("previewMinIntervalMs", &EngineCapabilities::preview_min_interval_ms)
                                 .defaulted()
                                 .field("reprimeMs", &EngineCapabilities::reprime_ms)
                                 .defaulted()
                                 .field("reloadMs", &EngineCapabilities::reload_ms)
                                 .defaulted()
                                 .field("failMs", &EngineCapabilities::fail_ms)
                                 .defaulted()
                                 .field("stepSettleMs", &EngineCapabilities::step_settle_ms)
                                 .defaulted()
                                 .deny_unknown_fields()
                                 .build();
  return reader;
}

const json::Reader<LoadFailure>& zelk_json_reader(std::type_identity<LoadFailure>) {
  // code is not marked defaulted; message and alreadyReported are. The writer omits message when
  // empty and alreadyReported when false, so its output relies on these defaulted reads to be read
  // back.
  static const auto reader = json::RecordSpec<LoadFailure>("LoadFailure")
                                 .field("code", &LoadFailure::code)
                                 .field("message", &LoadFailure::message)
                                 .defaulted()
                                 .field("alreadyReported", &LoadFailure::already_reported)
                                 .defaulted()
                                 .build();
  return reader;
}

// The lookups in keyframes.cpp binary-search times, so an index read here may be unsorted or hold
// duplicates until it passes through keyframe_index_new.
const json::Reader<KeyframeIndex>& zelk_json_reader(std::type_identity<KeyframeIndex>) {
  // Read as given: the core normalises an index when it takes it in.
  static const auto reader = json::RecordSpec<KeyframeIndex>("KeyframeIndex")
                                 .field("times", &KeyframeIndex::times)
                                 .field("complete", &KeyframeIndex::complete)
                                 .field("generation", &KeyframeIndex::generation)
                                 .build();
  return reader;
}

namespace {

// An event body: its texts say "struct variant Event::<name>".
template <class T>
json::RecordSpec<T> record(const char* name) {
  return json::RecordSpec<T>(std::string("variant Event::") + name);
}

// All event body readers are built once inside one lambda and combined into a TaggedSpec. Each tag
// text must equal the one EventWriter puts under "type", or a written event cannot be read back.
// Unit tags carry no body and yield fixed Event values.
const json::Reader<Event>& event_reader() {
  using namespace events;
  static const auto reader = [] {
    // epoch_seed and slow_source are snake_case keys, unlike the camelCase used elsewhere;
    // EventWriter writes the same spellings, so a rename must change both sides.
    auto load = record<Load>("Load")
                    .field("timeline", &Load::timeline)
                    .field("delivery", &Load::delivery)
                    .field("mode", &Load::mode)
                    .field("autoplay", &Load::autoplay)
                    .field("start", &Load::start)
                    .field("epoch_seed", &Load::epoch_seed)
                    .field("slow_source", &Load::slow_source)
                    .build();
    // Only success is not defaulted; the writer omits absent timings and a missing error, which
    // these defaulted reads accept.
    auto load_complete = record<EngineLoadComplete>("EngineLoadComplete")
                             .field("success", &EngineLoadComplete::success)
                             .field("loadMs", &EngineLoadComplete::load_ms)
                             .defaulted()
                             .field("prepareMs", &EngineLoadComplete::prepare_ms)
                             .defaulted()
                             .field("firstFrameMs", &EngineLoadComplete::first_frame_ms)
                             .defaulted()
                             .field("error", &EngineLoadComplete::error)
                             .defaulted()
                             .build();
    auto mode_changed = record<ModeChanged>("ModeChanged").field("mode", &ModeChanged::mode).build();
    auto set_rate = record<SetRateIntent>("SetRateIntent").field("rate", &SetRateIntent::rate).build();
    auto set_track = record<SetAudioTrackIntent>("SetAudioTrackIntent").field("index", &SetAudioTrackIntent::index).build();
    // at and deltaMs are defaulted, and the alias lets deltaMs also be read under the key
    // delta_ms; the writer emits only deltaMs.
    auto seek_input = record<SeekInput>("SeekInput")
                          .field("seq", &SeekInput::seq)
                          .field("source", &SeekInput::source)
                          .field("kind", &SeekInput::kind)
                          .field("at", &SeekInput::at)
                          .defaulted()
                          .field("deltaMs", &SeekInput::delta_ms)
                          .defaulted()
                          .alias("delta_ms")
                          .build();
    auto seek_to = record<SeekTo>("SeekTo").field("target", &SeekTo::target).build();
    auto timer = record<TimerFired>("TimerFired").field("id", &TimerFired::id).build();
    auto tick = record<EngineTick>("EngineTick").field("snapshot", &EngineTick::snapshot).build();
    auto settled = record<EngineSeekSettled>("EngineSeekSettled")
                       .field("seekId", &EngineSeekSettled::seek_id)
                       .field("epoch", &EngineSeekSettled::epoch)
                       .field("landed", &EngineSeekSettled::landed)
                       .field("mode", &EngineSeekSettled::mode)
                       .field("success", &EngineSeekSettled::success)
                       .build();
    auto frozen = record<EnginePlayheadFrozen>("EnginePlayheadFrozen").field("position", &EnginePlayheadFrozen::position).build();
    auto stalled = record<EngineStalled>("EngineStalled").field("position", &EngineStalled::position).build();
    auto error = record<EngineError>("EngineError").field("recoverable", &EngineError::recoverable).build();
    auto caps = record<EngineCapabilitiesReported>("EngineCapabilitiesReported")
                    .field("caps", &EngineCapabilitiesReported::caps)
                    .build();
    auto preview_settled = record<EnginePreviewSettled>("EnginePreviewSettled")
                               .field("previewId", &EnginePreviewSettled::preview_id)
                               .field("landed", &EnginePreviewSettled::landed)
                               .field("outcome", &EnginePreviewSettled::outcome)
                               .build();
    auto degraded = record<PreviewPathDegraded>("PreviewPathDegraded")
                        .field("epoch", &PreviewPathDegraded::epoch)
                        .field("reason", &PreviewPathDegraded::reason)
                        .field("fallback", &PreviewPathDegraded::fallback)
                        .build();
    auto acked = record<ServerSeekAcked>("ServerSeekAcked")
                     .field("epoch", &ServerSeekAcked::epoch)
                     .field("quantized", &ServerSeekAcked::quantized)
                     .field("splice", &ServerSeekAcked::splice)
                     .build();
    auto server_error = record<ServerError>("ServerError").field("epoch", &ServerError::epoch).build();
    auto keyframes = record<KeyframeMapUpdated>("KeyframeMapUpdated").field("index", &KeyframeMapUpdated::index).build();

    // Variant and unit entries share one list. Adding an Event alternative needs an entry here, a
    // body spec above if it carries data, and an overload in EventWriter.
    return json::TaggedSpec<Event>("Event")
        .variant("load", load)
        .variant("engineLoadComplete", load_complete)
        .variant("modeChanged", mode_changed)
        .unit("playIntent", Event{PlayIntent{}})
        .unit("pauseIntent", Event{PauseIntent{}})
        .variant("setRateIntent", set_rate)
        .variant("setAudioTrackIntent", set_track)
        .variant("seekInput", seek_input)
        .variant("seekTo", seek_to)
        .variant("timerFired", timer)
        .variant("engineTick", tick)
        .variant("engineSeekSettled", settled)
        .variant("enginePlayheadFrozen", frozen)
        .variant("engineStalled", stalled)
        .unit("engineEnded", Event{EngineEnded{}})
        .unit("adoptEngineClock", Event{AdoptEngineClock{}})
        .variant("engineError", error)
        .variant("engineCapabilitiesReported", caps)
        .variant("enginePreviewSettled", preview_settled)
        .variant("previewPathDegraded", degraded)
        .variant("serverSeekAcked", acked)
        .variant("serverError", server_error)
        .variant("keyframeMapUpdated", keyframes)
        .build();
  }();
  return reader;
}

}  // namespace

// Exposes the event reader through the std::type_identity overload, so other record specs can
// embed events as fields.
const json::Reader<Event>& zelk_json_reader(std::type_identity<Event>) { return event_reader(); }

// Parses one JSON text into an Event, or returns the reader's error text.
core::expected<Event, std::string> read_event(std::string_view text) { return json::read_text<Event>(text, event_reader()); }

// ----- writers -----

namespace {

// Times are written as bare numbers, the same form the Millis reader takes.
template <class Scale>
Json j(Millis<Scale> t) {
  return t.ms;
}
// Enumerations are written as their json_name text, the form enum_reader builds its entries from.
template <class E>
  requires std::is_enum_v<E>
Json j(E v) {
  return std::string(json_name(v));
}

Json j(const Timeline& t) {
  Json o = Json::object();
  o["contentStartMs"] = j(t.content_start_ms);
  o["engineOffsetMs"] = j(t.engine_offset_ms);
  o["durationMs"] = j(t.duration_ms);
  return o;
}

// buffered is written as an array of two-number [start, end] arrays, and playbackRate goes through
// write_f32 instead of being assigned as a float directly.
Json j(const EngineSnapshot& s) {
  Json o = Json::object();
  o["position"] = j(s.position);
  Json ranges = Json::array();
  for (const auto& [a, b] : s.buffered) ranges.push_back(Json::array({a.ms, b.ms}));
  o["buffered"] = std::move(ranges);
  o["isPlaying"] = s.is_playing;
  o["isBuffering"] = s.is_buffering;
  o["isPresenting"] = s.is_presenting;
  // readyState is written as its stored number; the reader checks it against 0 through 4.
  o["readyState"] = s.ready_state;
  o["playbackRate"] = json::write_f32(s.playback_rate);
  return o;
}

// An empty optional leaves the key out instead of writing null.
void put_opt(Json& o, const char* key, const std::optional<std::uint64_t>& v) {
  if (v) o[key] = *v;
}

// preview and hlsCommitTolerance are always written; the five timing members only when present.
Json j(const EngineCapabilities& c) {
  Json o = Json::object();
  o["preview"] = j(c.preview);
  o["hlsCommitTolerance"] = j(c.hls_commit_tolerance);
  put_opt(o, "previewMinIntervalMs", c.preview_min_interval_ms);
  put_opt(o, "reprimeMs", c.reprime_ms);
  put_opt(o, "reloadMs", c.reload_ms);
  put_opt(o, "failMs", c.fail_ms);
  put_opt(o, "stepSettleMs", c.step_settle_ms);
  return o;
}

Json j(const LoadFailure& f) {
  Json o = Json::object();
  o["code"] = f.code;
  if (f.message) o["message"] = *f.message;
  if (f.already_reported) o["alreadyReported"] = true;
  return o;
}

// Times are written in stored order; nothing is sorted or deduplicated on output.
Json j(const KeyframeIndex& k) {
  Json o = Json::object();
  Json times = Json::array();
  for (SourceMs t : k.times) times.push_back(t.ms);
  o["times"] = std::move(times);
  o["complete"] = k.complete;
  o["generation"] = k.generation;
  return o;
}

// Starts every event and effect object with its "type" key; ordered_json keeps insertion order, so
// the tag is always the first key written.
Json tagged(const char* type) {
  Json o = Json::object();
  o["type"] = type;
  return o;
}

// One overload per Event alternative; std::visit fails to compile if any alternative has no
// callable overload, so a new event needs one here. Keys mirror those event_reader reads.
struct EventWriter {
  Json operator()(const events::Load& e) const {
    Json o = tagged("load");
    o["timeline"] = j(e.timeline);
    o["delivery"] = j(e.delivery);
    o["mode"] = j(e.mode);
    o["autoplay"] = e.autoplay;
    o["start"] = j(e.start);
    o["epoch_seed"] = e.epoch_seed;
    o["slow_source"] = e.slow_source;
    return o;
  }
  // Optional timings and the error are written only when present.
  Json operator()(const events::EngineLoadComplete& e) const {
    Json o = tagged("engineLoadComplete");
    o["success"] = e.success;
    put_opt(o, "loadMs", e.load_ms);
    put_opt(o, "prepareMs", e.prepare_ms);
    put_opt(o, "firstFrameMs", e.first_frame_ms);
    if (e.error) o["error"] = j(*e.error);
    return o;
  }
  Json operator()(const events::ModeChanged& e) const {
    Json o = tagged("modeChanged");
    o["mode"] = j(e.mode);
    return o;
  }
  Json operator()(const events::PlayIntent&) const { return tagged("playIntent"); }
  Json operator()(const events::PauseIntent&) const { return tagged("pauseIntent"); }
  // rate goes through write_f32, as playbackRate does in snapshots.
  Json operator()(const events::SetRateIntent& e) const {
    Json o = tagged("setRateIntent");
    o["rate"] = json::write_f32(e.rate);
    return o;
  }
  Json operator()(const events::SetAudioTrackIntent& e) const {
    Json o = tagged("setAudioTrackIntent");
    o["index"] = e.index;
    return o;
  }
  // at and deltaMs are written only when present, and deltaMs only under its camelCase key.
  Json operator()(const events::SeekInput& e) const {
    Json o = tagged("seekInput");
    o["seq"] = e.seq;
    o["source"] = j(e.source);
    o["kind"] = j(e.kind);
    if (e.at) o["at"] = j(*e.at);
    if (e.delta_ms) o["deltaMs"] = *e.delta_ms;
    return o;
  }
  Json operator()(const events::SeekTo& e) const {
    Json o = tagged("seekTo");
    o["target"] = j(e.target);
    return o;
  }
  Json operator()(const events::TimerFired& e) const {
    Json o = tagged("timerFired");
    o["id"] = j(e.id);
    return o;
  }
  Json operator()(const events::EngineTick& e) const {
    Json o = tagged("engineTick");
    o["snapshot"] = j(e.snapshot);
    return o;
  }
  Json operator()(const events::EngineSeekSettled& e) const {
    Json o = tagged("engineSeekSettled");
    o["seekId"] = e.seek_id;
    o["epoch"] = e.epoch;
    o["landed"] = j(e.landed);
    o["mode"] = j(e.mode);
    o["success"] = e.success;
    return o;
  }
  Json operator()(const events::EnginePlayheadFrozen& e) const {
    Json o = tagged("enginePlayheadFrozen");
    o["position"] = j(e.position);
    return o;
  }
  Json operator()(const events::EngineStalled& e) const {
    Json o = tagged("engineStalled");
    o["position"] = j(e.position);
    return o;
  }
  // Bodyless events write only the tag, matching the unit entries in event_reader.
  Json operator()(const events::EngineEnded&) const { return tagged("engineEnded"); }
  Json operator()(const events::AdoptEngineClock&) const { return tagged("adoptEngineClock"); }
  Json operator()(const events::EngineError& e) const {
    Json o = tagged("engineError");
    o["recoverable"] = e.recoverable;
    return o;
  }
  Json operator()(const events::EngineCapabilitiesReported& e) const {
    Json o = tagged("engineCapabilitiesReported");
    o["caps"] = j(e.caps);
    return o;
  }
  Json operator()(const events::EnginePreviewSettled& e) const {
    Json o = tagged("enginePreviewSettled");
    o["previewId"] = e.preview_id;
    o["landed"] = j(e.landed);
    o["outcome"] = j(e.outcome);
    return o;
  }
  Json operator()(const events::PreviewPathDegraded& e) const {
    Json o = tagged("previewPathDegraded");
    o["epoch"] = e.epoch;
    o["reason"] = e.reason;
    o["fallback"] = j(e.fallback);
    return o;
  }
  Json operator()(const events::ServerSeekAcked& e) const {
    Json o = tagged("serverSeekAcked");
    o["epoch"] = e.epoch;
    o["quantized"] = j(e.quantized);
    o["splice"] = e.splice;
    return o;
  }
  Json operator()(const events::ServerError& e) const {
    Json o = tagged("serverError");
    o["epoch"] = e.epoch;
    return o;
  }
  Json operator()(const events::KeyframeMapUpdated& e) const {
    Json o = tagged("keyframeMapUpdated");
    o["index"] = j(e.index);
    return o;
  }
};

// Writes the UI fields into an existing object, so EmitUi places them beside its "type" key while
// to_json(UiState) writes them alone. Buffered ranges become {startMs, endMs} objects here, unlike
// the pair arrays of an engine snapshot.
void put_ui(Json& o, const UiState& s) {
  o["phase"] = j(s.phase);
  o["display"] = j(s.display);
  o["holdingFrame"] = s.holding_frame;
  o["isPlaying"] = s.is_playing;
  o["isBuffering"] = s.is_buffering;
  o["duration"] = j(s.duration);
  Json ranges = Json::array();
  for (const BufferedRange& r : s.buffered_ranges) {
    Json range = Json::object();
    range["startMs"] = j(r.start_ms);
    range["endMs"] = j(r.end_ms);
    ranges.push_back(std::move(range));
  }
  o["bufferedRanges"] = std::move(ranges);
}

// Same visit pattern as EventWriter, with one overload per Effect alternative; bodyless effects
// are written as the bare tag object.
struct EffectWriter {
  Json operator()(const effects::EnginePlay&) const { return tagged("enginePlay"); }
  Json operator()(const effects::EnginePause&) const { return tagged("enginePause"); }
  Json operator()(const effects::EngineSetRate& e) const {
    Json o = tagged("engineSetRate");
    o["rate"] = json::write_f32(e.rate);
    return o;
  }
  Json operator()(const effects::EngineSetAudioTrack& e) const {
    Json o = tagged("engineSetAudioTrack");
    o["index"] = e.index;
    return o;
  }
  Json operator()(const effects::EnginePreviewSeek& e) const {
    Json o = tagged("enginePreviewSeek");
    o["previewId"] = e.preview_id;
    o["epoch"] = e.epoch;
    o["target"] = j(e.target);
    o["via"] = j(e.via);
    return o;
  }
  Json operator()(const effects::EngineCommitSeek& e) const {
    Json o = tagged("engineCommitSeek");
    o["seekId"] = e.seek_id;
    o["epoch"] = e.epoch;
    o["target"] = j(e.target);
    o["tolerance"] = j(e.tolerance);
    o["resumeAfterCommit"] = e.resume_after_commit;
    return o;
  }
  Json operator()(const effects::HoldPreviewFrame&) const { return tagged("holdPreviewFrame"); }
  Json operator()(const effects::ReleasePreviewFrame&) const { return tagged("releasePreviewFrame"); }
  Json operator()(const effects::CancelPreview& e) const {
    Json o = tagged("cancelPreview");
    o["epoch"] = e.epoch;
    return o;
  }
  Json operator()(const effects::RecoverPrime& e) const {
    Json o = tagged("recoverPrime");
    o["epoch"] = e.epoch;
    o["t"] = j(e.t);
    return o;
  }
  Json operator()(const effects::EngineReload& e) const {
    Json o = tagged("engineReload");
    o["epoch"] = e.epoch;
    o["at"] = j(e.at);
    return o;
  }
  Json operator()(const effects::ServerNotifySeek& e) const {
    Json o = tagged("serverNotifySeek");
    o["epoch"] = e.epoch;
    o["intent"] = j(e.intent);
    o["t"] = j(e.t);
    o["mode"] = j(e.mode);
    return o;
  }
  Json operator()(const effects::FetchKeyframeMap&) const { return tagged("fetchKeyframeMap"); }
  Json operator()(const effects::ReportProgress& e) const {
    Json o = tagged("reportProgress");
    o["position"] = j(e.position);
    return o;
  }
  Json operator()(const effects::SetTimer& e) const {
    Json o = tagged("setTimer");
    o["id"] = j(e.id);
    o["afterMs"] = e.after_ms;
    return o;
  }
  Json operator()(const effects::CancelTimer& e) const {
    Json o = tagged("cancelTimer");
    o["id"] = j(e.id);
    return o;
  }
  // UI fields are flattened into the effect object rather than nested under a key.
  Json operator()(const effects::EmitUi& e) const {
    Json o = tagged("emitUi");
    put_ui(o, e.state);
    return o;
  }
  Json operator()(const effects::Trace& e) const {
    Json o = tagged("trace");
    o["at"] = e.entry.at;
    o["note"] = e.entry.note;
    return o;
  }
  Json operator()(const effects::SessionEnded& e) const {
    Json o = tagged("sessionEnded");
    o["reason"] = j(e.reason);
    return o;
  }
};

}  // namespace

// Events and effects dispatch through std::visit; the other public writers call the matching j
// overload.
Json to_json(const Event& event) { return std::visit(EventWriter{}, event); }
Json to_json(const EngineCapabilities& caps) { return j(caps); }
Json to_json(const EngineSnapshot& snapshot) { return j(snapshot); }
Json to_json(const LoadFailure& failure) { return j(failure); }
Json to_json(const KeyframeIndex& index) { return j(index); }
Json to_json(const Effect& effect) { return std::visit(EffectWriter{}, effect); }
// Builds an object with no "type" key, holding only the UI fields.
Json to_json(const UiState& state) {
  Json o = Json::object();
  put_ui(o, state);
  return o;
}

// Builds the array text by hand, appending each effect in compact form with commas between; an
// empty list gives "[]".
std::string effects_json(const std::vector<Effect>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    json::append_compact(out, to_json(list[i]));
  }
  out += ']';
  return out;
}

}  // namespace zelk::playback
