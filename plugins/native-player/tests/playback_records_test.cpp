/*
 * Checks the readers, writers and diagnostic texts of four playback records: engine capabilities,
 * engine snapshot, load failure and keyframe index. Each reader takes a parsed ordered_json in
 * either object or array form. It returns a result that is either the record or an error string,
 * and the tests compare that string word for word. The tests cover refusals, the defaults for
 * members that are omitted or null, the exact compact text each writer produces, a write-then-read
 * round trip, and the debug_text rendering.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "zelk/core/json/writer.hpp"
#include "zelk/native_player/playback_records.hpp"

namespace zelk::native_player {
namespace {

using nlohmann::ordered_json;
using playback::CommitTolerance;
using playback::EngineMs;
using playback::PreviewCapability;
using playback::SourceMs;

// "ok" or the reader's message, so one table holds all four records.
template <class T, class F>
std::string outcome(F read, const char* text) {
  // ordered_json::parse throws on malformed JSON instead of returning an error, so every text fed
  // here is well-formed JSON, and only the reader's own refusal can reach the returned string.
  auto r = read(ordered_json::parse(text));
  return r ? "ok" : r.error();
}
// Each wrapper fixes one reader and its record type, so each table row below stays a single call
// on a JSON literal.
std::string caps(const char* text) { return outcome<EngineCapabilities>(read_engine_capabilities, text); }
std::string snapshot(const char* text) { return outcome<EngineSnapshot>(read_engine_snapshot, text); }
std::string failure(const char* text) { return outcome<LoadFailure>(read_load_failure, text); }
std::string keyframes(const char* text) { return outcome<KeyframeIndex>(read_keyframe_index, text); }

TEST(PlaybackRecords, MalformedRecordsAreRefusedWithTheirTexts) {
  struct Case {
    std::string got;
    const char* expected;
  };
  // The rows run while the array is built, so every reader is called before any comparison. In the
  // position row, 18446744073709551616 is 2^64, one past the u64 range, so the parser yields a
  // floating-point number and the reader reports it as floating point. A readyState of 5 passes
  // the u8 read but fails a later range check, while 256 and -1 already fail as u8. Key matching
  // is case-sensitive, so `PlaybackRate` does not satisfy `playbackRate`. A too-short array names
  // the struct and its seven members, while a too-long one gets a different wording.
  const Case cases[] = {
      // capabilities: unknown keys refused, enumerations by name or single-key map
      {caps(R"({"preview":"none","hlsCommitTolerance":"exact","previewMinIntervalMs":150,"extra":1})"),
       "unknown field `extra`, expected one of `preview`, `hlsCommitTolerance`, `previewMinIntervalMs`, "
       "`reprimeMs`, `reloadMs`, `failMs`, `stepSettleMs`"},
      {caps(R"({"preview":"none"})"), "missing field `hlsCommitTolerance`"},
      {caps(R"({"preview":"iframe","hlsCommitTolerance":"exact"})"),
       "unknown variant `iframe`, expected one of `iframe-concurrent`, `iframe-serial`, `main-only`, `none`"},
      {caps(R"({"preview":"none","hlsCommitTolerance":"loose"})"),
       "unknown variant `loose`, expected `exact` or `tolerant`"},
      {caps(R"({"preview":"none","hlsCommitTolerance":{"tolerant":1}})"), "invalid type: integer `1`, expected unit"},
      {caps(R"({"preview":"none","hlsCommitTolerance":{}})"), "invalid value: map, expected map with a single key"},
      {caps(R"({"preview":"none","hlsCommitTolerance":{"exact":null,"tolerant":null}})"),
       "invalid value: map, expected map with a single key"},
      {caps(R"({"preview":null,"hlsCommitTolerance":"exact"})"), "invalid type: unit value, expected string or map"},
      {caps(R"({"preview":"none","hlsCommitTolerance":"exact","failMs":-3})"),
       "invalid value: integer `-3`, expected u64"},
      {caps(R"(["none"])"), "invalid length 1, expected struct EngineCapabilities with 7 elements"},
      {caps(R"(["none","exact",1,2,3,4,5,6])"), "invalid length 8, expected 7 elements in sequence"},
      {caps("7"), "invalid type: integer `7`, expected struct EngineCapabilities"},
      // snapshot: table order decides which missing field is named
      {snapshot(R"({"position":1,"buffered":[],"isPlaying":true})"), "missing field `isBuffering`"},
      {snapshot(R"({"position":1,"buffered":[],"isPlaying":true,"isBuffering":false,"PlaybackRate":1})"),
       "missing field `playbackRate`"},
      {snapshot(R"({"position":1,"buffered":[],"isPlaying":true,"isBuffering":false,"readyState":5,"playbackRate":1})"),
       "readyState out of range: 5"},
      {snapshot(R"({"position":1,"buffered":[],"isPlaying":true,"isBuffering":false,"readyState":256,"playbackRate":1})"),
       "invalid value: integer `256`, expected u8"},
      {snapshot(R"({"position":1,"buffered":[],"isPlaying":true,"isBuffering":false,"readyState":-1,"playbackRate":1})"),
       "invalid value: integer `-1`, expected u8"},
      {snapshot(R"({"position":1,"buffered":[],"isPlaying":true,"isBuffering":false,"readyState":"4","playbackRate":1})"),
       "invalid type: string \"4\", expected u8"},
      {snapshot(R"({"position":1,"buffered":[],"isPlaying":true,"isBuffering":false,"playbackRate":null})"),
       "invalid type: unit value, expected f32"},
      {snapshot(R"({"position":1.5})"), "invalid type: floating point `1.5`, expected u64"},
      {snapshot(R"({"position":-1})"), "invalid value: integer `-1`, expected u64"},
      {snapshot(R"({"position":18446744073709551616})"),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {snapshot(R"({"position":1,"buffered":[[0,1,2]]})"), "invalid length 3, expected 2 elements in sequence"},
      {snapshot(R"({"position":1,"buffered":[[0]]})"), "invalid length 1, expected a tuple of size 2"},
      {snapshot(R"({"position":1,"buffered":[5]})"), "invalid type: integer `5`, expected a tuple of size 2"},
      {snapshot(R"({"position":1,"buffered":{}})"), "invalid type: map, expected a sequence"},
      {snapshot(R"({"position":1,"buffered":[],"isPlaying":1})"), "invalid type: integer `1`, expected a boolean"},
      {snapshot("[1000,[],true,false]"), "invalid length 4, expected struct EngineSnapshot with 7 elements"},
      {snapshot("[1000,[],true,false,false,4,1.0,0]"), "invalid length 8, expected 7 elements in sequence"},
      // failure and keyframe index
      {failure("[]"), "invalid length 0, expected struct LoadFailure with 3 elements"},
      {failure(R"({"code":5})"), "invalid type: integer `5`, expected a string"},
      {failure(R"({"code":"X","alreadyReported":"yes"})"), "invalid type: string \"yes\", expected a boolean"},
      {failure(R"({"message":"m"})"), "missing field `code`"},
      {keyframes(R"({"times":{},"complete":true,"generation":1})"), "invalid type: map, expected a sequence"},
      {keyframes(R"({"times":[1,-1],"complete":true,"generation":1})"), "invalid value: integer `-1`, expected u64"},
      {keyframes(R"({"times":[],"complete":true})"), "missing field `generation`"},
      {keyframes("null"), "invalid type: unit value, expected struct KeyframeIndex"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so one mismatched row does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(PlaybackRecords, RecordsReadWithTheirDefaults) {
  // Only the two enumerations are required; the five millisecond members stay nullopt, and the
  // comparisons below rely on that.
  const EngineCapabilities bare{PreviewCapability::none, CommitTolerance::exact};
  EXPECT_EQ(read_engine_capabilities(ordered_json::parse(R"({"preview":"none","hlsCommitTolerance":"exact"})")), bare);
  // An explicit null reads the same as an omitted key.
  EXPECT_EQ(read_engine_capabilities(
                ordered_json::parse(R"({"preview":"none","hlsCommitTolerance":"exact","previewMinIntervalMs":null})")),
            bare);
  // The array form may stop after its required members: two elements are accepted, although one
  // element was refused above.
  EXPECT_EQ(read_engine_capabilities(ordered_json::parse(R"(["none","exact"])")), bare);
  // The linux engine's own report.
  auto engine = read_engine_capabilities(
      ordered_json::parse(R"({"preview":"iframe-concurrent","hlsCommitTolerance":"exact","previewMinIntervalMs":150})"));
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->preview_min_interval_ms, 150U);
  // Only previewMinIntervalMs was sent, so all four other durations must remain unset.
  EXPECT_FALSE(engine->reprime_ms || engine->reload_ms || engine->fail_ms || engine->step_settle_ms);
  // Keys come in a different order, and enumerations use the single-key map form. A unit payload
  // may be `{}` or null, whereas the integer `1` was refused above.
  auto maps = read_engine_capabilities(
      ordered_json::parse(R"({"hlsCommitTolerance":{"tolerant":{}},"preview":{"main-only":null},"stepSettleMs":9})"));
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->hls_commit_tolerance, CommitTolerance::tolerant);
  EXPECT_EQ(maps->preview, PreviewCapability::main_only);
  EXPECT_EQ(maps->step_settle_ms, 9U);

  // The object text omits isPresenting and readyState, so they read as false and 0, matching the
  // fifth and sixth members given here.
  const EngineSnapshot snap{EngineMs{1000}, {{EngineMs{0}, EngineMs{5000}}}, true, false, false, 0, 1.0F};
  EXPECT_EQ(read_engine_snapshot(ordered_json::parse(
                R"({"position":1000,"buffered":[[0,5000]],"isPlaying":true,"isBuffering":false,"playbackRate":1})")),
            snap);
  // The array form carries all seven members in declaration order; here readyState is 4 and the
  // buffered ranges are empty.
  EngineSnapshot array_form = snap;
  array_form.buffered.clear();
  array_form.ready_state = 4;
  EXPECT_EQ(read_engine_snapshot(ordered_json::parse("[1000,[],true,false,false,4,1.0]")), array_form);

  // Message absent and alreadyReported false are the defaults, reached by omission, by explicit
  // null and by a one-element array alike.
  const LoadFailure code_only{"X", std::nullopt, false};
  EXPECT_EQ(read_load_failure(ordered_json::parse(R"({"code":"X"})")), code_only);
  EXPECT_EQ(read_load_failure(ordered_json::parse(R"({"code":"X","message":null})")), code_only);
  EXPECT_EQ(read_load_failure(ordered_json::parse(R"(["X"])")), code_only);

  // Times are kept as sent: neither sorted nor deduplicated.
  auto index = read_keyframe_index(ordered_json::parse(R"({"times":[3000,1000,1000],"complete":false,"generation":2})"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->times, (std::vector<SourceMs>{SourceMs{3000}, SourceMs{1000}, SourceMs{1000}}));
}

TEST(PlaybackRecords, WritersGiveTheCanonicalForms) {
  using core::json::write_compact;
  // The third member is preview_min_interval_ms; unset optional members are left out of the
  // written object.
  EngineCapabilities caps{PreviewCapability::iframe_concurrent, CommitTolerance::exact, 150};
  EXPECT_EQ(write_compact(write_engine_capabilities(caps)),
            R"({"preview":"iframe-concurrent","hlsCommitTolerance":"exact","previewMinIntervalMs":150})");
  // Presence, not value, decides whether an optional member is written: a fail_ms of 0 still
  // appears.
  caps.fail_ms = 0;
  EXPECT_EQ(write_compact(write_engine_capabilities(caps)),
            R"({"preview":"iframe-concurrent","hlsCommitTolerance":"exact","previewMinIntervalMs":150,"failMs":0})");

  // A rate of 0.1F is expected to be written as the short text 0.1, which also lets the round trip
  // below compare equal.
  EngineSnapshot snap{EngineMs{5}, {{EngineMs{0}, EngineMs{9}}}, true, false, true, 3, 0.1F};
  EXPECT_EQ(write_compact(write_engine_snapshot(snap)),
            R"({"position":5,"buffered":[[0,9]],"isPlaying":true,"isBuffering":false,"isPresenting":true,)"
            R"("readyState":3,"playbackRate":0.1})");
  EXPECT_EQ(read_engine_snapshot(write_engine_snapshot(snap)), snap);
  // A non-finite rate is written as null, which no reader takes back.
  snap.playback_rate = std::nanf("");
  const ordered_json nan_rate = write_engine_snapshot(snap);
  EXPECT_TRUE(nan_rate["playbackRate"].is_null());
  // The reader refuses the written null with the same text as an explicit null sent by a client.
  EXPECT_EQ(read_engine_snapshot(nan_rate).error(), "invalid type: unit value, expected f32");

  // A missing message and a false alreadyReported are both omitted; the next line shows both
  // included once set.
  EXPECT_EQ(write_compact(write_load_failure({"X", std::nullopt, false})), R"({"code":"X"})");
  EXPECT_EQ(write_compact(write_load_failure({"X", "m", true})), R"({"code":"X","message":"m","alreadyReported":true})");
  EXPECT_EQ(write_compact(write_keyframe_index({{SourceMs{2000}, SourceMs{0}}, true, 4})),
            R"({"times":[2000,0],"complete":true,"generation":4})");
}

// debug_text uses internal variant names, so `none` prints as NoPreview, and it shows optionals as
// Some/None. Quotes inside strings are escaped.
TEST(PlaybackRecords, DiagnosticTextsUseInternalAndDiagnosticNames) {
  EXPECT_EQ(debug_text(EngineCapabilities{PreviewCapability::none, CommitTolerance::tolerant, 150, std::nullopt,
                                          std::nullopt, 12000, std::nullopt}),
            "EngineCapabilities { preview: NoPreview, hls_commit_tolerance: Tolerant, preview_min_interval_ms: "
            "Some(150), reprime_ms: None, reload_ms: None, fail_ms: Some(12000), step_settle_ms: None }");
  EXPECT_EQ(debug_text(LoadFailure{"LOAD_SUPERSEDED", "gone \"now\"", true}),
            R"(LoadFailure { code: "LOAD_SUPERSEDED", message: Some("gone \"now\""), already_reported: true })");
  EXPECT_EQ(debug_text(KeyframeIndex{{SourceMs{0}, SourceMs{2000}}, false, 1}),
            "KeyframeIndex { times: [0, 2000], complete: false, generation: 1 }");
}

}  // namespace
}  // namespace zelk::native_player
