/*
 * Checks the record readers against tables of JSON inputs. Each case parses its input text, runs
 * one reader along a given Road, and compares the outcome with one expected string. On success the
 * outcome is the record written back out compactly; on failure it is "error: " plus the reader's
 * text. `through` wraps every reader so that both outcomes land in one comparable string. A second
 * table does the same for whole snapshots, and two plain tests cover reading a snapshot from saved
 * text, whose faults carry a line and column, and from an nlohmann value.
 */
#include "zelk/playback_queue/records.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "zelk/core/json/parser.hpp"
#include "zelk/core/json/writer.hpp"

namespace zelk::playback_queue {
namespace {

namespace json = core::json;

// One read: the written form of the record on success, the error text otherwise.
using ReadAndWrite = std::function<std::string(const json::Value&, Road)>;

// Turns a reader that returns a result-or-error into a ReadAndWrite. Because the record is written
// through nlohmann::ordered_json, member order in the output follows the record's conversion, not
// the key order of the input: the "all members written in order" row gives the keys reversed and
// expects them written kind first.
template <class T, class F>
ReadAndWrite through(F read) {
  // The reader is captured by value, so the closure keeps working after `through` returns and can
  // be stored in a namespace-scope constant.
  return [read](const json::Value& v, Road road) -> std::string {
    auto r = read(v, road);
    // The "error: " prefix lets a single expected string in a table row describe either outcome.
    if (!r) return "error: " + r.error();
    // Compact writing puts no spaces between tokens, so the expected strings in the tables must
    // match byte for byte.
    return json::write_compact(nlohmann::ordered_json(*r));
  };
}

// One wrapped reader per record type. Case rows point at these constants, which are defined before
// the table and live for the whole program.
const ReadAndWrite item_ref = through<ItemRef>(read_item_ref);
const ReadAndWrite artwork = through<Artwork>(read_artwork);
const ReadAndWrite credit = through<CreditRef>(read_credit_ref);
const ReadAndWrite card = through<ItemCard>(read_item_card);
const ReadAndWrite entry = through<QueueEntry>(read_queue_entry);
const ReadAndWrite context = through<QueueContext>(read_queue_context);
const ReadAndWrite order = through<Order>(read_order);
// read_queue_snapshot takes no Road, so this lambda drops it; the snapshot reader gives the same
// result whatever road a test passes.
const ReadAndWrite snapshot =
    through<QueueSnapshot>([](const json::Value& v, Road) { return read_queue_snapshot(v); });

// One row of the main table.
struct Case {
  // Printed by PrintTo when a case fails, and repeated in the failure message.
  const char* what;
  // Not owning; it points at one of the namespace-scope readers above.
  const ReadAndWrite* reader;
  // Some texts depend on the road. A seven-element ItemRef gives "expected 6 elements in sequence"
  // on the event road but "expected fewer elements in array" on the argument road.
  Road road;
  // Parsed with json::parse before any reader sees it; the input must be valid JSON.
  const char* input;
  // Compared as a std::string, so a pointer into a std::string built before the table is accepted
  // here.
  const char* expected;  // the written record, or "error: <text>"
};

// The written ItemRef holding only kind TRACK and mediaId m1, with the four optional members null.
// Several differently spelled inputs must all read to exactly this.
constexpr const char* bare_ref = R"({"kind":"TRACK","mediaId":"m1","targetKey":null,"source":null,"playbackUrl":null,"gapless":null})";
// The written card holding only the title "T": the three sequences empty and every optional member
// null.
constexpr const char* bare_card =
    R"({"title":"T","subtitle":null,"description":null,"artwork":[],"durationMs":null,"people":[],"tags":[],)"
    R"("year":null,"seriesTitle":null,"seasonNumber":null,"episodeNumber":null,"albumTitle":null,)"
    R"("artistCredit":null,"trackNumber":null,"extra":null})";

// Replaces the value after `"key":` in bare_card. For key "year", the search finds `"year":`, `at`
// lands just after the colon, and `end` is the next comma, so "null" becomes the given value. The
// current value must hold no comma or brace, which is true of every value in bare_card. The key
// must also be present.
std::string card_with(const std::string& key, const std::string& value) {
  std::string text = bare_card;
  const std::string needle = "\"" + key + "\":";
  // The value starts right after the colon, with no space, because bare_card is written compactly.
  const auto at = text.find(needle) + needle.size();
  // For "extra", the last member, the value ends at the closing brace rather than a comma.
  const auto end = text.find_first_of(",}", at);
  return text.replace(at, end - at, value);
}

// Member b comes before a, so the row using this shows that extra keeps the input's member order
// rather than sorting it.
const std::string audio_card_extra = card_with("extra", R"({"b":1,"a":[true,null]})");
// 65535 is the largest u16, and the next row shows 65536 refused.
const std::string card_year_max = card_with("year", "65535");

// Rows are grouped by record. Each row names its road because a few error texts differ between the
// two. The array forms list members in declaration order: ItemRef as ["movie","m1"] reads like the
// object form, and the missing trailing members are allowed.
const Case cases[] = {
    // ----- ItemRef and PlayableKind -----
    {"lower-case audio with blanks is TRACK", &item_ref, Road::event, R"({"kind":" audio ","mediaId":"m1"})", bare_ref},
    {"Image with blanks is PHOTO", &item_ref, Road::argument, R"({"kind":" Image ","mediaId":"m"})",
     R"({"kind":"PHOTO","mediaId":"m","targetKey":null,"source":null,"playbackUrl":null,"gapless":null})"},
    {"Unicode white space is trimmed", &item_ref, Road::event, R"({"kind":"\u00a0\u3000episode\u2028","mediaId":"m"})",
     R"({"kind":"EPISODE","mediaId":"m","targetKey":null,"source":null,"playbackUrl":null,"gapless":null})"},
    {"Movie", &item_ref, Road::event, R"({"kind":"Movie","mediaId":"m"})",
     R"({"kind":"MOVIE","mediaId":"m","targetKey":null,"source":null,"playbackUrl":null,"gapless":null})"},
    {"only ASCII letters fold", &item_ref, Road::event, R"({"kind":"v\u0131deo","mediaId":"m"})",
     "error: unknown PlayableKind: v\xC4\xB1" "deo"},
    {"an unknown kind", &item_ref, Road::event, R"({"kind":"song","mediaId":"m"})", "error: unknown PlayableKind: song"},
    {"an unknown kind keeps its blanks and case", &item_ref, Road::event, R"({"kind":"  Podcast ","mediaId":"m"})",
     "error: unknown PlayableKind:   Podcast "},
    {"a kind given as a number", &item_ref, Road::event, R"({"kind":1,"mediaId":"m"})",
     "error: invalid type: integer `1`, expected a string"},
    {"empty object names kind first", &item_ref, Road::event, "{}", "error: missing field `kind`"},
    {"kind alone names mediaId", &item_ref, Road::event, R"({"kind":"movie"})", "error: missing field `mediaId`"},
    {"array form of two", &item_ref, Road::event, R"(["movie","m1"])",
     R"({"kind":"MOVIE","mediaId":"m1","targetKey":null,"source":null,"playbackUrl":null,"gapless":null})"},
    {"array of one", &item_ref, Road::event, R"(["movie"])",
     "error: invalid length 1, expected struct ItemRef with 6 elements"},
    {"empty array", &item_ref, Road::argument, "[]", "error: invalid length 0, expected struct ItemRef with 6 elements"},
    {"seven elements, event road", &item_ref, Road::event, R"(["movie","m",null,null,null,null,1])",
     "error: invalid length 7, expected 6 elements in sequence"},
    {"seven elements, argument road", &item_ref, Road::argument, R"(["movie","m",null,null,null,null,1])",
     "error: invalid length 7, expected fewer elements in array"},
    {"gapless null", &item_ref, Road::event, R"({"kind":"track","mediaId":"m1","gapless":null})", bare_ref},
    {"gapless as text", &item_ref, Road::event, R"({"kind":"track","mediaId":"m1","gapless":"yes"})",
     "error: invalid type: string \"yes\", expected a boolean"},
    {"mediaId twice", &item_ref, Road::event, R"({"kind":"track","mediaId":"m1","mediaId":"m2"})",
     "error: duplicate field `mediaId`"},
    {"keys are case-sensitive", &item_ref, Road::event, R"({"kind":"track","MediaId":"m1"})",
     "error: missing field `mediaId`"},
    {"an unknown key with nested values is skipped", &item_ref, Road::event,
     R"({"x":[[1,{"a":[]}],{"b":null}],"kind":"track","mediaId":"m1"})", bare_ref},
    {"an item given as text", &item_ref, Road::event, R"("m1")",
     "error: invalid type: string \"m1\", expected struct ItemRef with 6 elements"},
    {"an item given as null", &item_ref, Road::argument, "null",
     "error: invalid type: null, expected struct ItemRef with 6 elements"},
    {"all members written in order", &item_ref, Road::event,
     R"({"gapless":true,"playbackUrl":"http://h/p","source":"s","targetKey":"t","mediaId":"m","kind":"video"})",
     R"({"kind":"VIDEO","mediaId":"m","targetKey":"t","source":"s","playbackUrl":"http://h/p","gapless":true})"},

    // ----- Artwork, CreditRef -----
    {"width at the top of u32", &artwork, Road::event, R"({"url":"u","width":4294967295})",
     R"({"url":"u","kind":null,"width":4294967295,"height":null,"blurhash":null})"},
    {"width past u32", &artwork, Road::event, R"({"url":"u","width":4294967296})",
     "error: invalid value: integer `4294967296`, expected u32"},
    {"negative width", &artwork, Road::event, R"({"url":"u","width":-1})",
     "error: invalid value: integer `-1`, expected u32"},
    {"width with a fraction", &artwork, Road::event, R"({"url":"u","width":640.0})",
     "error: invalid type: floating point `640.0`, expected u32"},
    {"artwork kind is free text", &artwork, Road::event, R"(["u","poster",1,2,"LEHV6n"])",
     R"({"url":"u","kind":"poster","width":1,"height":2,"blurhash":"LEHV6n"})"},
    {"credit", &credit, Road::event, R"({"role":"Director","name":"N"})",
     R"({"name":"N","role":"Director","personId":null})"},
    {"credit without name", &credit, Road::event, R"({"role":"r"})", "error: missing field `name`"},

    // ----- ItemCard -----
    {"a card of a title alone", &card, Road::event, R"({"title":"T"})", bare_card},
    {"artwork null", &card, Road::event, R"({"title":"T","artwork":null})",
     "error: invalid type: null, expected a sequence"},
    {"people null", &card, Road::argument, R"({"title":"T","people":null})",
     "error: invalid type: null, expected a sequence"},
    {"subtitle null", &card, Road::event, R"({"title":"T","subtitle":null,"artwork":[]})", bare_card},
    {"year at the top of u16", &card, Road::event, R"({"title":"T","year":65535})", card_year_max.c_str()},
    {"year past u16", &card, Road::event, R"({"title":"T","year":65536})",
     "error: invalid value: integer `65536`, expected u16"},
    {"negative year", &card, Road::event, R"({"title":"T","year":-1})", "error: invalid value: integer `-1`, expected u16"},
    {"year with a fraction", &card, Road::event, R"({"title":"T","year":2024.0})",
     "error: invalid type: floating point `2024.0`, expected u16"},
    {"a number among the tags", &card, Road::event, R"({"title":"T","tags":["a",1]})",
     "error: invalid type: integer `1`, expected a string"},
    {"extra keeps its member order", &card, Road::event, R"({"title":"T","extra":{"b":1,"a":[true,null]}})",
     audio_card_extra.c_str()},
    {"extra null", &card, Road::event, R"({"title":"T","extra":null})", bare_card},
    {"a bad artwork fails the card", &card, Road::event, R"({"title":"T","artwork":[{"url":"u"},{"width":1}]})",
     "error: missing field `url`"},

    // ----- QueueEntry and EntryOrigin -----
    {"entry without card", &entry, Road::event, R"({"id":"e","item":["track","m"],"origin":"context"})",
     "error: missing field `card`"},
    {"entry without id and card", &entry, Road::event, R"({"item":["track","m"],"origin":"context"})",
     "error: missing field `id`"},
    {"entry without item and origin", &entry, Road::event, R"({"id":"e","card":{"title":"T"}})",
     "error: missing field `item`"},
    {"an unknown origin", &entry, Road::event, R"({"id":"e","item":["track","m"],"card":["T"],"origin":"user"})",
     "error: unknown variant `user`, expected one of `context`, `userQueued`, `autoSuggested`"},
    {"origins are case-sensitive", &entry, Road::argument,
     R"({"id":"e","item":["track","m"],"card":["T"],"origin":"UserQueued"})",
     "error: unknown variant `UserQueued`, expected one of `context`, `userQueued`, `autoSuggested`"},
    {"origin as an empty map", &entry, Road::event, R"({"id":"e","item":["track","m"],"card":["T"],"origin":{}})",
     "error: invalid value: map, expected map with a single key"},
    {"origin as a number", &entry, Road::event, R"({"id":"e","item":["track","m"],"card":["T"],"origin":3})",
     "error: invalid type: integer `3`, expected string or map"},
    {"origin map with an empty map, argument road", &entry, Road::argument,
     R"({"id":"e","item":["track","m"],"card":["T"],"origin":{"userQueued":{}}})",
     "error: invalid type: map, expected unit"},
    {"item as text inside an entry", &entry, Road::event, R"({"id":"e","item":"m","card":["T"],"origin":"context"})",
     "error: invalid type: string \"m\", expected struct ItemRef with 6 elements"},
    {"surplus item elements inside an entry, argument road", &entry, Road::argument,
     R"({"id":"e","item":["track","m",null,null,null,null,null],"card":["T"],"origin":"context"})",
     "error: invalid length 7, expected fewer elements in array"},

    // ----- QueueContext, Order -----
    {"season without its number", &context, Road::event, R"({"type":"season","seriesId":"s"})",
     "error: missing field `season`"},
    {"type after the members, a further key", &context, Road::event, R"({"mediaId":"m","type":"single","x":1})",
     R"({"type":"single","mediaId":"m"})"},
    {"season written type first", &context, Road::argument, R"({"season":2,"seriesId":"s","type":"season"})",
     R"({"type":"season","seriesId":"s","season":2})"},
    {"context without type", &context, Road::event, R"({"albumId":"a"})", "error: missing field `type`"},
    {"an unknown context", &context, Road::event, R"({"type":"artist"})",
     "error: unknown variant `artist`, expected one of `single`, `album`, `series`, `season`, `list`, `browseRow`"},
    {"context as text", &context, Road::argument, R"("album")",
     "error: invalid type: string \"album\", expected internally tagged enum QueueContext"},
    {"linear ignores further keys", &order, Road::event, R"({"type":"linear","seed":3})", R"({"type":"linear"})"},
    {"shuffled without perm", &order, Road::event, R"({"seed":1,"type":"shuffled"})", "error: missing field `perm`"},
    {"shuffled written seed then perm", &order, Road::event, R"({"perm":[1,0],"type":"shuffled","seed":6})",
     R"({"type":"shuffled","seed":6,"perm":[1,0]})"},
};

// gtest finds this printer through argument-dependent lookup. It prints only the description, so a
// failure names the case instead of dumping the whole row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }
// An empty fixture whose only job is to carry Case as the parameter type.
class RecordReading : public ::testing::TestWithParam<Case> {};

TEST_P(RecordReading, ReadsAndWritesExactly) {
  const Case& c = GetParam();
  // The input is parsed into a tree first, so a reader only ever sees well-formed JSON.
  auto tree = json::parse(c.input);
  // ASSERT stops this case on a parse failure and shows the parser's text. Without it, the next
  // line would dereference an error.
  ASSERT_TRUE(tree) << tree.error();
  // The failure message adds the description and the raw input, since the expected string alone
  // rarely shows which row failed.
  EXPECT_EQ((*c.reader)(*tree, c.road), c.expected) << c.what << "\n  input: " << c.input;
}

// Creates one test per table row, in table order.
INSTANTIATE_TEST_SUITE_P(Table, RecordReading, ::testing::ValuesIn(cases));

// ----- snapshots (argument road) -----

constexpr const char* empty_snapshot =
    R"({"context":null,"entries":[],"userQueue":[],"cursor":null,"order":{"type":"linear"},"repeat":"off","revision":0})";

// Needs no reader or road, because every row goes through the snapshot reader.
struct SnapshotCase {
  const char* input;
  const char* expected;
};

// There is no description here, so the input text itself identifies a failing case.
void PrintTo(const SnapshotCase& c, std::ostream* os) { *os << c.input; }

class SnapshotReading : public ::testing::TestWithParam<SnapshotCase> {};

TEST_P(SnapshotReading, ReadsAndWritesExactly) {
  const SnapshotCase& c = GetParam();
  auto tree = json::parse(c.input);
  ASSERT_TRUE(tree) << tree.error();
  // The road passed here is dropped by the snapshot wrapper. The texts it yields, such as
  // "expected fewer elements in array" for eight elements, match the argument road in the ItemRef
  // rows.
  EXPECT_EQ(snapshot(*tree, Road::argument), c.expected) << c.input;
}

// The rows cover several cases. Left-out context and cursor come back as null. The array form
// takes exactly seven elements: six is too short, and eight is refused with the argument road's
// text. Other rows cover a null where a sequence belongs, a negative cursor, repeat names being
// case-sensitive, and a repeated key.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotReading,
    ::testing::Values(
        SnapshotCase{R"({"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":"off","revision":0})",
                     empty_snapshot},
        SnapshotCase{R"({"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":"off"})",
                     "error: missing field `revision`"},
        SnapshotCase{R"([null,[],[],null,{"type":"linear"},"off"])",
                     "error: invalid length 6, expected struct QueueSnapshot with 7 elements"},
        SnapshotCase{R"([null,[],[],null,{"type":"linear"},"off",0])", empty_snapshot},
        SnapshotCase{R"([null,[],[],null,{"type":"linear"},"off",0,1])",
                     "error: invalid length 8, expected fewer elements in array"},
        SnapshotCase{"true", "error: invalid type: boolean `true`, expected struct QueueSnapshot with 7 elements"},
        SnapshotCase{R"([null,null,[],null,{"type":"linear"},"off",0])",
                     "error: invalid type: null, expected a sequence"},
        SnapshotCase{R"({"cursor":-1,"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":"off","revision":0})",
                     "error: invalid value: integer `-1`, expected usize"},
        SnapshotCase{R"({"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":"ONE","revision":0})",
                     "error: unknown variant `ONE`, expected one of `off`, `all`, `one`"},
        SnapshotCase{R"({"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":{"one":{}},"revision":0})",
                     "error: invalid type: map, expected unit"},
        SnapshotCase{R"({"entries":[],"userQueue":[],"order":{"type":"linear"},"repeat":"off","revision":0,"revision":1})",
                     "error: duplicate field `revision`"},
        // Consistency is not checked on reading: a cursor past the end and a
        // permutation that names no entry stay as they are.
        SnapshotCase{R"({"context":{"type":"list","listId":"l"},"entries":[{"id":"a","item":["photo","m"],"card":["T"],"origin":"autoSuggested","x":1}],"userQueue":["zz"],"cursor":7,"order":{"type":"shuffled","seed":2,"perm":[5,5]},"repeat":"all","revision":9})",
                     R"({"context":{"type":"list","listId":"l"},"entries":[{"id":"a","item":{"kind":"PHOTO","mediaId":"m","targetKey":null,"source":null,"playbackUrl":null,"gapless":null},"card":{"title":"T","subtitle":null,"description":null,"artwork":[],"durationMs":null,"people":[],"tags":[],"year":null,"seriesTitle":null,"seasonNumber":null,"episodeNumber":null,"albumTitle":null,"artistCredit":null,"trackNumber":null,"extra":null},"origin":"autoSuggested"}],"userQueue":["zz"],"cursor":7,"order":{"type":"shuffled","seed":2,"perm":[5,5]},"repeat":"all","revision":9})"}));

// Reading the written empty snapshot and writing it again gives the identical text, so the written
// form reads back unchanged.
TEST(SnapshotText, TheSavedDocumentReadsWithPlacesInItsFaults) {
  auto ok = read_queue_snapshot_text(empty_snapshot);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(json::write_compact(nlohmann::ordered_json(*ok)), empty_snapshot);

  auto bad = read_queue_snapshot_text("{\"entries\":[],\n\"userQueue\":[],\"order\":{\"type\":\"linear\"},\"repeat\":\"all\"}");
  ASSERT_FALSE(bad);
  // The position is appended to the same text the tree readers give, after " at ".
  EXPECT_EQ(bad.error(), "missing field `revision` at line 2 column 56");
}

// The same eight-element array handed over as an nlohmann value gives the argument road's text
// with no position, since there is no source text to count lines in.
TEST(SnapshotValue, AnArgumentHandedOverAsAnNlohmannValueReadsTheSame) {
  auto value = nlohmann::ordered_json::parse(R"([null,[],[],null,{"type":"linear"},"off",0,1])");
  // Uses the one-argument read_queue_snapshot directly, which the `snapshot` wrapper also calls.
  auto r = read_queue_snapshot(value);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid length 8, expected fewer elements in array");
}

}  // namespace
}  // namespace zelk::playback_queue
