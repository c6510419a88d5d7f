/*
 * Converts the playback queue's events, deltas and effects between their in-memory variants and
 * JSON objects tagged by a "type" member. Each reader is a tagged spec built once into a
 * function-local static, with one payload record per variant whose error texts name "variant
 * Owner::Variant". The public read_* functions run those readers in the value dialect, over either
 * the kit's parsed tree or an nlohmann ordered_json. The to_json writers visit the variant, write
 * the tag first and then the members, under the names the readers expect. Effects carry deltas and
 * snapshots flattened into the effect object, so the effect reader accepts the delta tags and
 * snapshot members directly.
 */
#include "zelk/playback_queue/events.hpp"

#include <array>

#include "readers.hpp"

namespace zelk::playback_queue {

// Maps the wire names to CurrentEndReason values; end_reason_names below must spell the same names
// so that a written reason reads back.
const json::Reader<CurrentEndReason>& zelk_json_reader(std::type_identity<CurrentEndReason>) {
  static const auto r = json::EnumSpec<CurrentEndReason>("CurrentEndReason")
                            .unit("engineEnded", CurrentEndReason::engine_ended)
                            .unit("completed", CurrentEndReason::completed)
                            .unit("dwellElapsed", CurrentEndReason::dwell_elapsed)
                            .unit("skipped", CurrentEndReason::skipped)
                            .build();
  return r;
}

// Accepts only "natural" and "userSkip", the two texts queue_end_name writes.
const json::Reader<QueueEndReason>& zelk_json_reader(std::type_identity<QueueEndReason>) {
  static const auto r = json::EnumSpec<QueueEndReason>("QueueEndReason")
                            .unit("natural", QueueEndReason::natural)
                            .unit("userSkip", QueueEndReason::user_skip)
                            .build();
  return r;
}

// A single timer id exists on the wire, matching timer_name, which writes "dwell" for every value.
const json::Reader<QueueTimerId>& zelk_json_reader(std::type_identity<QueueTimerId>) {
  static const auto r = json::EnumSpec<QueueTimerId>("QueueTimerId").unit("dwell", QueueTimerId::dwell).build();
  return r;
}

namespace {

// end_reason_name indexes this array by the enum's integer value, so its order must follow
// CurrentEndReason's enumerator values, and that function needs a value in 0..3.
constexpr std::array<std::string_view, 4> end_reason_names{"engineEnded", "completed", "dwellElapsed", "skipped"};

std::string_view end_reason_name(CurrentEndReason r) { return end_reason_names[static_cast<std::size_t>(r)]; }
// Any value other than natural is written as "userSkip".
std::string_view queue_end_name(QueueEndReason r) { return r == QueueEndReason::natural ? "natural" : "userSkip"; }
// The id is not looked at; "dwell" is the only name.
std::string_view timer_name(QueueTimerId) { return "dwell"; }

// The texts of a payload's array form name the variant, as in
// "struct variant QueueEvent::JumpTo with 1 element".
template <class P>
json::RecordSpec<P> payload(std::string_view owner, std::string_view variant) {
  // The owner is a parameter so that one payload type can be named under different parents, e.g.
  // CursorMoved as both "variant QueueDelta::CursorMoved" and "variant QueueEffect::CursorMoved".
  return json::RecordSpec<P>("variant " + std::string(owner) + "::" + std::string(variant));
}

// Built on the first call and reused. The tags are the same strings the QueueEvent writer below
// puts in "type", so each event it writes reads back. Unit variants such as playNext carry no
// members and yield the given empty payload value. startEntryId is the only field here marked
// optional.
const json::Reader<QueueEvent>& event_reader() {
  static const auto r =
      json::TaggedSpec<QueueEvent>("QueueEvent")
          .variant("startFrom", payload<StartFrom>("QueueEvent", "StartFrom")
                                    .field("context", &StartFrom::context)
                                    .field("entries", &StartFrom::entries)
                                    .field("startEntryId", &StartFrom::start_entry_id).optional()
                                    .build())
          .variant("replaceContext", payload<ReplaceContext>("QueueEvent", "ReplaceContext")
                                         .field("context", &ReplaceContext::context)
                                         .field("entries", &ReplaceContext::entries)
                                         .build())
          .variant("appendEntries", payload<AppendEntries>("QueueEvent", "AppendEntries")
                                        .field("entries", &AppendEntries::entries)
                                        .field("origin", &AppendEntries::origin)
                                        .field("autoplay", &AppendEntries::autoplay)
                                        .build())
          .variant("windowLoaded", payload<WindowLoaded>("QueueEvent", "WindowLoaded")
                                       .field("offset", &WindowLoaded::offset)
                                       .field("entries", &WindowLoaded::entries)
                                       .build())
          .unit("playNext", PlayNext{})
          .unit("playPrevious", PlayPrevious{})
          .variant("jumpTo", payload<JumpTo>("QueueEvent", "JumpTo").field("entryId", &JumpTo::entry_id).build())
          .variant("queueNext",
                   payload<QueueNext>("QueueEvent", "QueueNext").field("entry", &QueueNext::entry).build())
          .variant("remove", payload<Remove>("QueueEvent", "Remove").field("entryId", &Remove::entry_id).build())
          .unit("clear", Clear{})
          .variant("move", payload<Move>("QueueEvent", "Move")
                               .field("from", &Move::from, index_reader())
                               .field("to", &Move::to, index_reader())
                               .build())
          .variant("setRepeat",
                   payload<SetRepeat>("QueueEvent", "SetRepeat").field("repeat", &SetRepeat::repeat).build())
          .variant("setShuffle",
                   payload<SetShuffle>("QueueEvent", "SetShuffle").field("shuffled", &SetShuffle::shuffled).build())
          .variant("currentEnded",
                   payload<CurrentEnded>("QueueEvent", "CurrentEnded").field("reason", &CurrentEnded::reason).build())
          .unit("currentApproachingEnd", CurrentApproachingEnd{})
          .variant("playlistAdvanced", payload<PlaylistAdvanced>("QueueEvent", "PlaylistAdvanced")
                                           .field("mediaId", &PlaylistAdvanced::media_id)
                                           .build())
          .variant("timerFired",
                   payload<TimerFired>("QueueEvent", "TimerFired").field("id", &TimerFired::id).build())
          .unit("snapshotRequested", SnapshotRequested{})
          .variant("dropForeignOrigin", payload<DropForeignOrigin>("QueueEvent", "DropForeignOrigin")
                                            .field("origin", &DropForeignOrigin::origin)
                                            .build())
          .build();
  return r;
}

// Builds the converter the effect reader uses for delta tags: a decoded delta payload is wrapped
// as QueueEffect(EmitDelta{QueueDelta(...)}), so an effect object whose "type" is, say,
// "entryAdded" reads back as an EmitDelta.
template <class D>
auto as_effect() {
  return [](D&& d) { return QueueEffect(EmitDelta{QueueDelta(std::move(d))}); };
}

// Returned by value and built on each call; each owner's copy is built once, inside the static
// initializers of delta_reader and effect_reader. The index goes through index_reader so that its
// error texts name usize.
json::Reader<CursorMoved> cursor_moved_reader(std::string_view owner) {
  return payload<CursorMoved>(owner, "CursorMoved")
      .field("entryId", &CursorMoved::entry_id)
      .field("index", &CursorMoved::index, index_reader())
      .field("revision", &CursorMoved::revision)
      .build();
}
// As with CursorMoved, the owner changes only the record's name in error texts.
json::Reader<EntryAdded> entry_added_reader(std::string_view owner) {
  return payload<EntryAdded>(owner, "EntryAdded")
      .field("index", &EntryAdded::index, index_reader())
      .field("entry", &EntryAdded::entry)
      .field("revision", &EntryAdded::revision)
      .build();
}
json::Reader<EntryRemoved> entry_removed_reader(std::string_view owner) {
  return payload<EntryRemoved>(owner, "EntryRemoved")
      .field("entryId", &EntryRemoved::entry_id)
      .field("revision", &EntryRemoved::revision)
      .build();
}
json::Reader<EntryMoved> entry_moved_reader(std::string_view owner) {
  return payload<EntryMoved>(owner, "EntryMoved")
      .field("from", &EntryMoved::from, index_reader())
      .field("to", &EntryMoved::to, index_reader())
      .field("revision", &EntryMoved::revision)
      .build();
}
json::Reader<RepeatChanged> repeat_changed_reader(std::string_view owner) {
  return payload<RepeatChanged>(owner, "RepeatChanged")
      .field("repeat", &RepeatChanged::repeat)
      .field("revision", &RepeatChanged::revision)
      .build();
}
json::Reader<OrderChanged> order_changed_reader(std::string_view owner) {
  return payload<OrderChanged>(owner, "OrderChanged")
      .field("order", &OrderChanged::order)
      .field("revision", &OrderChanged::revision)
      .build();
}

// Reads a bare delta object. Its tags and member names match the QueueDelta writer, and the same
// payload readers serve effect_reader under the QueueEffect owner.
const json::Reader<QueueDelta>& delta_reader() {
  static const auto r = json::TaggedSpec<QueueDelta>("QueueDelta")
                            .variant("cursorMoved", cursor_moved_reader("QueueDelta"))
                            .variant("entryAdded", entry_added_reader("QueueDelta"))
                            .variant("entryRemoved", entry_removed_reader("QueueDelta"))
                            .variant("entryMoved", entry_moved_reader("QueueDelta"))
                            .variant("repeatChanged", repeat_changed_reader("QueueDelta"))
                            .variant("orderChanged", order_changed_reader("QueueDelta"))
                            .build();
  return r;
}

// The first five tags and the timer tags are effect payloads proper. The six delta tags and
// emitSnapshot read what the EmitDelta and EmitSnapshot writers produce, since both flatten their
// inner value beside the effect's "type". There is no "emitDelta" tag because no written effect
// keeps that value (see the EmitDelta writer).
const json::Reader<QueueEffect>& effect_reader() {
  static const auto r =
      json::TaggedSpec<QueueEffect>("QueueEffect")
          .variant("loadItem", payload<LoadItem>("QueueEffect", "LoadItem")
                                   .field("entry", &LoadItem::entry)
                                   .field("startMs", &LoadItem::start_ms)
                                   .field("autoplay", &LoadItem::autoplay)
                                   .build())
          .variant("preloadNext", payload<PreloadNext>("QueueEffect", "PreloadNext")
                                      .field("entry", &PreloadNext::entry)
                                      .field("leadMs", &PreloadNext::lead_ms)
                                      .build())
          .variant("requestWindow", payload<RequestWindow>("QueueEffect", "RequestWindow")
                                        .field("context", &RequestWindow::context)
                                        .field("offset", &RequestWindow::offset, index_reader())
                                        .field("limit", &RequestWindow::limit)
                                        .build())
          .variant("queueNeedsMore", payload<QueueNeedsMore>("QueueEffect", "QueueNeedsMore")
                                         .field("context", &QueueNeedsMore::context)
                                         .field("remaining", &QueueNeedsMore::remaining)
                                         .build())
          .variant("queueEnded", payload<QueueEnded>("QueueEffect", "QueueEnded")
                                     .field("last", &QueueEnded::last)
                                     .field("reason", &QueueEnded::reason)
                                     .build())
          .variant("cursorMoved", cursor_moved_reader("QueueEffect"), as_effect<CursorMoved>())
          .variant("entryAdded", entry_added_reader("QueueEffect"), as_effect<EntryAdded>())
          .variant("entryRemoved", entry_removed_reader("QueueEffect"), as_effect<EntryRemoved>())
          .variant("entryMoved", entry_moved_reader("QueueEffect"), as_effect<EntryMoved>())
          .variant("repeatChanged", repeat_changed_reader("QueueEffect"), as_effect<RepeatChanged>())
          .variant("orderChanged", order_changed_reader("QueueEffect"), as_effect<OrderChanged>())
          .variant("emitSnapshot", json::reader_of<QueueSnapshot>(),
                   [](QueueSnapshot&& s) { return QueueEffect(EmitSnapshot{std::move(s)}); })
          .variant("setTimer", payload<SetTimer>("QueueEffect", "SetTimer")
                                   .field("id", &SetTimer::id)
                                   .field("afterMs", &SetTimer::after_ms)
                                   .build())
          .variant("cancelTimer",
                   payload<CancelTimer>("QueueEffect", "CancelTimer").field("id", &CancelTimer::id).build())
          .build();
  return r;
}

// Combines several lambdas into one visitor for std::visit; the deduction guide below lets
// Overloaded{...} be written without template arguments.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Each entry goes through its own to_json, giving an array of entry objects; an empty vector gives
// [].
nlohmann::ordered_json entries_json(const std::vector<QueueEntry>& entries) {
  auto out = nlohmann::ordered_json::array();
  for (const QueueEntry& e : entries) out.push_back(e);
  return out;
}

}  // namespace

// Both overloads read events in the value dialect: this one walks the kit's parsed tree, the next
// an nlohmann ordered_json already in memory.
ReadResult<QueueEvent> read_queue_event(const core::json::Value& value) {
  return json::read_tree<QueueEvent>(value, event_reader(), json::Dialect::value);
}

ReadResult<QueueEvent> read_queue_event(const nlohmann::ordered_json& value) {
  return json::read_value<QueueEvent>(value, event_reader(), json::Dialect::value);
}

// Effects and deltas are read here only from the kit's tree.
ReadResult<QueueEffect> read_queue_effect(const core::json::Value& value) {
  return json::read_tree<QueueEffect>(value, effect_reader(), json::Dialect::value);
}

ReadResult<QueueDelta> read_queue_delta(const core::json::Value& value) {
  return json::read_tree<QueueDelta>(value, delta_reader(), json::Dialect::value);
}

// Writes an object whose first member is "type". Optional members are written as null rather than
// left out, and enums as their wire names, so the output matches event_reader.
void to_json(nlohmann::ordered_json& out, const QueueEvent& value) {
  out = nlohmann::ordered_json::object();
  std::visit(Overloaded{
                 [&](const StartFrom& e) {
                   out["type"] = "startFrom";
                   // An absent context or startEntryId becomes null.
                   out["context"] = or_null(e.context);
                   out["entries"] = entries_json(e.entries);
                   out["startEntryId"] = or_null(e.start_entry_id);
                 },
                 [&](const ReplaceContext& e) {
                   out["type"] = "replaceContext";
                   out["context"] = or_null(e.context);
                   out["entries"] = entries_json(e.entries);
                 },
                 [&](const AppendEntries& e) {
                   out["type"] = "appendEntries";
                   out["entries"] = entries_json(e.entries);
                   // origin_name writes the camelCase name that the EntryOrigin reader accepts.
                   out["origin"] = origin_name(e.origin);
                   out["autoplay"] = e.autoplay;
                 },
                 [&](const WindowLoaded& e) {
                   out["type"] = "windowLoaded";
                   out["offset"] = e.offset;
                   out["entries"] = entries_json(e.entries);
                 },
                 [&](const PlayNext&) { out["type"] = "playNext"; },
                 [&](const PlayPrevious&) { out["type"] = "playPrevious"; },
                 [&](const JumpTo& e) {
                   out["type"] = "jumpTo";
                   out["entryId"] = e.entry_id;
                 },
                 [&](const QueueNext& e) {
                   out["type"] = "queueNext";
                   out["entry"] = e.entry;
                 },
                 [&](const Remove& e) {
                   out["type"] = "remove";
                   out["entryId"] = e.entry_id;
                 },
                 [&](const Clear&) { out["type"] = "clear"; },
                 [&](const Move& e) {
                   // Indexes are written as plain numbers, which index_reader reads back.
                   out["type"] = "move";
                   out["from"] = e.from;
                   out["to"] = e.to;
                 },
                 [&](const SetRepeat& e) {
                   out["type"] = "setRepeat";
                   out["repeat"] = repeat_name(e.repeat);
                 },
                 [&](const SetShuffle& e) {
                   out["type"] = "setShuffle";
                   out["shuffled"] = e.shuffled;
                 },
                 [&](const CurrentEnded& e) {
                   out["type"] = "currentEnded";
                   out["reason"] = end_reason_name(e.reason);
                 },
                 [&](const CurrentApproachingEnd&) { out["type"] = "currentApproachingEnd"; },
                 [&](const PlaylistAdvanced& e) {
                   out["type"] = "playlistAdvanced";
                   out["mediaId"] = e.media_id;
                 },
                 [&](const TimerFired& e) {
                   out["type"] = "timerFired";
                   out["id"] = timer_name(e.id);
                 },
                 [&](const SnapshotRequested&) { out["type"] = "snapshotRequested"; },
                 [&](const DropForeignOrigin& e) {
                   out["type"] = "dropForeignOrigin";
                   out["origin"] = e.origin;
                 },
             },
             value);
}

// Every branch sets "type", and the EmitDelta effect writer relies on this to overwrite its own
// tag.
void to_json(nlohmann::ordered_json& out, const QueueDelta& value) {
  out = nlohmann::ordered_json::object();
  std::visit(Overloaded{
                 [&](const CursorMoved& d) {
                   out["type"] = "cursorMoved";
                   out["entryId"] = d.entry_id;
                   out["index"] = d.index;
                   out["revision"] = d.revision;
                 },
                 [&](const EntryAdded& d) {
                   out["type"] = "entryAdded";
                   out["index"] = d.index;
                   out["entry"] = d.entry;
                   out["revision"] = d.revision;
                 },
                 [&](const EntryRemoved& d) {
                   out["type"] = "entryRemoved";
                   out["entryId"] = d.entry_id;
                   out["revision"] = d.revision;
                 },
                 [&](const EntryMoved& d) {
                   out["type"] = "entryMoved";
                   out["from"] = d.from;
                   out["to"] = d.to;
                   out["revision"] = d.revision;
                 },
                 [&](const RepeatChanged& d) {
                   out["type"] = "repeatChanged";
                   out["repeat"] = repeat_name(d.repeat);
                   out["revision"] = d.revision;
                 },
                 [&](const OrderChanged& d) {
                   out["type"] = "orderChanged";
                   out["order"] = d.order;
                   out["revision"] = d.revision;
                 },
             },
             value);
}

// Effect objects carry the same "type" tag as events; the EmitDelta and EmitSnapshot branches
// place the inner value's members directly in this object.
void to_json(nlohmann::ordered_json& out, const QueueEffect& value) {
  out = nlohmann::ordered_json::object();
  std::visit(Overloaded{
                 [&](const LoadItem& e) {
                   out["type"] = "loadItem";
                   out["entry"] = e.entry;
                   out["startMs"] = e.start_ms;
                   out["autoplay"] = e.autoplay;
                 },
                 [&](const PreloadNext& e) {
                   out["type"] = "preloadNext";
                   out["entry"] = e.entry;
                   out["leadMs"] = e.lead_ms;
                 },
                 [&](const RequestWindow& e) {
                   out["type"] = "requestWindow";
                   out["context"] = e.context;
                   out["offset"] = e.offset;
                   out["limit"] = e.limit;
                 },
                 [&](const QueueNeedsMore& e) {
                   out["type"] = "queueNeedsMore";
                   out["context"] = e.context;
                   out["remaining"] = e.remaining;
                 },
                 [&](const QueueEnded& e) {
                   out["type"] = "queueEnded";
                   out["last"] = e.last;
                   out["reason"] = queue_end_name(e.reason);
                 },
                 [&](const EmitDelta& e) {
                   // The delta's own "type" replaces the effect's in place.
                   out["type"] = "emitDelta";
                   // The delta is first written through its own to_json, then each member is moved
                   // into out. Because every delta writer sets "type", the loop always overwrites
                   // "emitDelta": an EntryRemoved delta ends as
                   // {"type":"entryRemoved","entryId":...,"revision":...}, with "type" still first
                   // because assigning an existing key of ordered_json keeps its position.
                   nlohmann::ordered_json delta = e.delta;
                   for (auto& [key, member] : delta.items()) out[key] = std::move(member);
                 },
                 [&](const EmitSnapshot& e) {
                   out["type"] = "emitSnapshot";
                   // Snapshot members follow "type" in the same object; the effect reader's
                   // emitSnapshot branch hands that object to the snapshot reader.
                   append_snapshot_members(out, e.snapshot);
                 },
                 [&](const SetTimer& e) {
                   out["type"] = "setTimer";
                   out["id"] = timer_name(e.id);
                   out["afterMs"] = e.after_ms;
                 },
                 [&](const CancelTimer& e) {
                   out["type"] = "cancelTimer";
                   out["id"] = timer_name(e.id);
                 },
             },
             value);
}

// Writes each effect through its to_json, in order, into one array.
nlohmann::ordered_json effects_to_json(const std::vector<QueueEffect>& effects) {
  auto out = nlohmann::ordered_json::array();
  for (const QueueEffect& e : effects) out.push_back(e);
  return out;
}

}  // namespace zelk::playback_queue
