/*
 * Gives the queue's record types their wire names, their JSON readers and their writers. Enum
 * names come from arrays indexed by the enum's value. Media kinds are read leniently, by trimming
 * Unicode white space, upper-casing ASCII and accepting aliases, while the other enums must match
 * exactly. Record readers are built once into function-local statics, and the plain records are
 * wrapped by shaped so that a scalar in place of the record reports the record's member count. The
 * read_* entry points pick the dialect from the road, and the writers emit objects, with null for
 * absent optionals, under the member names the readers use.
 */
#include "zelk/playback_queue/records.hpp"

#include <array>
#include <memory>

#include "readers.hpp"

namespace zelk::playback_queue {
namespace {

// The code point starting at `text[i]` (i advanced past it), or -1 for a byte
// that starts no valid sequence; the text came through the strict parser, so
// this only needs to tell white space apart.
long decode_at(std::string_view text, std::size_t& i) {
  // Bytes below 0x80 are a whole ASCII code point.
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte gives the length: 0xF0 and up means four bytes, 0xE0 three, 0xC0 two.
  // Continuation bytes 0x80–0xBF give 0 and are rejected.
  const std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  // A bad lead byte, or a sequence cut off by the end of the text, returns -1 after advancing one
  // byte, so callers always move forward. -1 is not white space, so trimming stops there.
  if (n == 0 || i + n > text.size()) {
    ++i;
    return -1;
  }
  // 0x7F >> n keeps the lead byte's payload bits, then each following byte adds six more. Example:
  // "é" is C3 A9, so n = 2, cp = 0xC3 & 0x1F = 0x03, then (0x03 << 6) | (0xA9 & 0x3F) = 0xE9.
  long cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += n;
  return cp;
}

// Covers tab through carriage return, space, U+0085, U+00A0 and the other listed separators;
// anything else, including -1, is not space.
bool is_unicode_space(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Returns a view into text, so the result is valid only as long as text is.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    // next is a copy, so a non-space code point is not consumed and begin stays at its first byte.
    if (!is_unicode_space(decode_at(text, next))) break;
    begin = next;
  }
  // Trailing: the last code point that is not white space ends the text.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const bool space = is_unicode_space(decode_at(text, i));
    // end moves to just past each non-space code point, so after the loop it sits after the last
    // one. Example: "  tv" followed by U+00A0 (two bytes) gives begin 2 and end 4, so the result
    // is "tv". Text that is all space gives begin equal to end and an empty view.
    if (!space) end = i;
  }
  return text.substr(begin, end - begin);
}

// Indexed by the enum's integer value, so each array's order must follow its enum's enumerator
// values. kind_names is used only for writing; the reader also accepts AUDIO and IMAGE.
constexpr std::array<std::string_view, 5> kind_names{"TRACK", "EPISODE", "MOVIE", "VIDEO", "PHOTO"};
constexpr std::array<std::string_view, 3> origin_names{"context", "userQueued", "autoSuggested"};
constexpr std::array<std::string_view, 3> repeat_names{"off", "all", "one"};

// The payload of the "shuffled" Order variant, read first and then turned into Order{true, seed,
// perm}.
struct Shuffled {
  std::uint64_t seed = 0;
  std::vector<std::uint64_t> perm;
};

// Road::event reads in the buffered dialect and any other road in the value dialect (see
// dialect_of).
template <class T>
ReadResult<T> read_on(const core::json::Value& value, Road road) {
  return json::read_tree<T>(value, json::reader_of<T>(), dialect_of(road));
}

}  // namespace

std::string_view kind_name(PlayableKind kind) { return kind_names[static_cast<std::size_t>(kind)]; }
std::string_view origin_name(EntryOrigin origin) { return origin_names[static_cast<std::size_t>(origin)]; }
std::string_view repeat_name(Repeat repeat) { return repeat_names[static_cast<std::size_t>(repeat)]; }

