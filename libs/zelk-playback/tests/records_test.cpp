/*
 * Tests the playback record layer: read_event parses one JSON event line, to_json with
 * core::json::write_compact writes it back, and effects_json writes a list of effects as a JSON
 * array. The round-trip table pins the written form, with type first and the other keys in a fixed
 * order, absent optionals left out and defaults filled in. The malformed table pins fragments of
 * the reader's error texts. The remaining tests fix the names of enum values by their numeric
 * order, and the clamping of conversions between the source, engine and UI time scales.
 */
#include <gtest/gtest.h>

#include "zelk/core/json/writer.hpp"
#include "zelk/playback/records.hpp"

namespace zelk::playback {
namespace {

// Folds both outcomes into one string, so a table row can expect either the rewritten JSON or an
// "error: " text; a failed read never reaches to_json.
std::string round_trip(std::string_view text) {
  auto e = read_event(text);
  if (!e) return "error: " + e.error();
  return core::json::write_compact(to_json(*e));
}

// Each output is the canonical form rather than an echo: the second row's shuffled keys come back
// in the fixed order, and its null "at" is dropped as if absent.
TEST(PlaybackRecords, EventsWriteBackInTheirOwnForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The fourth and fifth rows show alreadyReported written only when true. The engineTick row
  // shows isPresenting and readyState written as false and 0 although the input lacks them.
  const Case cases[] = {
      // optional fields left out when absent, null reads as absent
      {R"({"type":"seekInput","seq":3,"source":"wheel","kind":"cancel"})",
       R"({"type":"seekInput","seq":3,"source":"wheel","kind":"cancel"})"},
      {R"({"kind":"step","deltaMs":-500,"at":null,"source":"dpad","seq":9,"type":"seekInput"})",
       R"({"type":"seekInput","seq":9,"source":"dpad","kind":"step","deltaMs":-500})"},
      {R"({"type":"engineLoadComplete","success":true})", R"({"type":"engineLoadComplete","success":true})"},
      {R"({"type":"engineLoadComplete","success":false,"firstFrameMs":7,"error":{"code":"X","alreadyReported":false}})",
       R"({"type":"engineLoadComplete","success":false,"firstFrameMs":7,"error":{"code":"X"}})"},
      {R"({"type":"engineLoadComplete","success":false,"error":{"code":"X","message":"m","alreadyReported":true}})",
       R"({"type":"engineLoadComplete","success":false,"error":{"code":"X","message":"m","alreadyReported":true}})"},
      // snapshot defaults, f32 rate in its shortest form, unknown keys skipped
      {R"({"type":"engineTick","snapshot":{"position":5,"buffered":[[0,9]],"isPlaying":true,"isBuffering":false,"playbackRate":0.1,"extra":1}})",
       R"({"type":"engineTick","snapshot":{"position":5,"buffered":[[0,9]],"isPlaying":true,"isBuffering":false,"isPresenting":false,"readyState":0,"playbackRate":0.1}})"},
      {R"({"type":"load","timeline":{"contentStartMs":1,"engineOffsetMs":2,"durationMs":3},"delivery":"direct","mode":"hybrid","autoplay":true,"start":4,"epoch_seed":5,"slow_source":false})",
       R"({"type":"load","timeline":{"contentStartMs":1,"engineOffsetMs":2,"durationMs":3},"delivery":"direct","mode":"hybrid","autoplay":true,"start":4,"epoch_seed":5,"slow_source":false})"},
      {R"({"type":"engineCapabilitiesReported","caps":{"preview":"main-only","hlsCommitTolerance":"tolerant","failMs":9}})",
       R"({"type":"engineCapabilitiesReported","caps":{"preview":"main-only","hlsCommitTolerance":"tolerant","failMs":9}})"},
      // keyframe times are kept as given (the core normalises them when it takes the index in)
      {R"({"type":"keyframeMapUpdated","index":{"times":[8000,0,4000,4000],"complete":true,"generation":2}})",
       R"({"type":"keyframeMapUpdated","index":{"times":[8000,0,4000,4000],"complete":true,"generation":2}})"},
      // the snake-case spelling of deltaMs
      {R"({"type":"seekInput","seq":1,"source":"key","kind":"step","delta_ms":250})",
       R"({"type":"seekInput","seq":1,"source":"key","kind":"step","deltaMs":250})"},
      {R"({"type":"playIntent"})", R"({"type":"playIntent"})"},
      {R"({"type":"enginePreviewSettled","previewId":1,"landed":2,"outcome":"timedOut"})",
       R"({"type":"enginePreviewSettled","previewId":1,"landed":2,"outcome":"timedOut"})"},
  };
  // The input row is streamed into the failure message, so a mismatch names the case that broke.
  for (const Case& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;
}

// Only a fragment of each error has to appear, so context the reader adds around it does not break
// a row.
TEST(PlaybackRecords, MalformedEventsAreRefusedWithTheReaderTexts) {
  struct Case {
    const char* in;
    const char* error_part;
  };
  // readyState fails in two different ways: 256 fails the u8 read itself, while 5 fits a u8 and is
  // then refused by a range check. load accepts only epoch_seed, so epochSeed reads as that field
  // missing, while seekInput takes delta_ms as a second spelling of deltaMs. Giving both spellings
  // counts as a duplicate.
  const Case cases[] = {
      {R"({"type":"load","timeline":{"contentStartMs":0,"engineOffsetMs":0,"durationMs":0},"delivery":"direct","mode":"fast","autoplay":true,"start":0,"epochSeed":1,"slow_source":false})",
       "missing field `epoch_seed`"},
      {R"({"type":"engineTick","snapshot":{"position":5,"buffered":[],"isPlaying":true,"isBuffering":false,"readyState":5,"playbackRate":1}})",
       "readyState out of range: 5"},
      {R"({"type":"seekTo","target":1,"target":2})", "duplicate field `target`"},
      {R"({"type":"warp"})", "unknown variant `warp`"},
      {R"({"type":"timerFired","id":"Progress"})", "unknown variant `Progress`"},
      {R"({"type":"seekTo","target":-1})", "invalid value"},
      {R"({"type":"seekInput","seq":1,"source":"key","kind":"step","deltaMs":1,"delta_ms":2})",
       "duplicate field `deltaMs`"},
      {R"({"type":"engineCapabilitiesReported","caps":{"preview":"none","hlsCommitTolerance":"exact","x":1}})",
       "unknown field `x`, expected one of `preview`, `hlsCommitTolerance`, `previewMinIntervalMs`, `reprimeMs`, "
       "`reloadMs`, `failMs`, `stepSettleMs`"},
      {R"({"type":"engineTick","snapshot":{"position":5,"buffered":[],"isPlaying":true,"isBuffering":false,"readyState":256,"playbackRate":1}})",
       "invalid value: integer `256`, expected u8"},
  };
  for (const Case& c : cases) {
    auto e = read_event(c.in);
    // ASSERT ends the test on a row that parses, so error() is never read from a successful
    // result.
    ASSERT_FALSE(e) << c.in;
    EXPECT_NE(e.error().find(c.error_part), std::string::npos) << e.error();
  }
}

// Builds one effect of each kind and checks the whole array text at once. A default UiState writes
// as phase idle with zeros and an empty buffered list, SessionEnded{} writes reason engineEnded,
// confirm_ladder writes as confirmLadder, and the float rate 4 is written as 4.0.
TEST(PlaybackRecords, EffectsWriteTheirJsonForms) {
  const std::vector<Effect> list = {
      effects::SetTimer{PlaybackTimerId::confirm_ladder, 800},
      effects::EmitUi{UiState{}},
      effects::EngineSetRate{4.0F},
      effects::EngineCommitSeek{7, 3, EngineMs{4000}, CommitTolerance::tolerant, true},
      effects::EnginePreviewSeek{1, 2, EngineMs{9}, PreviewRoute::main_tolerant},
      effects::Trace{TraceEntry{12, "note"}},
      effects::SessionEnded{},
  };
  EXPECT_EQ(effects_json(list),
            R"([{"type":"setTimer","id":"confirmLadder","afterMs":800},)"
            R"({"type":"emitUi","phase":"idle","display":0,"holdingFrame":false,"isPlaying":false,"isBuffering":false,"duration":0,"bufferedRanges":[]},)"
            R"({"type":"engineSetRate","rate":4.0},)"
            R"({"type":"engineCommitSeek","seekId":7,"epoch":3,"target":4000,"tolerance":"tolerant","resumeAfterCommit":true},)"
            R"({"type":"enginePreviewSeek","previewId":1,"epoch":2,"target":9,"via":"main-tolerant"},)"
            R"({"type":"trace","at":12,"note":"note"},)"
            R"({"type":"sessionEnded","reason":"engineEnded"}])");
}

// Casting the raw values 1 and 2 pins the numeric order of PreviewRoute and SettlePath separately.
// Both give main-tolerant, but from different positions, so reordering either enum changes these
// names. display_name gives the PascalCase spelling.
TEST(PlaybackRecords, RoutesAndPathsKeepTheirOwnOrder) {
  EXPECT_EQ(json_name(static_cast<PreviewRoute>(1)), "main-tolerant");
  EXPECT_EQ(json_name(static_cast<SettlePath>(2)), "main-tolerant");
  EXPECT_EQ(display_name(PreviewCapability::none), "NoPreview");
  EXPECT_EQ(display_name(PreviewOutcome::timed_out), "TimedOut");
}

// With content start 1000, engine offset 500 and duration 10000, the expectations fit these rules:
// ui = engine − 500, clamped to 0..10000 (100 gives 0 and 20000 gives 10000); ui = source − 1000
// (1500 gives 500); the engine value saturates at UINT64_MAX instead of wrapping; source = ui +
// 1000.
TEST(PlaybackRecords, TimeScalesSaturateAndCap) {
  const Timeline tl{SourceMs{1000}, EngineMs{500}, UiMs{10000}};
  EXPECT_EQ(to_ui(EngineMs{100}, tl), UiMs{0});
  EXPECT_EQ(to_ui(EngineMs{20000}, tl), UiMs{10000});
  EXPECT_EQ(to_ui(SourceMs{1500}, tl), UiMs{500});
  EXPECT_EQ(to_engine(UiMs{UINT64_MAX - 1}, tl), EngineMs{UINT64_MAX});
  EXPECT_EQ(to_source(UiMs{5}, tl), SourceMs{1005});
}

}  // namespace
}  // namespace zelk::playback
