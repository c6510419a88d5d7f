#pragma once
// The playback host's journal and its trace dump.
//
// The host actor keeps a ring of short notes on what it did (session starts,
// native events that came in, core events it fed, effects it applied, changes
// of the interface phase) and, on request, joins them with the held session
// request, the interface state and the core's own trace into one pretty JSON
// text. Details are cut with `truncate_with_ellipsis` so an entry stays small.
//
// The journal's time base is also the origin of the millisecond clock the
// actor steps the core with: `elapsed_ms()` is that clock.
//
// Threading: a `HostJournal` belongs to the host actor and is used on its
// strand only; everything else here is pure and may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk/native_player/requests.hpp"
#include "zelk/playback/core.hpp"
#include "zelk/playback/records.hpp"

namespace zelk::native_player {

// The entry kinds.
namespace journal_kind {
inline constexpr std::string_view session = "session";
inline constexpr std::string_view native_in = "nativeIn";
inline constexpr std::string_view native_unparsed = "nativeUnparsed";
inline constexpr std::string_view core_event = "coreEvent";
inline constexpr std::string_view effect = "effect";
inline constexpr std::string_view effect_error = "effectError";
inline constexpr std::string_view ui_phase = "uiPhase";
}  // namespace journal_kind

inline constexpr std::size_t kJournalCapacity = 300;
// Cut lengths of details, in bytes.
inline constexpr std::size_t kJournalTextLimit = 200;
inline constexpr std::size_t kJournalUrlLimit = 120;

struct HostJournalEntry {
  std::uint64_t at_ms = 0;  // since the journal's time base
  std::string kind;
  std::string detail;
  friend bool operator==(const HostJournalEntry&, const HostJournalEntry&) = default;
};

class HostJournal {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The time base is the moment of construction on `clock` (the monotonic clock unless a
  // test gives its own).
  explicit HostJournal(Clock clock = &std::chrono::steady_clock::now);

  // Appends; at capacity the oldest entry goes first.
  void push(std::string_view kind, std::string detail);
  // Session start: `clear`, push the "session" entry, then `reset_time_base`, so that entry
  // still counts from the previous base.
  void clear();
  void reset_time_base();
  // Milliseconds since the time base (remainder dropped); the core's clock.
  [[nodiscard]] std::uint64_t elapsed_ms() const;

  // A "uiPhase" entry when the state's phase differs from the last one journaled.
  void push_ui_phase(const playback::UiState& state);
  // After a session start the next `push_ui_phase` always journals.
  void forget_ui_phase() { last_ui_phase_.reset(); }

  [[nodiscard]] const std::deque<HostJournalEntry>& entries() const { return entries_; }

 private:
  Clock clock_;
  std::chrono::steady_clock::time_point base_;
  std::deque<HostJournalEntry> entries_;  // oldest first, at most kJournalCapacity
  std::optional<playback::UiPhase> last_ui_phase_;
};

// The longest prefix of at most `max_bytes` that ends on a UTF-8 character boundary, then
// "…"; the text unchanged when it fits.
[[nodiscard]] std::string truncate_with_ellipsis(std::string_view text, std::size_t max_bytes);

// ----- details -----

// "start url={} delivery={} mode={} epochSeed={} startMs={} audioOnly={}", the URL cut to 120 bytes.
[[nodiscard]] std::string session_start_detail(std::string_view playback_url, playback::DeliveryKind delivery,
                                               playback::SeekingMode mode, std::uint64_t epoch_seed,
                                               std::uint64_t start_ms, bool audio_only);
// "iframePlaylistBase={}".
[[nodiscard]] std::string iframe_base_detail(std::string_view base);

// What one IngestNative message journals: a kind and its detail.
struct JournalNote {
  std::string_view kind;
  std::string detail;
};
[[nodiscard]] JournalNote native_ingest_note(std::string_view name, std::string_view payload);

// The "coreEvent" detail, or none for the events not journaled (the engine tick, the
// progress timer firing).
[[nodiscard]] std::optional<std::string> core_event_detail(const playback::Event& event);

// Whether an effect gets an "effect" entry before it runs (all but EmitUi and Trace).
[[nodiscard]] bool journals_effect(const playback::Effect& effect);
// The effect's label in journal entries: its debug text cut to 200 bytes, or
// "emitUi/trace" for EmitUi and Trace.
[[nodiscard]] std::string effect_label(const playback::Effect& effect);
// "{label} → unsupported (skipped)", "{label} → unsupported", "{label} → {error}".
[[nodiscard]] std::string effect_skipped_detail(std::string_view label);
[[nodiscard]] std::string effect_unsupported_detail(std::string_view label);
[[nodiscard]] std::string effect_failed_detail(std::string_view label, std::string_view error);
// An i-frame preview in a streamed session before the i-frame playlist is known.
[[nodiscard]] std::string preview_deferred_detail(std::uint64_t preview_id);

// ----- debug texts -----

// `Name { field: value, ... }`, times wrapped as UiMs(n), EngineMs(n), SourceMs(n),
// epochs as SeekEpoch(n), trace stamps as KernelInstant(n).
[[nodiscard]] std::string debug_text(const playback::Effect& effect);
[[nodiscard]] std::string debug_text(const playback::Event& event);
[[nodiscard]] std::string debug_text(const playback::UiState& state);
// Idle, Scrubbing, Committing, HoldingFrame, Recovering, Failed.
[[nodiscard]] std::string_view debug_name(playback::UiPhase phase);
// Streamed, Direct.
[[nodiscard]] std::string_view debug_name(playback::DeliveryKind delivery);

// ----- JSON -----

// {"atMs", "kind", "detail"}.
[[nodiscard]] nlohmann::ordered_json to_json(const HostJournalEntry& entry);
// The "plugin:native-player:playback-ui" payload, as a value and as compact text (same output).
[[nodiscard]] nlohmann::ordered_json ui_state_json(const playback::UiState& state);
[[nodiscard]] std::string ui_state_text(const playback::UiState& state);
// {"positionMs": n} of "plugin:native-player:playback-progress".
[[nodiscard]] nlohmann::ordered_json progress_payload(playback::UiMs position);
// {"reason": "engineEnded"} of "plugin:native-player:session-ended".
[[nodiscard]] nlohmann::ordered_json session_ended_payload(playback::SessionEndReason reason);

// The dump's "session" object of a held request, keys "playbackUrl" ... "iframePlaylistBase"
// (absent texts as null; audioOnly and slowSource are not part of it).
[[nodiscard]] nlohmann::ordered_json trace_session_json(const PlaybackSessionStartRequest& request);

// What the dump joins, taken from the actor's state. `session` is the held request's
// object ("playbackUrl" ... "iframePlaylistBase"), none without a held request;
// `core_trace` the text of `playback_core_trace_json`.
struct TraceDumpParts {
  playback::UiState ui_state;
  playback::SeekEpoch epoch = 0;
  playback::SeekingMode mode = playback::SeekingMode::fast;
  std::optional<nlohmann::ordered_json> session;
  const HostJournal& journal;
  std::string core_trace;
};
// Pretty JSON (two spaces, keys in order): "uiState", "epoch", "mode", "session" (or null),
// "hostJournal", "coreTrace" (the core's trace parsed, or null when it does not parse).
[[nodiscard]] std::string build_trace_dump(const TraceDumpParts& parts);
// The same, from the current core.
[[nodiscard]] std::string build_trace_dump(const playback::PlaybackCore& core, const HostJournal& journal,
                                           std::optional<nlohmann::ordered_json> session);

}  // namespace zelk::native_player