// Only ASCII letters are upper-cased, so " Audio\n" becomes "AUDIO" and maps to track, while other
// letters are compared as they are. Anything unlisted, including empty text, gives nullopt.
std::optional<PlayableKind> parse_media_kind(std::string_view text) {
  std::string folded(trim_unicode_space(text));
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (folded == "TRACK" || folded == "AUDIO") return PlayableKind::track;
  if (folded == "EPISODE") return PlayableKind::episode;
  if (folded == "MOVIE") return PlayableKind::movie;
  if (folded == "VIDEO") return PlayableKind::video;
  if (folded == "PHOTO" || folded == "IMAGE") return PlayableKind::photo;
  return std::nullopt;
}

// ----- readers -----

const json::Reader<std::uint64_t>& index_reader() {
  // Shared by every index and position field, so that their error texts name usize.
  static const auto r = json::u64_reader("usize");
  return r;
}

namespace {

// A text read leniently into a kind; the failure quotes the text as received.
class KindReader final : public json::ReaderImpl<PlayableKind> {
 public:
  // A non-string fails in the string reader and its status is returned unchanged; only a string
  // that names no kind reaches the custom error.
  json::detail::Status read(json::detail::Stream& s, PlayableKind& out) const override {
    std::string text;
    if (auto f = text_.impl().read(s, text)) return f;
    return apply(text, out);
  }
  json::detail::Status read(const json::Value& v, json::Dialect d, PlayableKind& out) const override {
    std::string text;
    if (auto f = text_.impl().read(v, d, text)) return f;
    return apply(text, out);
  }

 private:
  static json::detail::Status apply(const std::string& text, PlayableKind& out) {
    const auto kind = parse_media_kind(text);
    // The message quotes the text as received, before trimming and upper-casing.
    if (!kind) return json::detail::custom("unknown PlayableKind: " + text);
    out = *kind;
    return {};
  }
  json::Reader<std::string> text_ = json::string_reader();
};

}  // namespace

// Registered for the PlayableKind type, so every field of that type, such as ItemRef::kind, reads
// leniently.
const json::Reader<PlayableKind>& zelk_json_reader(std::type_identity<PlayableKind>) {
  static const json::Reader<PlayableKind> r(std::make_shared<KindReader>());
  return r;
}

// Unlike kinds, origins must match these names exactly; origin_name writes the same strings in the
// same order.
const json::Reader<EntryOrigin>& zelk_json_reader(std::type_identity<EntryOrigin>) {
  static const auto r = json::EnumSpec<EntryOrigin>("EntryOrigin")
                            .unit("context", EntryOrigin::context)
                            .unit("userQueued", EntryOrigin::user_queued)
                            .unit("autoSuggested", EntryOrigin::auto_suggested)
                            .build();
  return r;
}

// Exact names, mirrored by repeat_names for writing.
const json::Reader<Repeat>& zelk_json_reader(std::type_identity<Repeat>) {
  static const auto r = json::EnumSpec<Repeat>("Repeat")
                            .unit("off", Repeat::off)
                            .unit("all", Repeat::all)
                            .unit("one", Repeat::one)
                            .build();
  return r;
}

// Optional members are `defaulted`: an array may end before them, and null
// reads as none because the members are std::optional.
const json::Reader<ItemRef>& zelk_json_reader(std::type_identity<ItemRef>) {
  // The count passed to shaped appears only in the error text and must equal the number of fields
  // listed, which is 6 here. kind and mediaId are the members not marked defaulted.
  static const auto r = shaped(json::RecordSpec<ItemRef>("ItemRef")
                            .field("kind", &ItemRef::kind)
                            .field("mediaId", &ItemRef::media_id)
                            .field("targetKey", &ItemRef::target_key).defaulted()
                            .field("source", &ItemRef::source).defaulted()
                            .field("playbackUrl", &ItemRef::playback_url).defaulted()
                            .field("gapless", &ItemRef::gapless).defaulted()
                            .build(), 6, "ItemRef");
  return r;
}

// Only url is not defaulted; 5 matches the fields listed.
const json::Reader<Artwork>& zelk_json_reader(std::type_identity<Artwork>) {
  static const auto r = shaped(json::RecordSpec<Artwork>("Artwork")
                            .field("url", &Artwork::url)
                            .field("kind", &Artwork::kind).defaulted()
                            .field("width", &Artwork::width).defaulted()
                            .field("height", &Artwork::height).defaulted()
                            .field("blurhash", &Artwork::blurhash).defaulted()
                            .build(), 5, "Artwork");
  return r;
}

