#pragma once
// The queue's inputs (`QueueEvent`), outputs (`QueueEffect`) and change
// notices (`QueueDelta`), each a JSON object tagged by "type".
//
// Events come from the interface (`queue_dispatch`) as a parsed value and are
// read on the event road of records.hpp; the host builds "timerFired" and
// "playlistAdvanced" itself. Effects and deltas are written "type" first, then
// their fields in table order. An "emitDelta" effect is written as the bare
// delta (its tag is replaced by the delta's), so a consumer tells it apart by
// the delta tags, none of which is an effect name.
//
// Pure; any thread; built natively and with em++.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/playback_queue/records.hpp"

namespace zelk::playback_queue {

enum class CurrentEndReason : std::uint8_t { engine_ended, completed, dwell_elapsed, skipped };
enum class QueueEndReason : std::uint8_t { natural, user_skip };
enum class QueueTimerId : std::uint8_t { dwell };

// ----- events, in tag order -----

struct StartFrom {
  std::optional<QueueContext> context;  // "context" must be given; null is none
  std::vector<QueueEntry> entries;
  std::optional<std::string> start_entry_id;
  bool operator==(const StartFrom&) const = default;
};
struct ReplaceContext {
  std::optional<QueueContext> context;
  std::vector<QueueEntry> entries;
  bool operator==(const ReplaceContext&) const = default;
};
struct AppendEntries {
  std::vector<QueueEntry> entries;
  EntryOrigin origin = EntryOrigin::context;
  bool autoplay = false;
  bool operator==(const AppendEntries&) const = default;
};
struct WindowLoaded {
  std::uint64_t offset = 0;  // carried, not used
  std::vector<QueueEntry> entries;
  bool operator==(const WindowLoaded&) const = default;
};
struct PlayNext {
  bool operator==(const PlayNext&) const = default;
};
struct PlayPrevious {
  bool operator==(const PlayPrevious&) const = default;
};
struct JumpTo {
  std::string entry_id;
  bool operator==(const JumpTo&) const = default;
};
struct QueueNext {
  QueueEntry entry;
  bool operator==(const QueueNext&) const = default;
};
struct Remove {
  std::string entry_id;
  bool operator==(const Remove&) const = default;
};
struct Clear {
  bool operator==(const Clear&) const = default;
};
struct Move {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const Move&) const = default;
};
struct SetRepeat {
  Repeat repeat = Repeat::off;
  bool operator==(const SetRepeat&) const = default;
};
struct SetShuffle {
  bool shuffled = false;
  bool operator==(const SetShuffle&) const = default;
};
struct CurrentEnded {
  CurrentEndReason reason = CurrentEndReason::engine_ended;
  bool operator==(const CurrentEnded&) const = default;
};
struct CurrentApproachingEnd {
  bool operator==(const CurrentApproachingEnd&) const = default;
};
struct PlaylistAdvanced {
  std::string media_id;
  bool operator==(const PlaylistAdvanced&) const = default;
};
struct TimerFired {
  QueueTimerId id = QueueTimerId::dwell;
  bool operator==(const TimerFired&) const = default;
};
struct SnapshotRequested {
  bool operator==(const SnapshotRequested&) const = default;
};
struct DropForeignOrigin {
  std::string origin;  // any text: compared with each item's "source"
  bool operator==(const DropForeignOrigin&) const = default;
};

using QueueEvent = std::variant<StartFrom, ReplaceContext, AppendEntries, WindowLoaded, PlayNext, PlayPrevious,
                                JumpTo, QueueNext, Remove, Clear, Move, SetRepeat, SetShuffle, CurrentEnded,
                                CurrentApproachingEnd, PlaylistAdvanced, TimerFired, SnapshotRequested,
                                DropForeignOrigin>;

// ----- deltas -----

struct CursorMoved {
  std::string entry_id;
  std::uint64_t index = 0;
  std::uint64_t revision = 0;
  bool operator==(const CursorMoved&) const = default;
};
struct EntryAdded {
  std::uint64_t index = 0;
  QueueEntry entry;
  std::uint64_t revision = 0;
  bool operator==(const EntryAdded&) const = default;
};
struct EntryRemoved {
  std::string entry_id;
  std::uint64_t revision = 0;
  bool operator==(const EntryRemoved&) const = default;
};
struct EntryMoved {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t revision = 0;
  bool operator==(const EntryMoved&) const = default;
};
struct RepeatChanged {
  Repeat repeat = Repeat::off;
  std::uint64_t revision = 0;
  bool operator==(const RepeatChanged&) const = default;
};
struct OrderChanged {
  Order order;
  std::uint64_t revision = 0;
  bool operator==(const OrderChanged&) const = default;
};

using QueueDelta = std::variant<CursorMoved, EntryAdded, EntryRemoved, EntryMoved, RepeatChanged, OrderChanged>;

// ----- effects -----

struct LoadItem {
  QueueEntry entry;
  std::uint64_t start_ms = 0;
  bool autoplay = true;
  bool operator==(const LoadItem&) const = default;
};
struct PreloadNext {
  QueueEntry entry;
  std::uint64_t lead_ms = 8000;
  bool operator==(const PreloadNext&) const = default;
};
struct RequestWindow {
  QueueContext context;
  std::uint64_t offset = 0;
  std::uint64_t limit = 200;
  bool operator==(const RequestWindow&) const = default;
};
struct QueueNeedsMore {
  QueueContext context;
  std::uint64_t remaining = 0;  // entries left after the current one, user queue included
  bool operator==(const QueueNeedsMore&) const = default;
};
struct QueueEnded {
  QueueEntry last;
  QueueEndReason reason = QueueEndReason::natural;
  bool operator==(const QueueEnded&) const = default;
};
struct EmitDelta {
  QueueDelta delta;
  bool operator==(const EmitDelta&) const = default;
};
struct EmitSnapshot {
  QueueSnapshot snapshot;
  bool operator==(const EmitSnapshot&) const = default;
};
struct SetTimer {
  QueueTimerId id = QueueTimerId::dwell;
  std::uint64_t after_ms = 0;
  bool operator==(const SetTimer&) const = default;
};
struct CancelTimer {
  QueueTimerId id = QueueTimerId::dwell;
  bool operator==(const CancelTimer&) const = default;
};

using QueueEffect = std::variant<LoadItem, PreloadNext, RequestWindow, QueueNeedsMore, QueueEnded, EmitDelta,
                                 EmitSnapshot, SetTimer, CancelTimer>;

// ----- reading -----

// The `event` argument of `queue_dispatch`: an object tagged by "type"
// anywhere among its members, or an array whose first element is the tag.
// The failure is the message text alone.
[[nodiscard]] ReadResult<QueueEvent> read_queue_event(const core::json::Value& value);
[[nodiscard]] ReadResult<QueueEvent> read_queue_event(const nlohmann::ordered_json& value);

// An effect as written in a dispatch reply (an "emitDelta" read from its delta
// tag) and a delta as written in "plugin:playback-queue:delta".
[[nodiscard]] ReadResult<QueueEffect> read_queue_effect(const core::json::Value& value);
[[nodiscard]] ReadResult<QueueDelta> read_queue_delta(const core::json::Value& value);

// ----- writing -----

void to_json(nlohmann::ordered_json& out, const QueueEvent& value);
void to_json(nlohmann::ordered_json& out, const QueueDelta& value);
void to_json(nlohmann::ordered_json& out, const QueueEffect& value);
// One step's effects as the JSON array of a dispatch reply.
[[nodiscard]] nlohmann::ordered_json effects_to_json(const std::vector<QueueEffect>& effects);

}  // namespace zelk::playback_queue
