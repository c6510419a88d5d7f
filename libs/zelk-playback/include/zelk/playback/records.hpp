#pragma once
// The playback core's vocabulary: the events it is fed, the effects it answers
// with, the interface state it shows, the records carried inside them, and
// their JSON forms.
//
// Times are unsigned millisecond counts in one of three scales, each its own
// type so they cannot be mixed by accident: `UiMs` (what the seek bar shows,
// 0 to the duration), `SourceMs` (the media server's timeline, UiMs +
// contentStartMs) and `EngineMs` (the engine's clock, UiMs + engineOffsetMs).
// Arithmetic on them saturates at 0 and at the largest value; a conversion to
// UiMs is capped at the duration.
//
// JSON: objects tagged by "type", camelCase keys (except "epoch_seed" and
// "slow_source" of "load"), optional fields left out when absent. Readers are
// the strict readers of zelk-core: unknown keys skipped, a repeated key or a
// missing required one refused with the reader's texts.
//
// Pure values and pure functions; any thread. Built natively and with
// emscripten, so nothing here may use more than C++20 and the JSON kit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/core/expected.hpp"
#include "zelk/core/json/reader.hpp"

namespace zelk::playback {

// ----- time scales -----

[[nodiscard]] constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
[[nodiscard]] constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// |a - b|
[[nodiscard]] constexpr std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

template <class Scale>
struct Millis {
  std::uint64_t ms = 0;
  friend constexpr auto operator<=>(Millis, Millis) = default;
};
struct UiScale;
struct SourceScale;
struct EngineScale;
using UiMs = Millis<UiScale>;
using SourceMs = Millis<SourceScale>;
using EngineMs = Millis<EngineScale>;

using SeekEpoch = std::uint64_t;

struct Timeline {
  SourceMs content_start_ms;  // source position of UiMs 0
  EngineMs engine_offset_ms;  // engine position of UiMs 0
  UiMs duration_ms;           // every UiMs the core computes is capped at it
  friend bool operator==(const Timeline&, const Timeline&) = default;
};

[[nodiscard]] UiMs to_ui(EngineMs t, const Timeline& tl);
[[nodiscard]] UiMs to_ui(SourceMs t, const Timeline& tl);
[[nodiscard]] EngineMs to_engine(UiMs t, const Timeline& tl);
[[nodiscard]] SourceMs to_source(UiMs t, const Timeline& tl);

// ----- small enumerations (declaration order matters for nothing but reading) -----

enum class SeekingMode : std::uint8_t { fast, hybrid, accurate };
enum class DeliveryKind : std::uint8_t { streamed, direct };
enum class SeekInputSource : std::uint8_t { pointer, wheel, key, dpad, remote, programmatic };
enum class SeekGesture : std::uint8_t { press, move, release, step, cancel };
enum class PreviewOutcome : std::uint8_t { presented, timed_out, failed, deferred };
enum class PreviewCapability : std::uint8_t { iframe_concurrent, iframe_serial, main_only, none };
enum class PreviewRoute : std::uint8_t { iframe, main_tolerant, main_exact, none };
enum class CommitTolerance : std::uint8_t { exact, tolerant };
enum class SettlePath : std::uint8_t { iframe, main_exact, main_tolerant };
enum class PlaybackTimerId : std::uint8_t {
  scrub_preview_flush,
  scrub_server_notify,
  confirm_ladder,
  scrub_idle_timeout,
  step_settle,
  progress,
  preview_settle_deadline,
  resume_fallback,
};
enum class UiPhase : std::uint8_t { idle, scrubbing, committing, holding_frame, recovering, failed };
enum class SeekIntent : std::uint8_t { scrub, commit };
enum class SessionEndReason : std::uint8_t { engine_ended };

// The JSON text of each value ("timedOut", "main-tolerant", ...).
[[nodiscard]] std::string_view json_name(SeekingMode v);
[[nodiscard]] std::string_view json_name(DeliveryKind v);
[[nodiscard]] std::string_view json_name(SeekInputSource v);
[[nodiscard]] std::string_view json_name(SeekGesture v);
[[nodiscard]] std::string_view json_name(PreviewOutcome v);
[[nodiscard]] std::string_view json_name(PreviewCapability v);
[[nodiscard]] std::string_view json_name(PreviewRoute v);
[[nodiscard]] std::string_view json_name(CommitTolerance v);
[[nodiscard]] std::string_view json_name(SettlePath v);
[[nodiscard]] std::string_view json_name(PlaybackTimerId v);
[[nodiscard]] std::string_view json_name(UiPhase v);
[[nodiscard]] std::string_view json_name(SeekIntent v);
[[nodiscard]] std::string_view json_name(SessionEndReason v);
// The name trace notes use ("TimedOut", "MainTolerant", "NoPreview", ...).
[[nodiscard]] std::string_view display_name(SeekingMode v);
[[nodiscard]] std::string_view display_name(SeekInputSource v);
[[nodiscard]] std::string_view display_name(SeekGesture v);
[[nodiscard]] std::string_view display_name(PreviewOutcome v);
[[nodiscard]] std::string_view display_name(PreviewCapability v);
[[nodiscard]] std::string_view display_name(PreviewRoute v);
[[nodiscard]] std::string_view display_name(CommitTolerance v);
[[nodiscard]] std::string_view display_name(SettlePath v);
[[nodiscard]] std::string_view display_name(PlaybackTimerId v);
[[nodiscard]] std::string_view display_name(SeekIntent v);
[[nodiscard]] std::string_view display_name(SessionEndReason v);

// ----- records carried by events -----

using EngineRange = std::pair<EngineMs, EngineMs>;  // [start, end]

struct EngineSnapshot {
  EngineMs position;
  std::vector<EngineRange> buffered;
  bool is_playing = false;
  bool is_buffering = false;
  bool is_presenting = false;     // false when left out
  std::uint8_t ready_state = 0;   // 0..4, 0 when left out
  float playback_rate = 0;
  friend bool operator==(const EngineSnapshot&, const EngineSnapshot&) = default;
};

// 0..4, else "readyState out of range: {n}".
[[nodiscard]] core::expected<std::uint8_t, std::string> ready_state_from_u8(std::uint64_t n);

struct EngineCapabilities {
  PreviewCapability preview = PreviewCapability::none;
  CommitTolerance hls_commit_tolerance = CommitTolerance::exact;
  std::optional<std::uint64_t> preview_min_interval_ms;
  std::optional<std::uint64_t> reprime_ms;
  std::optional<std::uint64_t> reload_ms;
  std::optional<std::uint64_t> fail_ms;
  std::optional<std::uint64_t> step_settle_ms;
  friend bool operator==(const EngineCapabilities&, const EngineCapabilities&) = default;
};

inline constexpr std::string_view load_superseded_code = "LOAD_SUPERSEDED";

struct LoadFailure {
  std::string code;
  std::optional<std::string> message;
  bool already_reported = false;
  friend bool operator==(const LoadFailure&, const LoadFailure&) = default;
};

// Keyframe times of the item on the server's timeline (operations in
// keyframes.hpp). Strictly increasing once built by `keyframe_index_new` or
// taken in by the core; read from JSON it keeps the order it was given.
struct KeyframeIndex {
  std::vector<SourceMs> times;
  bool complete = false;
  std::uint64_t generation = 0;
  friend bool operator==(const KeyframeIndex&, const KeyframeIndex&) = default;
};

// ----- events -----

namespace events {
struct Load {
  Timeline timeline;
  DeliveryKind delivery = DeliveryKind::streamed;
  SeekingMode mode = SeekingMode::fast;
  bool autoplay = false;
  UiMs start;
  SeekEpoch epoch_seed = 0;
  bool slow_source = false;
  friend bool operator==(const Load&, const Load&) = default;
};
struct EngineLoadComplete {
  bool success = false;
  std::optional<std::uint64_t> load_ms;
  std::optional<std::uint64_t> prepare_ms;
  std::optional<std::uint64_t> first_frame_ms;
  std::optional<LoadFailure> error;
  friend bool operator==(const EngineLoadComplete&, const EngineLoadComplete&) = default;
};
struct ModeChanged {
  SeekingMode mode = SeekingMode::fast;
  friend bool operator==(const ModeChanged&, const ModeChanged&) = default;
};
struct PlayIntent {
  friend bool operator==(const PlayIntent&, const PlayIntent&) = default;
};
struct PauseIntent {
  friend bool operator==(const PauseIntent&, const PauseIntent&) = default;
};
struct SetRateIntent {
  float rate = 1;
  friend bool operator==(const SetRateIntent&, const SetRateIntent&) = default;
};
struct SetAudioTrackIntent {
  std::uint32_t index = 0;
  friend bool operator==(const SetAudioTrackIntent&, const SetAudioTrackIntent&) = default;
};
struct SeekInput {
  std::uint64_t seq = 0;
  SeekInputSource source = SeekInputSource::pointer;
  SeekGesture kind = SeekGesture::press;
  std::optional<UiMs> at;                // press, move, release
  std::optional<std::int64_t> delta_ms;  // step
  friend bool operator==(const SeekInput&, const SeekInput&) = default;
};
struct SeekTo {
  UiMs target;
  friend bool operator==(const SeekTo&, const SeekTo&) = default;
};
struct TimerFired {
  PlaybackTimerId id = PlaybackTimerId::progress;
  friend bool operator==(const TimerFired&, const TimerFired&) = default;
};
struct EngineTick {
  EngineSnapshot snapshot;
  friend bool operator==(const EngineTick&, const EngineTick&) = default;
};
struct EngineSeekSettled {
  std::uint64_t seek_id = 0;
  SeekEpoch epoch = 0;
  EngineMs landed;
  SettlePath mode = SettlePath::main_exact;
  bool success = false;
  friend bool operator==(const EngineSeekSettled&, const EngineSeekSettled&) = default;
};
struct EnginePlayheadFrozen {
  EngineMs position;
  friend bool operator==(const EnginePlayheadFrozen&, const EnginePlayheadFrozen&) = default;
};
struct EngineStalled {
  EngineMs position;
  friend bool operator==(const EngineStalled&, const EngineStalled&) = default;
};
struct EngineEnded {
  friend bool operator==(const EngineEnded&, const EngineEnded&) = default;
};
struct AdoptEngineClock {
  friend bool operator==(const AdoptEngineClock&, const AdoptEngineClock&) = default;
};
struct EngineError {
  bool recoverable = false;
  friend bool operator==(const EngineError&, const EngineError&) = default;
};
struct EngineCapabilitiesReported {
  EngineCapabilities caps;
  friend bool operator==(const EngineCapabilitiesReported&, const EngineCapabilitiesReported&) = default;
};
struct EnginePreviewSettled {
  std::uint64_t preview_id = 0;
  EngineMs landed;
  PreviewOutcome outcome = PreviewOutcome::presented;
  friend bool operator==(const EnginePreviewSettled&, const EnginePreviewSettled&) = default;
};
struct PreviewPathDegraded {
  SeekEpoch epoch = 0;
  std::string reason;
  PreviewRoute fallback = PreviewRoute::main_tolerant;
  friend bool operator==(const PreviewPathDegraded&, const PreviewPathDegraded&) = default;
};
struct ServerSeekAcked {
  SeekEpoch epoch = 0;
  SourceMs quantized;
  bool splice = false;
  friend bool operator==(const ServerSeekAcked&, const ServerSeekAcked&) = default;
};
struct ServerError {
  SeekEpoch epoch = 0;
  friend bool operator==(const ServerError&, const ServerError&) = default;
};
struct KeyframeMapUpdated {
  KeyframeIndex index;
  friend bool operator==(const KeyframeMapUpdated&, const KeyframeMapUpdated&) = default;
};
}  // namespace events

using Event = std::variant<events::Load, events::EngineLoadComplete, events::ModeChanged, events::PlayIntent,
                           events::PauseIntent, events::SetRateIntent, events::SetAudioTrackIntent,
                           events::SeekInput, events::SeekTo, events::TimerFired, events::EngineTick,
                           events::EngineSeekSettled, events::EnginePlayheadFrozen, events::EngineStalled,
                           events::EngineEnded, events::AdoptEngineClock, events::EngineError,
                           events::EngineCapabilitiesReported, events::EnginePreviewSettled,
                           events::PreviewPathDegraded, events::ServerSeekAcked, events::ServerError,
                           events::KeyframeMapUpdated>;

// ----- the interface state -----

struct BufferedRange {
  UiMs start_ms;
  UiMs end_ms;
  friend bool operator==(const BufferedRange&, const BufferedRange&) = default;
};

struct UiState {
  UiPhase phase = UiPhase::idle;
  UiMs display;
  bool holding_frame = false;
  bool is_playing = false;
  bool is_buffering = false;
  UiMs duration;
  std::vector<BufferedRange> buffered_ranges;
  friend bool operator==(const UiState&, const UiState&) = default;
};

struct TraceEntry {
  std::uint64_t at = 0;  // the step's time
  std::string note;
  friend bool operator==(const TraceEntry&, const TraceEntry&) = default;
};

// ----- effects -----

namespace effects {
struct EnginePlay {
  friend bool operator==(const EnginePlay&, const EnginePlay&) = default;
};
struct EnginePause {
  friend bool operator==(const EnginePause&, const EnginePause&) = default;
};
struct EngineSetRate {
  float rate = 1;  // already clamped to 0.25..4.0
  friend bool operator==(const EngineSetRate&, const EngineSetRate&) = default;
};
struct EngineSetAudioTrack {
  std::uint32_t index = 0;
  friend bool operator==(const EngineSetAudioTrack&, const EngineSetAudioTrack&) = default;
};
struct EnginePreviewSeek {
  std::uint64_t preview_id = 0;
  SeekEpoch epoch = 0;
  EngineMs target;
  PreviewRoute via = PreviewRoute::iframe;
  friend bool operator==(const EnginePreviewSeek&, const EnginePreviewSeek&) = default;
};
struct EngineCommitSeek {
  std::uint64_t seek_id = 0;
  SeekEpoch epoch = 0;
  EngineMs target;
  CommitTolerance tolerance = CommitTolerance::exact;
  bool resume_after_commit = false;
  friend bool operator==(const EngineCommitSeek&, const EngineCommitSeek&) = default;
};
struct HoldPreviewFrame {
  friend bool operator==(const HoldPreviewFrame&, const HoldPreviewFrame&) = default;
};
struct ReleasePreviewFrame {
  friend bool operator==(const ReleasePreviewFrame&, const ReleasePreviewFrame&) = default;
};
struct CancelPreview {
  SeekEpoch epoch = 0;
  friend bool operator==(const CancelPreview&, const CancelPreview&) = default;
};
struct RecoverPrime {
  SeekEpoch epoch = 0;
  SourceMs t;
  friend bool operator==(const RecoverPrime&, const RecoverPrime&) = default;
};
struct EngineReload {
  SeekEpoch epoch = 0;
  EngineMs at;
  friend bool operator==(const EngineReload&, const EngineReload&) = default;
};
struct ServerNotifySeek {
  SeekEpoch epoch = 0;
  SeekIntent intent = SeekIntent::scrub;
  SourceMs t;
  SeekingMode mode = SeekingMode::fast;
  friend bool operator==(const ServerNotifySeek&, const ServerNotifySeek&) = default;
};
struct FetchKeyframeMap {
  friend bool operator==(const FetchKeyframeMap&, const FetchKeyframeMap&) = default;
};
struct ReportProgress {
  UiMs position;
  friend bool operator==(const ReportProgress&, const ReportProgress&) = default;
};
struct SetTimer {
  PlaybackTimerId id = PlaybackTimerId::progress;
  std::uint64_t after_ms = 0;
  friend bool operator==(const SetTimer&, const SetTimer&) = default;
};
struct CancelTimer {
  PlaybackTimerId id = PlaybackTimerId::progress;
  friend bool operator==(const CancelTimer&, const CancelTimer&) = default;
};
struct EmitUi {
  UiState state;
  friend bool operator==(const EmitUi&, const EmitUi&) = default;
};
struct Trace {
  TraceEntry entry;
  friend bool operator==(const Trace&, const Trace&) = default;
};
struct SessionEnded {
  SessionEndReason reason = SessionEndReason::engine_ended;
  friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};
}  // namespace effects

using Effect = std::variant<effects::EnginePlay, effects::EnginePause, effects::EngineSetRate,
                            effects::EngineSetAudioTrack, effects::EnginePreviewSeek, effects::EngineCommitSeek,
                            effects::HoldPreviewFrame, effects::ReleasePreviewFrame, effects::CancelPreview,
                            effects::RecoverPrime, effects::EngineReload, effects::ServerNotifySeek,
                            effects::FetchKeyframeMap, effects::ReportProgress, effects::SetTimer,
                            effects::CancelTimer, effects::EmitUi, effects::Trace, effects::SessionEnded>;

// ----- tuning -----

// Given at creation, never changed; no JSON form. Defaults are the native host's.
struct PlaybackTuning {
  std::uint64_t preview_spacing_ms = 48;
  std::uint64_t scrub_notify_interval_ms = 200;
  std::uint64_t commit_lag_ms = 800;
  std::uint64_t reprime_after_ms = 2500;
  std::uint64_t reload_after_ms = 6000;
  std::uint64_t fail_after_ms = 12000;
  std::uint64_t progress_interval_ms = 15000;
  std::uint64_t scrub_idle_ms = 2000;
  std::uint64_t step_settle_delay_ms = 250;
  std::uint32_t confirm_ticks = 2;
};

// ----- JSON -----

// Readers, found by the kit's `reader_of<T>()` (Event, an alias of a std::variant,
// is not found by argument-dependent lookup: name its reader explicitly).
const core::json::Reader<Event>& zelk_json_reader(std::type_identity<Event>);
const core::json::Reader<KeyframeIndex>& zelk_json_reader(std::type_identity<KeyframeIndex>);
const core::json::Reader<EngineSnapshot>& zelk_json_reader(std::type_identity<EngineSnapshot>);
const core::json::Reader<EngineCapabilities>& zelk_json_reader(std::type_identity<EngineCapabilities>);
const core::json::Reader<LoadFailure>& zelk_json_reader(std::type_identity<LoadFailure>);
const core::json::Reader<Timeline>& zelk_json_reader(std::type_identity<Timeline>);
// The enumerations by their JSON texts, as a name or {"name": null}.
const core::json::Reader<SeekingMode>& zelk_json_reader(std::type_identity<SeekingMode>);
const core::json::Reader<DeliveryKind>& zelk_json_reader(std::type_identity<DeliveryKind>);
const core::json::Reader<PreviewCapability>& zelk_json_reader(std::type_identity<PreviewCapability>);
const core::json::Reader<CommitTolerance>& zelk_json_reader(std::type_identity<CommitTolerance>);
const core::json::Reader<PlaybackTimerId>& zelk_json_reader(std::type_identity<PlaybackTimerId>);

// One event from JSON text (errors carry " at line L column C").
[[nodiscard]] core::expected<Event, std::string> read_event(std::string_view text);

// Written forms: "type" first, fields in declaration order, absent optionals left out.
[[nodiscard]] nlohmann::ordered_json to_json(const Event& event);
// The records' canonical forms: every key of a snapshot (a non-finite rate as
// null), the capabilities' five times and a failure's message only when
// present, "alreadyReported" only when true.
[[nodiscard]] nlohmann::ordered_json to_json(const EngineCapabilities& caps);
[[nodiscard]] nlohmann::ordered_json to_json(const EngineSnapshot& snapshot);
[[nodiscard]] nlohmann::ordered_json to_json(const LoadFailure& failure);
[[nodiscard]] nlohmann::ordered_json to_json(const KeyframeIndex& index);
[[nodiscard]] nlohmann::ordered_json to_json(const Effect& effect);
[[nodiscard]] nlohmann::ordered_json to_json(const UiState& state);
// A compact JSON array of effects.
[[nodiscard]] std::string effects_json(const std::vector<Effect>& effects);

}  // namespace zelk::playback