// Three fields listed; only name is not defaulted.
const json::Reader<CreditRef>& zelk_json_reader(std::type_identity<CreditRef>) {
  static const auto r = shaped(json::RecordSpec<CreditRef>("CreditRef")
                            .field("name", &CreditRef::name)
                            .field("role", &CreditRef::role).defaulted()
                            .field("personId", &CreditRef::person_id).defaulted()
                            .build(), 3, "CreditRef");
  return r;
}

// title is the only member not marked defaulted; the 15 passed to shaped counts every field
// listed.
const json::Reader<ItemCard>& zelk_json_reader(std::type_identity<ItemCard>) {
  static const auto r = shaped(json::RecordSpec<ItemCard>("ItemCard")
                            .field("title", &ItemCard::title)
                            .field("subtitle", &ItemCard::subtitle).defaulted()
                            .field("description", &ItemCard::description).defaulted()
                            .field("artwork", &ItemCard::artwork).defaulted()
                            .field("durationMs", &ItemCard::duration_ms).defaulted()
                            .field("people", &ItemCard::people).defaulted()
                            .field("tags", &ItemCard::tags).defaulted()
                            .field("year", &ItemCard::year).defaulted()
                            .field("seriesTitle", &ItemCard::series_title).defaulted()
                            .field("seasonNumber", &ItemCard::season_number).defaulted()
                            .field("episodeNumber", &ItemCard::episode_number).defaulted()
                            .field("albumTitle", &ItemCard::album_title).defaulted()
                            .field("artistCredit", &ItemCard::artist_credit).defaulted()
                            .field("trackNumber", &ItemCard::track_number).defaulted()
                            .field("extra", &ItemCard::extra).defaulted()
                            .build(), 15, "ItemCard");
  return r;
}

// No member is defaulted, so an entry needs all four; item and card go through the ItemRef and
// ItemCard readers above.
const json::Reader<QueueEntry>& zelk_json_reader(std::type_identity<QueueEntry>) {
  static const auto r = shaped(json::RecordSpec<QueueEntry>("QueueEntry")
                            .field("id", &QueueEntry::id)
                            .field("item", &QueueEntry::item)
                            .field("card", &QueueEntry::card)
                            .field("origin", &QueueEntry::origin)
                            .build(), 4, "QueueEntry");
  return r;
}

// Not wrapped by shaped. Each variant's record is named "variant QueueContext::..." like the event
// payloads, and the tags match the QueueContext writer.
const json::Reader<QueueContext>& zelk_json_reader(std::type_identity<QueueContext>) {
  static const auto r =
      json::TaggedSpec<QueueContext>("QueueContext")
          .variant("single", json::RecordSpec<SingleContext>("variant QueueContext::Single")
                                 .field("mediaId", &SingleContext::media_id)
                                 .build())
          .variant("album", json::RecordSpec<AlbumContext>("variant QueueContext::Album")
                                .field("albumId", &AlbumContext::album_id)
                                .build())
          .variant("series", json::RecordSpec<SeriesContext>("variant QueueContext::Series")
                                 .field("seriesId", &SeriesContext::series_id)
                                 .build())
          .variant("season", json::RecordSpec<SeasonContext>("variant QueueContext::Season")
                                 .field("seriesId", &SeasonContext::series_id)
                                 .field("season", &SeasonContext::season)
                                 .build())
          .variant("list", json::RecordSpec<ListContext>("variant QueueContext::List")
                               .field("listId", &ListContext::list_id)
                               .build())
          .variant("browseRow", json::RecordSpec<BrowseRowContext>("variant QueueContext::BrowseRow")
                                    .field("key", &BrowseRowContext::key)
                                    .build())
          .build();
  return r;
}

