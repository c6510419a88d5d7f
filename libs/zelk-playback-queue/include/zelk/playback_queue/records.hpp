#pragma once
// The play queue's records and their JSON forms.
//
// One vocabulary for the queue core, the queue plugin's commands, events and
// document, the player host and the interface. Records are plain values that
// own everything they hold; copying one shares nothing.
//
// Writing: every key is written in the table order of the record, an absent
// value as null, an empty list as []. Reading follows the strict rules of the
// JSON kit (duplicate key fails, unknown key skipped, first missing required
// key named) and accepts each record as an object or as an array of its values
// in member order. Two roads read records and differ in two texts only:
//
//   - `Road::event`: records inside a queue event (`queue_dispatch`); surplus
//     array elements read "N elements in sequence", and an enumeration given as
//     {"name": {}} counts as {"name": null};
//   - `Road::argument`: the "snapshot" argument of `queue_restore`; surplus
//     elements read "fewer elements in array".
//
// Everything here is pure and may run on any thread. Built natively and with
// em++, so nothing beyond C++20 and the JSON kit is used.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/core/json/parser.hpp"
#include "zelk/core/json/reader.hpp"

namespace zelk::playback_queue {

// The result type of every reader: the kit's own, so this header follows it
// wherever the kit's result type is chosen (natively and under em++).
template <class T>
using ReadResult = decltype(core::json::read_tree<T>(std::declval<const core::json::Value&>(),
                                                     std::declval<const core::json::Reader<T>&>()));

enum class Road : std::uint8_t { event, argument };

// Declaration order matters: the advance policy is indexed by it.
enum class PlayableKind : std::uint8_t { track, episode, movie, video, photo };
enum class EntryOrigin : std::uint8_t { context, user_queued, auto_suggested };
enum class Repeat : std::uint8_t { off, all, one };

[[nodiscard]] std::string_view kind_name(PlayableKind kind);      // "TRACK" ...
[[nodiscard]] std::string_view origin_name(EntryOrigin origin);   // "context" ...
[[nodiscard]] std::string_view repeat_name(Repeat repeat);        // "off" ...

// Trimmed of Unicode white space, ASCII letters upper-cased, then matched
// ("AUDIO" is TRACK, "IMAGE" is PHOTO); none for any other text.
[[nodiscard]] std::optional<PlayableKind> parse_media_kind(std::string_view text);

struct ItemRef {
  PlayableKind kind = PlayableKind::track;
  std::string media_id;
  std::optional<std::string> target_key;
  std::optional<std::string> source;        // compared by "dropForeignOrigin"
  std::optional<std::string> playback_url;  // warmed by the queue plugin's preload
  std::optional<bool> gapless;
  bool operator==(const ItemRef&) const = default;
};

struct Artwork {
  std::string url;
  std::optional<std::string> kind;  // free text, not a PlayableKind
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> blurhash;
  bool operator==(const Artwork&) const = default;
};

struct CreditRef {
  std::string name;
  std::optional<std::string> role;
  std::optional<std::string> person_id;
  bool operator==(const CreditRef&) const = default;
};

struct ItemCard {
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> description;
  std::vector<Artwork> artwork;
  std::optional<std::uint64_t> duration_ms;
  std::vector<CreditRef> people;
  std::vector<std::string> tags;
  std::optional<std::uint16_t> year;
  std::optional<std::string> series_title;
  std::optional<std::uint16_t> season_number;
  std::optional<std::uint16_t> episode_number;
  std::optional<std::string> album_title;
  std::optional<std::string> artist_credit;
  std::optional<std::uint16_t> track_number;
  // Any JSON value but null, kept whole with its member order.
  std::optional<nlohmann::ordered_json> extra;
  bool operator==(const ItemCard&) const = default;
};

struct QueueEntry {
  std::string id;  // not unique: lookups take the first match
  ItemRef item;
  ItemCard card;
  EntryOrigin origin = EntryOrigin::context;
  bool operator==(const QueueEntry&) const = default;
};

struct SingleContext {
  std::string media_id;
  bool operator==(const SingleContext&) const = default;
};
struct AlbumContext {
  std::string album_id;
  bool operator==(const AlbumContext&) const = default;
};
struct SeriesContext {
  std::string series_id;
  bool operator==(const SeriesContext&) const = default;
};
struct SeasonContext {
  std::string series_id;
  std::uint32_t season = 0;
  bool operator==(const SeasonContext&) const = default;
};
struct ListContext {
  std::string list_id;
  bool operator==(const ListContext&) const = default;
};
struct BrowseRowContext {
  std::string key;
  bool operator==(const BrowseRowContext&) const = default;
};
// Tagged by "type": single, album, series, season, list, browseRow.
using QueueContext = std::variant<SingleContext, AlbumContext, SeriesContext, SeasonContext, ListContext,
                                  BrowseRowContext>;

// Linear, or shuffled with the seed the permutation was drawn from. `perm`
// lists entry positions in play order; edits of the entries leave it as it
// is, so its numbers may name positions at or past the end of the list.
struct Order {
  bool shuffled = false;
  std::uint64_t seed = 0;
  std::vector<std::uint64_t> perm;
  bool operator==(const Order&) const = default;
};

struct QueueSnapshot {
  std::optional<QueueContext> context;
  std::vector<QueueEntry> entries;
  std::vector<std::string> user_queue;  // front first
  std::optional<std::uint64_t> cursor;  // not checked against `entries` when read
  Order order;
  Repeat repeat = Repeat::off;
  std::uint64_t revision = 0;
  bool operator==(const QueueSnapshot&) const = default;
};

// ----- reading (the texts are the strict kit's; no position in them) -----

[[nodiscard]] ReadResult<ItemRef> read_item_ref(const core::json::Value& value, Road road);
[[nodiscard]] ReadResult<Artwork> read_artwork(const core::json::Value& value, Road road);
[[nodiscard]] ReadResult<CreditRef> read_credit_ref(const core::json::Value& value, Road road);
[[nodiscard]] ReadResult<ItemCard> read_item_card(const core::json::Value& value, Road road);
[[nodiscard]] ReadResult<QueueEntry> read_queue_entry(const core::json::Value& value, Road road);
[[nodiscard]] ReadResult<QueueContext> read_queue_context(const core::json::Value& value, Road road);
[[nodiscard]] ReadResult<Order> read_order(const core::json::Value& value, Road road);
// The "snapshot" argument of `queue_restore` (argument road), object or array.
[[nodiscard]] ReadResult<QueueSnapshot> read_queue_snapshot(const core::json::Value& value);
[[nodiscard]] ReadResult<QueueSnapshot> read_queue_snapshot(const nlohmann::ordered_json& value);
// The saved document: JSON text, faults placed at their line and column.
[[nodiscard]] ReadResult<QueueSnapshot> read_queue_snapshot_text(std::string_view text);

// ----- writing -----

void to_json(nlohmann::ordered_json& out, const ItemRef& value);
void to_json(nlohmann::ordered_json& out, const Artwork& value);
void to_json(nlohmann::ordered_json& out, const CreditRef& value);
void to_json(nlohmann::ordered_json& out, const ItemCard& value);
void to_json(nlohmann::ordered_json& out, const QueueEntry& value);
void to_json(nlohmann::ordered_json& out, const QueueContext& value);
void to_json(nlohmann::ordered_json& out, const Order& value);
void to_json(nlohmann::ordered_json& out, const QueueSnapshot& value);

// The snapshot's keys, in order, appended to an object already holding others
// (the "emitSnapshot" effect writes its tag first).
void append_snapshot_members(nlohmann::ordered_json& object, const QueueSnapshot& value);

}  // namespace zelk::playback_queue
