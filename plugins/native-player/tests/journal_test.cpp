/*
 * Checks HostJournal and the text and JSON helpers around it: a ring buffer of timestamped entries
 * measured against a time base that a VirtualClock drives, deduplicated UI phase entries, and cuts
 * that respect UTF-8. It also checks the struct-style debug text of events and effects, the
 * camelCase JSON payloads, and build_trace_dump, which merges UI state, epoch, mode, session JSON,
 * journal entries and the core trace into one pretty-printed object. The journal time tests assume
 * a session start calls clear, push and reset_time_base in that order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "zelk/core/json/writer.hpp"
#include "zelk/native_player/journal.hpp"
#include "zelk/testing/virtual_clock.hpp"

namespace zelk::native_player {
namespace {

namespace pb = playback;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// 301 pushes (0 through 300) into a ring of 300, so "0" is evicted and the oldest left is "1".
TEST(HostJournal, RingKeepsTheNewest300) {
  HostJournal journal;
  for (int i = 0; i <= 300; ++i) journal.push(journal_kind::effect, std::to_string(i));
  ASSERT_EQ(journal.entries().size(), 300u);
  EXPECT_EQ(journal.entries().front().detail, "1");
  EXPECT_EQ(journal.entries().back().detail, "300");
}

// Times are whole milliseconds since the time base; the clock reaches 2000 ms before the session
// starts.
TEST(HostJournal, SessionStartEntryCountsFromThePreviousBase) {
  testing::VirtualClock clock;
  HostJournal journal(clock.steady_source());
  clock.advance(1500ms + 999us);
  journal.push(journal_kind::effect, "before");
  EXPECT_EQ(journal.entries().back().at_ms, 1500u);  // sub-millisecond remainder dropped

  // What a session start does, in its order.
  clock.advance(500ms);
  // Clearing removes entries but keeps the time base, so "start" is stamped 2000 rather than 0.
  journal.clear();
  journal.push(journal_kind::session, "start");
  // Reset after pushing "start": the reverse order would stamp it 0 and lose how long the previous
  // session ran.
  journal.reset_time_base();
  clock.advance(250ms);
  journal.push(journal_kind::core_event, "after");

  ASSERT_EQ(journal.entries().size(), 2u);
  EXPECT_EQ(journal.entries()[0], (HostJournalEntry{2000, "session", "start"}));
  EXPECT_EQ(journal.entries()[1], (HostJournalEntry{250, "coreEvent", "after"}));
  // Counted from the reset base: only the 250 ms advanced since.
  EXPECT_EQ(journal.elapsed_ms(), 250u);
}

// An entry is written only when the phase text differs from the last one journaled;
// forget_ui_phase clears that memory, so the same state is written again, giving three entries out
// of four pushes.
TEST(HostJournal, UiPhaseIsJournaledOnChangeOnly) {
  testing::VirtualClock clock;
  HostJournal journal(clock.steady_source());
  pb::UiState state;
  state.display = pb::UiMs{1200};
  journal.push_ui_phase(state);
  journal.push_ui_phase(state);
  state.phase = pb::UiPhase::holding_frame;
  journal.push_ui_phase(state);
  journal.forget_ui_phase();  // a session start
  journal.push_ui_phase(state);

  ASSERT_EQ(journal.entries().size(), 3u);
  EXPECT_EQ(journal.entries()[0].kind, "uiPhase");
  EXPECT_EQ(journal.entries()[0].detail, "Idle display=1200ms");
  EXPECT_EQ(journal.entries()[1].detail, "HoldingFrame display=1200ms");
  EXPECT_EQ(journal.entries()[2].detail, "HoldingFrame display=1200ms");
}

// Keeps at most `max` bytes without splitting a UTF-8 character, then appends "…", which is three
// bytes. For example, 199 a's plus the two-byte "é" is 201 bytes, so the cut falls before "é". "€"
// is three bytes, so with max 2 only "…" remains.
TEST(TruncateWithEllipsis, CutsOnCharacterBoundaries) {
  const std::string a200(200, 'a');
  const std::string a199(199, 'a');
  struct Case {
    std::string text;
    std::size_t max;
    std::string cut;
  };
  for (const auto& [text, max, cut] : {
           Case{a200, 200, a200},
           Case{a200 + "b", 200, a200 + "…"},
           Case{a199.substr(1) + "é", 200, a199.substr(1) + "é"},  // 200 bytes, fits
           Case{a199 + "é", 200, a199 + "…"},                      // byte 200 is inside "é"
           Case{"€", 2, "…"},                          // no whole character fits
           Case{"ab€", 4, "ab…"},
           Case{"", 0, ""},
       })
    EXPECT_EQ(truncate_with_ellipsis(text, max), cut) << text.size() << " bytes, max " << max;
}

TEST(JournalDetails, SessionStartAndNativeIngest) {
  const std::string url = "http://127.0.0.1:8096/api/stream/" + std::string(120, 'x');
  // The URL is cut to 120 bytes plus "…", and the enums print in capitalised form.
  EXPECT_EQ(session_start_detail(url, pb::DeliveryKind::direct, pb::SeekingMode::hybrid, 7, 1500, true),
            "start url=" + url.substr(0, 120) + "… delivery=Direct mode=Hybrid epochSeed=7 startMs=1500 audioOnly=true");

  const std::string long_payload = "{\"a\":\"" + std::string(300, 'y') + "\"}";
  struct Case {
    std::string name;
    std::string payload;
    std::string_view kind;
    std::string detail;
  };
  // Known event names lose their "plugin:native-player:" prefix and have their payload cut at 200
  // bytes; a name not handled is journaled as nativeUnparsed with its full name and payload.
  for (const auto& [name, payload, kind, detail] : {
           Case{"plugin:native-player:playlist-advanced", R"({"mediaId":"m"})", "nativeIn",
                R"(playlist-advanced {"mediaId":"m"})"},
           Case{"plugin:native-player:engine-event", long_payload, "nativeIn",
                "engine-event " + long_payload.substr(0, 200) + "…"},
           Case{"plugin:native-player:tracks-changed", "[]", "nativeUnparsed", "plugin:native-player:tracks-changed []"},
       }) {
    const JournalNote note = native_ingest_note(name, payload);
    EXPECT_EQ(note.kind, kind) << name;
    EXPECT_EQ(note.detail, detail) << name;
  }
}

// EngineTick and the progress TimerFired return nullopt and are not journaled; other timer ids
// still are.
TEST(JournalDetails, CoreEventsSkipTicksAndTheProgressTimer) {
  EXPECT_EQ(core_event_detail(pb::Event{pb::events::EngineTick{}}), std::nullopt);
  EXPECT_EQ(core_event_detail(pb::Event{pb::events::TimerFired{pb::PlaybackTimerId::progress}}), std::nullopt);
  EXPECT_EQ(core_event_detail(pb::Event{pb::events::TimerFired{pb::PlaybackTimerId::confirm_ladder}}),
            "TimerFired { id: ConfirmLadder }");
  EXPECT_EQ(core_event_detail(pb::Event{pb::events::PlayIntent{}}), "PlayIntent");

  pb::events::Load load;
  load.timeline = {pb::SourceMs{5}, pb::EngineMs{6}, pb::UiMs{7}};
  load.delivery = pb::DeliveryKind::streamed;
  load.autoplay = true;
  load.start = pb::UiMs{1000};
  load.epoch_seed = 3;
  // Unset fields are printed with their default values, such as mode Fast and slow_source false.
  EXPECT_EQ(debug_text(pb::Event{load}),
            "Load { timeline: Timeline { content_start_ms: SourceMs(5), engine_offset_ms: EngineMs(6), duration_ms: "
            "UiMs(7) }, delivery: Streamed, mode: Fast, autoplay: true, start: UiMs(1000), epoch_seed: SeekEpoch(3), "
            "slow_source: false }");

  pb::events::EngineLoadComplete failed;
  failed.error = pb::LoadFailure{"LOAD_FAILED", "no \"codec\"", false};
  failed.load_ms = 12;
  EXPECT_EQ(debug_text(pb::Event{failed}),
            "EngineLoadComplete { success: false, load_ms: Some(12), prepare_ms: None, first_frame_ms: None, error: "
            "Some(LoadFailure { code: \"LOAD_FAILED\", message: Some(\"no \\\"codec\\\"\"), already_reported: false }) }");

  // Long events are cut like every other detail.
  pb::events::KeyframeMapUpdated keyframes;
  // 100 keyframe times make the debug text well over 200 bytes.
  for (std::uint64_t t = 0; t < 100; ++t) keyframes.index.times.push_back(pb::SourceMs{t * 2000});
  const auto cut = core_event_detail(pb::Event{keyframes});
  ASSERT_TRUE(cut);
  // 200 ASCII bytes plus the three-byte "…".
  EXPECT_EQ(cut->size(), 200u + 3);
  EXPECT_TRUE(cut->starts_with("KeyframeMapUpdated { index: KeyframeIndex { times: [SourceMs(0), SourceMs(2000)"));
}

TEST(JournalDetails, EffectDebugTexts) {
  pb::UiState ui;
  ui.phase = pb::UiPhase::scrubbing;
  ui.display = pb::UiMs{40};
  ui.duration = pb::UiMs{90000};
  ui.is_playing = true;
  ui.buffered_ranges = {{pb::UiMs{0}, pb::UiMs{10}}, {pb::UiMs{20}, pb::UiMs{30}}};

  struct Case {
    pb::Effect effect;
    std::string text;
  };
  // Floats always show a fractional part (1.0, not 1), ids and epochs print in their wrapped
  // forms, and strings are quoted with escapes.
  for (const auto& [effect, text] : {
           Case{pb::effects::EnginePlay{}, "EnginePlay"},
           Case{pb::effects::EngineSetRate{1.0f}, "EngineSetRate { rate: 1.0 }"},
           Case{pb::effects::EngineSetRate{1.25f}, "EngineSetRate { rate: 1.25 }"},
           Case{pb::effects::EngineSetAudioTrack{2}, "EngineSetAudioTrack { index: 2 }"},
           Case{pb::effects::EnginePreviewSeek{4, 2, pb::EngineMs{5000}, pb::PreviewRoute::none},
                "EnginePreviewSeek { preview_id: 4, epoch: SeekEpoch(2), target: EngineMs(5000), via: NoPreview }"},
           Case{pb::effects::EngineCommitSeek{9, 3, pb::EngineMs{7}, pb::CommitTolerance::tolerant, true},
                "EngineCommitSeek { seek_id: 9, epoch: SeekEpoch(3), target: EngineMs(7), tolerance: Tolerant, "
                "resume_after_commit: true }"},
           Case{pb::effects::CancelPreview{5}, "CancelPreview { epoch: SeekEpoch(5) }"},
           Case{pb::effects::RecoverPrime{5, pb::SourceMs{60000}}, "RecoverPrime { epoch: SeekEpoch(5), t: SourceMs(60000) }"},
           Case{pb::effects::EngineReload{1, pb::EngineMs{2}}, "EngineReload { epoch: SeekEpoch(1), at: EngineMs(2) }"},
           Case{pb::effects::ServerNotifySeek{6, pb::SeekIntent::commit, pb::SourceMs{8}, pb::SeekingMode::accurate},
                "ServerNotifySeek { epoch: SeekEpoch(6), intent: Commit, t: SourceMs(8), mode: Accurate }"},
           Case{pb::effects::ReportProgress{pb::UiMs{15000}}, "ReportProgress { position: UiMs(15000) }"},
           Case{pb::effects::SetTimer{pb::PlaybackTimerId::preview_settle_deadline, 300},
                "SetTimer { id: PreviewSettleDeadline, after_ms: 300 }"},
           Case{pb::effects::CancelTimer{pb::PlaybackTimerId::resume_fallback}, "CancelTimer { id: ResumeFallback }"},
           Case{pb::effects::EmitUi{ui},
                "EmitUi(UiState { phase: Scrubbing, display: UiMs(40), holding_frame: false, is_playing: true, "
                "is_buffering: false, duration: UiMs(90000), buffered_ranges: [BufferedRange { start_ms: 0, end_ms: "
                "10 }, BufferedRange { start_ms: 20, end_ms: 30 }] })"},
           Case{pb::effects::Trace{pb::TraceEntry{17, "say \"hi\"\n"}},
                "Trace(TraceEntry { at: KernelInstant(17), note: \"say \\\"hi\\\"\\n\" })"},
           Case{pb::effects::SessionEnded{}, "SessionEnded { reason: EngineEnded }"},
       })
    EXPECT_EQ(debug_text(effect), text);

  // EmitUi and Trace share one label, and Trace is not journaled as an effect, while
  // FetchKeyframeMap is labelled by its own name and is journaled.
  EXPECT_EQ(effect_label(pb::effects::EmitUi{ui}), "emitUi/trace");
  EXPECT_EQ(effect_label(pb::effects::Trace{}), "emitUi/trace");
  EXPECT_FALSE(journals_effect(pb::effects::Trace{}));
  EXPECT_TRUE(journals_effect(pb::effects::FetchKeyframeMap{}));
  EXPECT_EQ(effect_label(pb::effects::FetchKeyframeMap{}), "FetchKeyframeMap");
  EXPECT_EQ(effect_failed_detail("EnginePlay", "playback host: x"), "EnginePlay → playback host: x");
  EXPECT_EQ(effect_skipped_detail("emitUi/trace"), "emitUi/trace → unsupported (skipped)");
  EXPECT_EQ(effect_unsupported_detail("EnginePause"), "EnginePause → unsupported");
}

TEST(JournalPayloads, WrittenForms) {
  pb::UiState ui;
  ui.phase = pb::UiPhase::holding_frame;
  ui.display = pb::UiMs{3};
  ui.holding_frame = true;
  ui.duration = pb::UiMs{10};
  ui.buffered_ranges = {{pb::UiMs{1}, pb::UiMs{2}}};
  const std::string ui_text =
      R"({"phase":"holdingFrame","display":3,"holdingFrame":true,"isPlaying":false,"isBuffering":false,)"
      R"("duration":10,"bufferedRanges":[{"startMs":1,"endMs":2}]})";
  // ui_state_text yields the same compact text as writing ui_state_json, with keys in declaration
  // order.
  EXPECT_EQ(ui_state_text(ui), ui_text);
  EXPECT_EQ(core::json::write_compact(ui_state_json(ui)), ui_text);
  EXPECT_EQ(core::json::write_compact(progress_payload(pb::UiMs{42})), R"({"positionMs":42})");
  EXPECT_EQ(core::json::write_compact(session_ended_payload(pb::SessionEndReason::engine_ended)),
            R"({"reason":"engineEnded"})");
  EXPECT_EQ(core::json::write_compact(to_json(HostJournalEntry{5, "effect", "EnginePlay"})),
            R"({"atMs":5,"kind":"effect","detail":"EnginePlay"})");
}

TEST(TraceDump, PrettyInKeyOrderWithNulls) {
  testing::VirtualClock clock;
  HostJournal journal(clock.steady_source());
  clock.advance(7ms);
  journal.push(journal_kind::session, "iframePlaylistBase=x");

  // Empty, truncated, and valid-with-trailing-text inputs all end up as "coreTrace": null rather
  // than as a string.
  for (const std::string malformed : {"", "{", "{\"a\":1} tail"}) {
    // A nullopt session is written as null; the dump is indented by two spaces and keeps insertion
    // order.
    const std::string dump = build_trace_dump(TraceDumpParts{pb::UiState{}, 4, pb::SeekingMode::accurate,
                                                             std::nullopt, journal, malformed});
    EXPECT_EQ(dump,
              "{\n"
              "  \"uiState\": {\n"
              "    \"phase\": \"idle\",\n"
              "    \"display\": 0,\n"
              "    \"holdingFrame\": false,\n"
              "    \"isPlaying\": false,\n"
              "    \"isBuffering\": false,\n"
              "    \"duration\": 0,\n"
              "    \"bufferedRanges\": []\n"
              "  },\n"
              "  \"epoch\": 4,\n"
              "  \"mode\": \"accurate\",\n"
              "  \"session\": null,\n"
              "  \"hostJournal\": [\n"
              "    {\n"
              "      \"atMs\": 7,\n"
              "      \"kind\": \"session\",\n"
              "      \"detail\": \"iframePlaylistBase=x\"\n"
              "    }\n"
              "  ],\n"
              "  \"coreTrace\": null\n"
              "}")
        << "core trace " << malformed;
  }
}

TEST(TraceDump, FromALiveCore) {
  HostJournal journal;
  pb::PlaybackCore core = pb::playback_core_new(pb::PlaybackTuning{});
  pb::events::Load load;
  load.timeline.duration_ms = pb::UiMs{60000};
  load.epoch_seed = 11;
  load.mode = pb::SeekingMode::hybrid;
  (void)pb::playback_core_handle(core, load, 0);

  // The core has handled exactly one Load, which is the single event expected in its trace below.
  PlaybackSessionStartRequest request;
  request.playback_url = "http://127.0.0.1/api/stream/m1";
  request.delivery = pb::DeliveryKind::direct;
  request.mode = pb::SeekingMode::accurate;
  request.start_ms = 1500;
  request.epoch_seed = 9;
  request.timeline = {pb::SourceMs{100}, pb::EngineMs{0}, pb::UiMs{60000}};
  request.keyframes_url = "http://127.0.0.1/api/hls/m1/keyframes";
  request.audio_only = true;
  // Unset optional fields of the request are written as null.
  const Json session = trace_session_json(request);
  EXPECT_EQ(core::json::write_compact(session),
            R"({"playbackUrl":"http://127.0.0.1/api/stream/m1","delivery":"direct","mode":"accurate",)"
            R"("autoplay":false,"startMs":1500,"epochSeed":9,)"
            R"("timeline":{"contentStartMs":100,"engineOffsetMs":0,"durationMs":60000},"seekNotifyUrl":null,)"
            R"("keyframesUrl":"http://127.0.0.1/api/hls/m1/keyframes","iframePlaylistBase":null})");
  // Parsed in key order so the section order of the dump can be checked.
  const auto dump = core::json::parse_ordered(build_trace_dump(core, journal, session));
  ASSERT_TRUE(dump) << dump.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dump->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"uiState", "epoch", "mode", "session", "hostJournal", "coreTrace"}));
  // Mode and epoch come from the core, not from the session request, which says accurate.
  EXPECT_EQ((*dump)["mode"], "hybrid");
  EXPECT_EQ((*dump)["epoch"], core.epoch());
  EXPECT_EQ((*dump)["uiState"]["duration"], 60000);
  EXPECT_EQ((*dump)["session"], session);
  // The core's own trace, embedded as JSON rather than as a string.
  ASSERT_TRUE((*dump)["coreTrace"].is_object());
  EXPECT_EQ((*dump)["coreTrace"]["events"].size(), 1u);
}

}  // namespace
}  // namespace zelk::native_player