// "linear" yields a default Order; a "shuffled" payload becomes Order{true, seed, perm}, with perm
// moved rather than copied.
const json::Reader<Order>& zelk_json_reader(std::type_identity<Order>) {
  static const auto r = json::TaggedSpec<Order>("Order")
                            .unit("linear", Order{})
                            .variant("shuffled",
                                     json::RecordSpec<Shuffled>("variant Order::Shuffled")
                                         .field("seed", &Shuffled::seed)
                                         .field("perm", &Shuffled::perm)
                                         .build(),
                                     [](Shuffled&& s) { return Order{true, s.seed, std::move(s.perm)}; })
                            .build();
  return r;
}

// context and cursor are the members marked optional. cursor goes through
// optional_of(index_reader()) so that its texts name usize. The 7 counts every field listed.
const json::Reader<QueueSnapshot>& zelk_json_reader(std::type_identity<QueueSnapshot>) {
  static const auto r = shaped(json::RecordSpec<QueueSnapshot>("QueueSnapshot")
                            .field("context", &QueueSnapshot::context).optional()
                            .field("entries", &QueueSnapshot::entries)
                            .field("userQueue", &QueueSnapshot::user_queue)
                            .field("cursor", &QueueSnapshot::cursor, json::optional_of(index_reader()))
                            .optional()
                            .field("order", &QueueSnapshot::order)
                            .field("repeat", &QueueSnapshot::repeat)
                            .field("revision", &QueueSnapshot::revision)
                            .build(), 7, "QueueSnapshot");
  return r;
}

// Each public reader uses the reader registered for its type, in the dialect of the given road.
ReadResult<ItemRef> read_item_ref(const core::json::Value& value, Road road) { return read_on<ItemRef>(value, road); }
ReadResult<Artwork> read_artwork(const core::json::Value& value, Road road) { return read_on<Artwork>(value, road); }
ReadResult<CreditRef> read_credit_ref(const core::json::Value& value, Road road) {
  return read_on<CreditRef>(value, road);
}
ReadResult<ItemCard> read_item_card(const core::json::Value& value, Road road) {
  return read_on<ItemCard>(value, road);
}
ReadResult<QueueEntry> read_queue_entry(const core::json::Value& value, Road road) {
  return read_on<QueueEntry>(value, road);
}
ReadResult<QueueContext> read_queue_context(const core::json::Value& value, Road road) {
  return read_on<QueueContext>(value, road);
}
ReadResult<Order> read_order(const core::json::Value& value, Road road) { return read_on<Order>(value, road); }

// Snapshots from the kit's tree always use Road::argument, which maps to the value dialect.
ReadResult<QueueSnapshot> read_queue_snapshot(const core::json::Value& value) {
  return read_on<QueueSnapshot>(value, Road::argument);
}

// For an nlohmann value already in memory, also in the value dialect.
ReadResult<QueueSnapshot> read_queue_snapshot(const nlohmann::ordered_json& value) {
  return json::read_value<QueueSnapshot>(value, json::reader_of<QueueSnapshot>(), json::Dialect::value);
}

ReadResult<QueueSnapshot> read_queue_snapshot_text(std::string_view text) {
  return json::read_text<QueueSnapshot>(text);
}

// ----- writers -----

void to_json(nlohmann::ordered_json& out, const ItemRef& v) {
  // Optionals are written as null, and the kind as its upper-case name, which parse_media_kind
  // reads back.
  out = nlohmann::ordered_json::object();
  out["kind"] = kind_name(v.kind);
  out["mediaId"] = v.media_id;
  out["targetKey"] = or_null(v.target_key);
  out["source"] = or_null(v.source);
  out["playbackUrl"] = or_null(v.playback_url);
  out["gapless"] = or_null(v.gapless);
}

// url first, then each optional member, written as null when absent.
void to_json(nlohmann::ordered_json& out, const Artwork& v) {
  out = nlohmann::ordered_json::object();
  out["url"] = v.url;
  out["kind"] = or_null(v.kind);
  out["width"] = or_null(v.width);
  out["height"] = or_null(v.height);
  out["blurhash"] = or_null(v.blurhash);
}

