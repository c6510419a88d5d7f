/*
 * Exercises audio track discovery and switching, first against a scripted fake engine and then
 * against the FFmpeg engine on a clip generated by the ffmpeg tool. discover_audio_tracks walks
 * the engine's streams, keeps the audio ones in stream order as a map of language to stream index,
 * and emits one tracks-changed event whose indices are positions in that map. select_audio_track
 * takes such a map position, sets selection on every mapped stream and then applies the selections
 * once. The SinkRecorder captures emitted events, Logs captures log records, and FakeMediaEngine
 * records each engine call for ordered comparison.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "sink_recorder.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/media/fake_media_engine.hpp"
#include "zelk/media/ffmpeg_media_engine.hpp"
#include "zelk/native_player_edge/audio_tracks.hpp"
#include "zelk/os/process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::native_player_edge {
namespace {

using namespace std::chrono_literals;
using media::FakeMedia;
using media::FakeMediaEngine;
using media::FakeStream;
using media::StreamMajorType;
using testing::SinkRecorder;

// Captures every log record at debug level for the lifetime of one test; declare it before the
// code under test so nothing logged earlier is missed.
class Logs {
 public:
  // Lowers the level first so debug records reach the capture sink added next.
  Logs() {
    (void)core::set_levels("debug");
    core::add_sink(sink_, core::SinkFormat::Own);
  }
  // Detaches the sink and restores the info level, so one test's capture does not leak into the
  // next.
  ~Logs() {
    core::remove_sink(sink_);
    (void)core::set_levels("info");
  }
  // Returns the captured records whose message begins with prefix, in capture order; pending
  // records are flushed first so anything just logged is included.
  std::vector<core::CapturedRecord> starting(std::string_view prefix) {
    core::flush_logs();
    std::vector<core::CapturedRecord> out;
    for (const auto& r : sink_->records())
      if (r.message.starts_with(prefix)) out.push_back(r);
    return out;
  }

 private:
  std::shared_ptr<core::CaptureSink> sink_ = std::make_shared<core::CaptureSink>();
};

// Only the stream calls, in order.
std::vector<std::string> selection_calls(const FakeMediaEngine& engine) {
  // Calls that match neither prefix, such as attribute reads, are dropped, so the comparison sees
  // only selection changes and their single apply.
  std::vector<std::string> out;
  for (auto& call : engine.calls())
    if (call.starts_with("set_stream_selection") || call.starts_with("apply_stream_selections")) out.push_back(call);
  return out;
}

// Stream 0 is video and stream 2 is a subtitle, so the map holds streams 1, 3 and 4; three-letter
// tags come out as two-letter codes ("eng" becomes "en"), and stream 1 being selected makes
// currentIndex 0.
TEST(AudioTracks, DiscoveryListsAudioStreamsInOrderAndSelectionSwitchesOnlyThem) {
  SinkRecorder sink;
  Logs logs;
  FakeMediaEngine engine(media::MediaEngineNotify{});
  engine.load(FakeMedia{.streams = {FakeStream{.type = StreamMajorType::Video, .selected = true},
                                    FakeStream{.language = "eng", .selected = true},
                                    FakeStream{.type = StreamMajorType::Subtitle, .language = "deu"},
                                    FakeStream{.language = "fra"},
                                    FakeStream{}}});
  auto map = discover_audio_tracks(engine);
  ASSERT_TRUE(map) << map.error().display();
  EXPECT_EQ(*map, (AudioTrackMap{{"en", 1}, {"fr", 3}, {"", 4}}));
  EXPECT_EQ(sink.payloads(kTracksChangedEventName),
            std::vector<std::string>{R"({"tracks":[{"index":0,"language":"en","label":"","selected":true},)"
                                     R"({"index":1,"language":"fr","label":"","selected":false},)"
                                     R"({"index":2,"language":"","label":"","selected":false}],"currentIndex":0})"});
  // The untagged stream is kept and logged at debug level only.
  const auto untagged = logs.starting("[native-player] linux GetStreamAttribute(MF_SD_LANGUAGE) failed stream_index=4:");
  ASSERT_EQ(untagged.size(), 1u);
  EXPECT_EQ(untagged[0].level, spdlog::level::debug);

  // Map position 1 is stream 3, so streams 1 and 4 are deselected, stream 3 selected, and the
  // selections applied once; stream 0 is never touched because it is not in the map.
  ASSERT_TRUE(select_audio_track(*map, engine, 1));
  EXPECT_EQ(selection_calls(engine),
            (std::vector<std::string>{"set_stream_selection(1, false)", "set_stream_selection(3, true)",
                                      "set_stream_selection(4, false)", "apply_stream_selections"}));
  EXPECT_TRUE(engine.stream_selected(0).value()) << "video stays selected";
  EXPECT_TRUE(engine.stream_selected(3).value());
  EXPECT_EQ(sink.payloads(kTracksChangedEventName).size(), 1u) << "selection emits nothing";
}

// When several audio streams report selected, the last one wins: here "jpn" at map position 1
// becomes currentIndex.
TEST(AudioTracks, TheLastSelectedAudioStreamIsCurrentAndNoAudioMeansMinusOne) {
  SinkRecorder sink;
  FakeMediaEngine several(media::MediaEngineNotify{});
  several.load(FakeMedia{.streams = {FakeStream{.language = "eng", .selected = true},
                                     FakeStream{.language = "jpn", .selected = true}}});
  ASSERT_TRUE(discover_audio_tracks(several));
  FakeMediaEngine silent(media::MediaEngineNotify{});
  silent.load(FakeMedia{.streams = {FakeStream{.type = StreamMajorType::Video, .selected = true}}});
  // A file with no audio still succeeds with an empty map and still emits an event, with
  // currentIndex -1.
  auto none = discover_audio_tracks(silent);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(sink.payloads(kTracksChangedEventName),
            (std::vector<std::string>{R"({"tracks":[{"index":0,"language":"en","label":"","selected":false},)"
                                      R"({"index":1,"language":"ja","label":"","selected":true}],"currentIndex":1})",
                                      R"({"tracks":[],"currentIndex":-1})"}));
  // Both 0 and -1 are out of range for an empty map; the refusal happens before any engine call,
  // which the empty selection_calls check below confirms. display() prefixes the error text with
  // "linux native player: ".
  for (std::int32_t index : {0, -1}) {
    auto refused = select_audio_track(*none, silent, index);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "linux native player: audio track index out of range: " + std::to_string(index));
  }
  EXPECT_TRUE(selection_calls(silent).empty());
}

// Scripted engine failures show which reads abort discovery and which only degrade the result.
TEST(AudioTracks, EngineFailures) {
  SinkRecorder sink;
  Logs logs;
  FakeMediaEngine engine(media::MediaEngineNotify{});
  engine.load(FakeMedia{.streams = {FakeStream{.language = "eng", .selected = true}, FakeStream{.language = "fra"}}});

  // The count is the one failure that ends discovery, and then nothing is emitted.
  engine.script_result("stream_count", media::kFail);
  // Failing the stream count returns an engine error carrying the call name and code, and no event
  // is sent.
  auto failed = discover_audio_tracks(engine);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), NativePlayerError::engine("GetNumberOfStreams: E_FAIL (0x80004005)"));
  EXPECT_TRUE(sink.events().empty());

  // A stream whose type cannot be read is left out with a warning; a failed language read
  // keeps the stream without a language; a failed selection read is ignored.
  engine.script_result("stream_major_type", media::kUnexpected);
  engine.script_result("stream_language", media::kFail);
  engine.script_result("stream_selected", media::kFail);
  // The expected map shows stream 0 dropped and stream 1 kept untagged, so the assertions rely on
  // the type failure landing on stream 0 and the language failure on stream 1.
  auto map = discover_audio_tracks(engine);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (AudioTrackMap{{"", 1}}));
  const auto skipped =
      logs.starting("[native-player] linux GetStreamAttribute(MF_MT_MAJOR_TYPE) failed stream_index=0: E_UNEXPECTED");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, spdlog::level::warn);
  EXPECT_EQ(logs.starting("[native-player] linux GetStreamAttribute(MF_SD_LANGUAGE) failed stream_index=1: E_FAIL").size(),
            1u);
  // With the selection read failed, no track counts as selected, so the emitted event reports
  // selected false and currentIndex -1.
  EXPECT_EQ(sink.payloads(kTracksChangedEventName).back(),
            R"({"tracks":[{"index":0,"language":"","label":"","selected":false}],"currentIndex":-1})");

  // A hand-built map is enough for selection; discovery is not needed first.
  const AudioTrackMap two{{"en", 0}, {"fr", 1}};
  // A failing per-stream selection call is returned as an engine error naming SetStreamSelection.
  engine.script_result("set_stream_selection", media::kInvalidArg);
  EXPECT_EQ(select_audio_track(two, engine, 1).error(),
            NativePlayerError::engine("SetStreamSelection: E_INVALIDARG (0x80070057)"));
  // A failure in the final apply step is reported under ApplyStreamSelections; only the prefix is
  // checked.
  engine.script_result("apply_stream_selections", media::kShutdown);
  const auto apply = select_audio_track(two, engine, 1);
  ASSERT_FALSE(apply);
  EXPECT_TRUE(apply.error().text().starts_with("ApplyStreamSelections: ")) << apply.error().text();
}

// Waits for the engine's notifications.
class Notifications {
 public:
  // The returned callback records each event under the mutex and wakes every waiter; it captures
  // this, so the Notifications object must outlive the engine that calls it, as the declaration
  // order in the FFmpeg test ensures.
  media::MediaEngineNotify sink() {
    return [this](media::MediaEngineEvent event, std::uint64_t, std::uint32_t) {
      std::lock_guard lock(mutex_);
      seen_.push_back(event);
      changed_.notify_all();
    };
  }
  // seen_ is never cleared, so an event delivered before the call satisfies the wait at once;
  // returns false only if the event has not arrived within timeout.
  bool wait_for(media::MediaEngineEvent event, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return std::ranges::find(seen_, event) != seen_.end(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<media::MediaEngineEvent> seen_;
};

// The generated clip has a video stream at index 0, a sine tone tagged "deu" at index 1 and a
// silent track tagged "spa" at index 2, all one second long.
TEST(AudioTracks, AClipWithTwoTaggedAudioStreamsOnTheFfmpegEngine) {
  auto dir = zelk::testing::TempDir::create("zelk-audio-tracks-");
  ASSERT_TRUE(dir) << dir.error();
  const auto clip = dir->path() / "tracks.mp4";
  os::ProcessRequest ffmpeg;
  ffmpeg.program = "ffmpeg";
  ffmpeg.args = {"-hide_banner", "-loglevel", "error", "-y",
                 "-f", "lavfi", "-i", "testsrc=size=32x24:rate=5:duration=1",
                 "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=1",
                 "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono",
                 "-t", "1", "-map", "0:v", "-map", "1:a", "-map", "2:a",
                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                 "-c:a", "aac", "-b:a", "16k",
                 "-metadata:s:a:0", "language=deu", "-metadata:s:a:1", "language=spa",
                 "-movflags", "+faststart", clip.string()};
  ffmpeg.working_dir = dir->path();
  ffmpeg.time_limit = 60s;
  // Generation needs ffmpeg with libx264 on the PATH; a non-zero exit fails the test with ffmpeg's
  // stderr.
  auto made = os::run_process(ffmpeg);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->exit_code, 0) << made->stderr_text;

  SinkRecorder sink;
  Notifications notifications;
  media::FfmpegEngineOptions options;
  options.notify = notifications.sink();
  media::FfmpegMediaEngine engine(std::move(options));
  auto stream = media::file_byte_stream(clip);
  ASSERT_TRUE(stream);
  ASSERT_EQ(engine.set_source_from_byte_stream(std::move(*stream), "tracks.mp4"), media::kOk);
  // Stream attributes are read only after LoadedMetadata arrives, since discovery needs the
  // demuxed stream list.
  ASSERT_TRUE(notifications.wait_for(media::MediaEngineEvent::LoadedMetadata, 30s));

  auto map = discover_audio_tracks(engine);
  ASSERT_TRUE(map) << map.error().display();
  EXPECT_EQ(*map, (AudioTrackMap{{"de", 1}, {"es", 2}}));
  ASSERT_EQ(sink.payloads(kTracksChangedEventName).size(), 1u);
  EXPECT_EQ(sink.payloads(kTracksChangedEventName)[0],
            R"({"tracks":[{"index":0,"language":"de","label":"","selected":true},)"
            R"({"index":1,"language":"es","label":"","selected":false}],"currentIndex":0})");

  // Position 1 maps to stream 2, so stream 1 is deselected and stream 2 selected while video
  // stream 0 keeps its selection.
  ASSERT_TRUE(select_audio_track(*map, engine, 1));
  EXPECT_FALSE(engine.stream_selected(1).value());
  EXPECT_TRUE(engine.stream_selected(2).value());
  EXPECT_TRUE(engine.stream_selected(0).value()) << "the video stream is not touched";
  // Rediscovering after the switch reports the new selection as currentIndex 1.
  auto again = discover_audio_tracks(engine);
  ASSERT_TRUE(again);
  EXPECT_TRUE(sink.payloads(kTracksChangedEventName).back().ends_with(R"("currentIndex":1})"));
  // The map has two entries, so position 2 is out of range; text() omits the prefix that display()
  // adds.
  EXPECT_EQ(select_audio_track(*again, engine, 2).error().text(), "audio track index out of range: 2");
  EXPECT_EQ(engine.shutdown(), media::kOk);
}

}  // namespace
}  // namespace zelk::native_player_edge
