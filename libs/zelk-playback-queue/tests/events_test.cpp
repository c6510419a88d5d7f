/*
 * Pins down, string for string, how queue events are read from JSON and how effects and deltas are
 * written and read back. An event may come as an object tagged by its type key, or as an array
 * with the tag first and the fields in order. Extra object keys are skipped, while missing fields,
 * wrong types, wrong lengths and unknown tags each give a fixed error message. Effects and deltas
 * are written tag first and must read back equal to what was written.
 */
#include "zelk/playback_queue/events.hpp"

#include <string>

#include <gtest/gtest.h>

#include "zelk/core/json/parser.hpp"
#include "zelk/core/json/writer.hpp"

namespace zelk::playback_queue {
namespace {

namespace json = core::json;

// The event as written back, or "error: <text>".
std::string read_event(const std::string& text) {
  // Gives the compact rewrite of a readable event; a JSON syntax error is prefixed parse: and a
  // reading error error:, so the two kinds of failure stay apart in the expected strings.
  auto tree = json::parse(text);
  if (!tree) return "parse: " + tree.error();
  auto event = read_queue_event(*tree);
  if (!event) return "error: " + event.error();
  // A read event is written back through nlohmann::ordered_json, the same path the effect tests
  // use.
  return json::write_compact(nlohmann::ordered_json(*event));
}

// An entry using the short array forms for item and card, with only their leading fields given.
constexpr const char* entry_a = R"({"id":"a","item":["track","m"],"card":["T"],"origin":"context"})";

// The same entry as written back: every field appears, unset ones as null or [], and the kind
// comes out as TRACK.
constexpr const char* entry_a_written =
    R"({"id":"a","item":{"kind":"TRACK","mediaId":"m","targetKey":null,"source":null,"playbackUrl":null,"gapless":null},"card":{"title":"T","subtitle":null,"description":null,"artwork":[],"durationMs":null,"people":[],"tags":[],"year":null,"seriesTitle":null,"seasonNumber":null,"episodeNumber":null,"albumTitle":null,"artistCredit":null,"trackNumber":null,"extra":null},"origin":"context"})";

// Splices entry_a between two pieces of event text.
std::string with_entry(const std::string& before, const std::string& after) { return before + entry_a + after; }

// One row: the event text and the exact expected result of read_event.
struct Case {
  std::string input;
  std::string expected;
};

// Lets gtest print a failing case as its input text rather than as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.input; }

class EventReading : public ::testing::TestWithParam<Case> {};

// The input is repeated in the failure message so the failing case can be found.
TEST_P(EventReading, ReadsExactly) { EXPECT_EQ(read_event(GetParam().input), GetParam().expected) << GetParam().input; }

// Every event tag, in the order the unknown-variant error lists them.
const std::string all_tags =
    "one of `startFrom`, `replaceContext`, `appendEntries`, `windowLoaded`, `playNext`, `playPrevious`, `jumpTo`, "
    "`queueNext`, `remove`, `clear`, `move`, `setRepeat`, `setShuffle`, `currentEnded`, `currentApproachingEnd`, "
    "`playlistAdvanced`, `timerFired`, `snapshotRequested`, `dropForeignOrigin`";

// Tag rules: the type key may follow other keys, which are dropped. In array form the tag comes
// first, and a unit event with extra elements is a length error. Tags are case-sensitive, and a
// repeated type key, a missing tag, a non-string tag, a bare string and null are each rejected
// with their own message.
INSTANTIATE_TEST_SUITE_P(
    TagAndShape, EventReading,
    ::testing::Values(
        Case{R"({"x":[1],"type":"playNext"})", R"({"type":"playNext"})"},
        Case{R"(["clear"])", R"({"type":"clear"})"},
        Case{R"(["playNext",1])", "error: invalid length 1, expected 0 elements in sequence"},
        Case{R"({"type":"Playnext"})", "error: unknown variant `Playnext`, expected " + all_tags},
        Case{R"({"kind":"playNext"})", "error: missing field `type`"},
        Case{"[]", "error: missing field `type`"},
        Case{R"({"type":"playNext","type":"clear"})", "error: duplicate field `type`"},
        Case{R"({"type":3})", "error: invalid type: integer `3`, expected variant identifier"},
        Case{R"([4])", "error: invalid type: integer `4`, expected variant identifier"},
        Case{R"("playNext")", "error: invalid type: string \"playNext\", expected internally tagged enum QueueEvent"},
        Case{"null", "error: invalid type: null, expected internally tagged enum QueueEvent"}));

// Field rules: a field that is not optional must be present even when null is allowed, as context
// is for startFrom. The array form needs every field, including a null startEntryId. Numbers must
// be non-negative integers up to 18446744073709551615, and floats such as 2.0 are refused.
// Enumerations accept the exact lower-camel name, or a map whose single key names it with an empty
// value. dropForeignOrigin takes any string, and entries nested in events accept the same array
// and object forms.
INSTANTIATE_TEST_SUITE_P(
    Payloads, EventReading,
    ::testing::Values(
        // startFrom: "context" must be given, null is none; "startEntryId" may be left out.
        Case{R"({"type":"startFrom","context":null,"entries":[]})",
             R"({"type":"startFrom","context":null,"entries":[],"startEntryId":null})"},
        Case{R"({"type":"startFrom","entries":[]})", "error: missing field `context`"},
        Case{with_entry(R"({"type":"startFrom","startEntryId":null,"context":{"type":"album","albumId":"x"},"entries":[)", "]}"),
             std::string(R"({"type":"startFrom","context":{"type":"album","albumId":"x"},"entries":[)") + entry_a_written +
                 R"(],"startEntryId":null})"},
        Case{R"(["startFrom",{"type":"album","albumId":"x"},[]])",
             "error: invalid length 2, expected struct variant QueueEvent::StartFrom with 3 elements"},
        Case{R"(["startFrom",{"type":"album","albumId":"x"},[],null])",
             R"({"type":"startFrom","context":{"type":"album","albumId":"x"},"entries":[],"startEntryId":null})"},
        Case{R"({"type":"replaceContext","context":"album","entries":[]})",
             "error: invalid type: string \"album\", expected internally tagged enum QueueContext"},
        // appendEntries: nothing has a default.
        Case{R"({"type":"appendEntries","entries":[]})", "error: missing field `origin`"},
        Case{R"({"type":"appendEntries","entries":[],"origin":"userQueued"})", "error: missing field `autoplay`"},
        Case{R"({"type":"appendEntries"})", "error: missing field `entries`"},
        Case{R"({"type":"appendEntries","entries":{},"origin":"context","autoplay":true})",
             "error: invalid type: map, expected a sequence"},
        Case{with_entry(R"({"type":"appendEntries","origin":"context","autoplay":true,"entries":[)", R"(,{"id":"b"}]})"),
             "error: missing field `item`"},
        Case{R"({"type":"appendEntries","entries":[],"origin":{"autoSuggested":{}},"autoplay":false})",
             R"({"type":"appendEntries","entries":[],"origin":"autoSuggested","autoplay":false})"},
        // Indexes and counts.
        Case{R"({"type":"move","to":1})", "error: missing field `from`"},
        Case{R"({"type":"move","from":-1,"to":0})", "error: invalid value: integer `-1`, expected usize"},
        Case{R"({"type":"move","from":"a"})", "error: invalid type: string \"a\", expected usize"},
        Case{R"({"type":"move","from":18446744073709551615,"to":0})",
             R"({"type":"move","from":18446744073709551615,"to":0})"},
        Case{R"({"type":"windowLoaded","offset":2.0,"entries":[]})",
             "error: invalid type: floating point `2.0`, expected u64"},
        Case{R"(["move",1,2,3])", "error: invalid length 3, expected 2 elements in sequence"},
        Case{R"(["jumpTo"])", "error: invalid length 0, expected struct variant QueueEvent::JumpTo with 1 element"},
        Case{R"(["jumpTo","a","b"])", "error: invalid length 2, expected 1 element in sequence"},
        // Keys are exact; other keys are skipped whatever they hold.
        Case{R"({"type":"jumpTo","entryId":"a","EntryId":{"x":[null]}})", R"({"type":"jumpTo","entryId":"a"})"},
        Case{R"({"type":"jumpTo","EntryId":"a"})", "error: missing field `entryId`"},
        Case{R"({"type":"remove","entryId":null})", "error: invalid type: null, expected a string"},
        Case{R"({"type":"remove","entryId":""})", R"({"type":"remove","entryId":""})"},
        // Enumerations.
        Case{R"({"type":"setRepeat","repeat":"ONE"})", "error: unknown variant `ONE`, expected one of `off`, `all`, `one`"},
        Case{R"({"type":"setRepeat","repeat":{"one":null}})", R"({"type":"setRepeat","repeat":"one"})"},
        Case{R"({"type":"setRepeat","repeat":{"one":null,"all":null}})",
             "error: invalid value: map, expected map with a single key"},
        Case{R"({"type":"setRepeat","repeat":{"one":1}})", "error: invalid type: integer `1`, expected unit"},
        Case{R"({"type":"currentEnded","reason":"stopped"})",
             "error: unknown variant `stopped`, expected one of `engineEnded`, `completed`, `dwellElapsed`, `skipped`"},
        Case{R"({"type":"currentEnded","reason":"dwellElapsed"})", R"({"type":"currentEnded","reason":"dwellElapsed"})"},
        Case{R"({"type":"timerFired","id":"dwell"})", R"({"type":"timerFired","id":"dwell"})"},
        Case{R"({"type":"timerFired","id":"preload"})", "error: unknown variant `preload`, expected `dwell`"},
        Case{R"({"type":"setShuffle","shuffled":"true"})", "error: invalid type: string \"true\", expected a boolean"},
        Case{R"({"type":"setShuffle","shuffled":1})", "error: invalid type: integer `1`, expected a boolean"},
        Case{R"({"type":"setShuffle","shuffled":null})", "error: invalid type: null, expected a boolean"},
        // dropForeignOrigin takes any text, not an origin name.
        Case{R"({"type":"dropForeignOrigin","origin":"userQueued"})",
             R"({"type":"dropForeignOrigin","origin":"userQueued"})"},
        Case{R"({"type":"dropForeignOrigin","origin":{}})", "error: invalid type: map, expected a string"},
        // Records inside an event are read on the event road.
        Case{R"({"type":"queueNext","entry":{"id":"a","item":["track","m",null,null,null,null,null],"card":["T"],"origin":"context"}})",
             "error: invalid length 7, expected 6 elements in sequence"},
        Case{R"({"type":"queueNext","entry":{"id":"a","item":["track","m"],"card":["T"],"origin":{"userQueued":{}}}})",
             R"({"type":"queueNext","entry":{"id":"a","item":{"kind":"TRACK","mediaId":"m","targetKey":null,"source":null,"playbackUrl":null,"gapless":null},"card":{"title":"T","subtitle":null,"description":null,"artwork":[],"durationMs":null,"people":[],"tags":[],"year":null,"seriesTitle":null,"seasonNumber":null,"episodeNumber":null,"albumTitle":null,"artistCredit":null,"trackNumber":null,"extra":null},"origin":"userQueued"}})"}));

// read_queue_event also accepts a value parsed by nlohmann directly and gives the same messages as
// for text. The result is a variant, so the payload is taken with std::get.
TEST(EventValue, AnEventHandedOverAsAnNlohmannValueReadsLikeText) {
  // The object lacks to, which move requires.
  auto event = read_queue_event(nlohmann::ordered_json::parse(R"({"type":"move","from":1})"));
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error(), "missing field `to`");
  auto ok = read_queue_event(nlohmann::ordered_json::parse(R"(["playlistAdvanced","m9"])"));
  ASSERT_TRUE(ok) << ok.error();
  // PlaylistAdvanced's media_id is filled from the second array element.
  EXPECT_EQ(std::get<PlaylistAdvanced>(*ok).media_id, "m9");
}

// ----- written effects and deltas -----

QueueEntry small_entry() {
  // Sets only id, media id and title; small_entry_text shows the defaults the other fields take
  // when written, kind TRACK and origin context among them.
  QueueEntry e;
  e.id = "a";
  e.item.media_id = "m";
  e.card.title = "T";
  return e;
}

// Compact text of small_entry(), reused inside several effect rows below.
const std::string small_entry_text =
    R"({"id":"a","item":{"kind":"TRACK","mediaId":"m","targetKey":null,"source":null,"playbackUrl":null,"gapless":null},"card":{"title":"T","subtitle":null,"description":null,"artwork":[],"durationMs":null,"people":[],"tags":[],"year":null,"seriesTitle":null,"seasonNumber":null,"episodeNumber":null,"albumTitle":null,"artistCredit":null,"trackNumber":null,"extra":null},"origin":"context"})";

// Each row pairs an effect with its exact compact text: the tag first, then the fields in a fixed
// order. An EmitDelta is written as its delta alone, under the delta's own tag such as
// cursorMoved, with no emitDelta wrapper around it.
TEST(EffectWriting, TagFirstThenFieldsInOrder) {
  const struct {
    QueueEffect effect;
    std::string text;
  } rows[] = {
      {EmitDelta{CursorMoved{"a", 1, 5}}, R"({"type":"cursorMoved","entryId":"a","index":1,"revision":5})"},
      {EmitDelta{EntryAdded{2, small_entry(), 3}},
       R"({"type":"entryAdded","index":2,"entry":)" + small_entry_text + R"(,"revision":3})"},
      {EmitDelta{EntryRemoved{"a", 4}}, R"({"type":"entryRemoved","entryId":"a","revision":4})"},
      {EmitDelta{EntryMoved{0, 2, 7}}, R"({"type":"entryMoved","from":0,"to":2,"revision":7})"},
      {EmitDelta{RepeatChanged{Repeat::all, 8}}, R"({"type":"repeatChanged","repeat":"all","revision":8})"},
      {EmitDelta{OrderChanged{Order{true, 6, {2, 0, 1}}, 6}},
       R"({"type":"orderChanged","order":{"type":"shuffled","seed":6,"perm":[2,0,1]},"revision":6})"},
      {QueueEnded{small_entry(), QueueEndReason::user_skip},
       R"({"type":"queueEnded","last":)" + small_entry_text + R"(,"reason":"userSkip"})"},
      {LoadItem{small_entry(), 0, true}, R"({"type":"loadItem","entry":)" + small_entry_text + R"(,"startMs":0,"autoplay":true})"},
      {PreloadNext{small_entry(), 8000}, R"({"type":"preloadNext","entry":)" + small_entry_text + R"(,"leadMs":8000})"},
      {RequestWindow{SeasonContext{"s", 2}, 0, 200},
       R"({"type":"requestWindow","context":{"type":"season","seriesId":"s","season":2},"offset":0,"limit":200})"},
      {QueueNeedsMore{BrowseRowContext{"k"}, 1},
       R"({"type":"queueNeedsMore","context":{"type":"browseRow","key":"k"},"remaining":1})"},
      {EmitSnapshot{QueueSnapshot{}},
       R"({"type":"emitSnapshot","context":null,"entries":[],"userQueue":[],"cursor":null,"order":{"type":"linear"},"repeat":"off","revision":0})"},
      {SetTimer{QueueTimerId::dwell, 5000}, R"({"type":"setTimer","id":"dwell","afterMs":5000})"},
      {CancelTimer{QueueTimerId::dwell}, R"({"type":"cancelTimer","id":"dwell"})"},
  };
  // Every row is run in both directions, so a row that writes correctly but reads back differently
  // still fails.
  for (const auto& row : rows) {
    const std::string text = json::write_compact(nlohmann::ordered_json(row.effect));
    EXPECT_EQ(text, row.text);
    // What a consumer of the reply reads back is the same effect.
    auto tree = json::parse(text);
    ASSERT_TRUE(tree);
    auto back = read_queue_effect(*tree);
    ASSERT_TRUE(back) << back.error();
    // Compared with == on the effect variant; the written text is shown on failure.
    EXPECT_TRUE(*back == row.effect) << text;
  }
}

TEST(EffectWriting, ADeltaAloneIsItsOwnObject) {
  const QueueDelta d = RepeatChanged{Repeat::one, 2};
  // A delta written on its own has the same shape it has inside EmitDelta.
  EXPECT_EQ(json::write_compact(nlohmann::ordered_json(d)), R"({"type":"repeatChanged","repeat":"one","revision":2})");
}

// Each row names the reader to use: delta true goes to read_queue_delta, false to
// read_queue_effect. The effect reader lists the delta tags among its own and has no emitDelta,
// matching the flat writing. The delta reader refuses effect-only tags such as loadItem.
TEST(EffectReading, FaultsOfTagAndShape) {
  const struct {
    std::string input;
    bool delta;
    std::string error;
  } rows[] = {
      {R"({"type":"emitDelta"})", false,
       "unknown variant `emitDelta`, expected one of `loadItem`, `preloadNext`, `requestWindow`, `queueNeedsMore`, "
       "`queueEnded`, `cursorMoved`, `entryAdded`, `entryRemoved`, `entryMoved`, `repeatChanged`, `orderChanged`, "
       "`emitSnapshot`, `setTimer`, `cancelTimer`"},
      {R"({"type":"loadItem"})", true,
       "unknown variant `loadItem`, expected one of `cursorMoved`, `entryAdded`, `entryRemoved`, `entryMoved`, "
       "`repeatChanged`, `orderChanged`"},
      {R"([1,2])", false, "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":true})", true, "invalid type: boolean `true`, expected variant identifier"},
      {R"("cancelTimer")", false, "invalid type: string \"cancelTimer\", expected internally tagged enum QueueEffect"},
      {R"(7)", true, "invalid type: integer `7`, expected internally tagged enum QueueDelta"},
      {R"(["cancelTimer"])", false,
       "invalid length 0, expected struct variant QueueEffect::CancelTimer with 1 element"},
      {R"(["entryMoved",0,1,2,3])", true, "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"cursorMoved","entryId":"a","index":1})", false, "missing field `revision`"},
  };
  for (const auto& row : rows) {
    auto tree = json::parse(row.input);
    ASSERT_TRUE(tree);
    if (row.delta) {
      auto r = read_queue_delta(*tree);
      ASSERT_FALSE(r) << row.input;
      EXPECT_EQ(r.error(), row.error);
    } else {
      auto r = read_queue_effect(*tree);
      ASSERT_FALSE(r) << row.input;
      EXPECT_EQ(r.error(), row.error);
    }
  }
}

}  // namespace
}  // namespace zelk::playback_queue