void to_json(nlohmann::ordered_json& out, const CreditRef& v) {
  out = nlohmann::ordered_json::object();
  out["name"] = v.name;
  out["role"] = or_null(v.role);
  out["personId"] = or_null(v.person_id);
}

// Lists are always written, as [] when empty, while scalar optionals become null.
void to_json(nlohmann::ordered_json& out, const ItemCard& v) {
  out = nlohmann::ordered_json::object();
  out["title"] = v.title;
  out["subtitle"] = or_null(v.subtitle);
  out["description"] = or_null(v.description);
  out["artwork"] = nlohmann::ordered_json::array();
  for (const Artwork& a : v.artwork) out["artwork"].push_back(a);
  out["durationMs"] = or_null(v.duration_ms);
  out["people"] = nlohmann::ordered_json::array();
  for (const CreditRef& p : v.people) out["people"].push_back(p);
  out["tags"] = nlohmann::ordered_json::array();
  for (const std::string& t : v.tags) out["tags"].push_back(t);
  out["year"] = or_null(v.year);
  out["seriesTitle"] = or_null(v.series_title);
  out["seasonNumber"] = or_null(v.season_number);
  out["episodeNumber"] = or_null(v.episode_number);
  out["albumTitle"] = or_null(v.album_title);
  out["artistCredit"] = or_null(v.artist_credit);
  out["trackNumber"] = or_null(v.track_number);
  out["extra"] = or_null(v.extra);
}

// origin_name gives the camelCase name the EntryOrigin reader expects.
void to_json(nlohmann::ordered_json& out, const QueueEntry& v) {
  out = nlohmann::ordered_json::object();
  out["id"] = v.id;
  out["item"] = v.item;
  out["card"] = v.card;
  out["origin"] = origin_name(v.origin);
}

// The chain tests each alternative by type. The final else handles whatever remains, which is
// BrowseRowContext, so a new alternative needs its own branch before it.
void to_json(nlohmann::ordered_json& out, const QueueContext& v) {
  out = nlohmann::ordered_json::object();
  std::visit(
      [&out](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SingleContext>) {
          out["type"] = "single";
          out["mediaId"] = c.media_id;
        } else if constexpr (std::is_same_v<C, AlbumContext>) {
          out["type"] = "album";
          out["albumId"] = c.album_id;
        } else if constexpr (std::is_same_v<C, SeriesContext>) {
          out["type"] = "series";
          out["seriesId"] = c.series_id;
        } else if constexpr (std::is_same_v<C, SeasonContext>) {
          out["type"] = "season";
          out["seriesId"] = c.series_id;
          out["season"] = c.season;
        } else if constexpr (std::is_same_v<C, ListContext>) {
          out["type"] = "list";
          out["listId"] = c.list_id;
        } else {
          out["type"] = "browseRow";
          out["key"] = c.key;
        }
      },
      v);
}

void to_json(nlohmann::ordered_json& out, const Order& v) {
  out = nlohmann::ordered_json::object();
  // A non-shuffled Order writes only its tag, so any seed or perm it holds is not written, and
  // reading it back gives a default Order.
  if (!v.shuffled) {
    out["type"] = "linear";
    return;
  }
  out["type"] = "shuffled";
  out["seed"] = v.seed;
  out["perm"] = v.perm;
}

// Writes into an object the caller owns without resetting it, so that the EmitSnapshot effect
// writer can place these members after its "type"; to_json below calls it on a fresh object.
void append_snapshot_members(nlohmann::ordered_json& object, const QueueSnapshot& v) {
  object["context"] = or_null(v.context);
  object["entries"] = nlohmann::ordered_json::array();
  for (const QueueEntry& e : v.entries) object["entries"].push_back(e);
  object["userQueue"] = v.user_queue;
  object["cursor"] = or_null(v.cursor);
  object["order"] = v.order;
  object["repeat"] = repeat_name(v.repeat);
  object["revision"] = v.revision;
}

void to_json(nlohmann::ordered_json& out, const QueueSnapshot& v) {
  out = nlohmann::ordered_json::object();
  append_snapshot_members(out, v);
}

}  // namespace zelk::playback_queue
