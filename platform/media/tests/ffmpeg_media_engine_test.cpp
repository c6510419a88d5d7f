// The FFmpeg engine on clips the ffmpeg command made for this run.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <semaphore>

#include "media_test_support.hpp"
#include "zelk/media/ffmpeg_media_engine.hpp"
#include "zelk/testing/log_capture.hpp"

namespace zelk::media::testing {
namespace {

using namespace std::chrono_literals;

// Reads nothing until the test opens the gate.
class GatedStream final : public ByteStream {
 public:
  // Wraps a byte stream so that the first read waits on a shared semaphore; seek, length and
  // position pass straight through without waiting.
  GatedStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<std::binary_semaphore> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  std::expected<std::size_t, HResult> read(std::span<std::byte> buffer) override {
    // Only the first read acquires the gate, so one release from the test opens the stream for all
    // later reads.
    if (!opened_) {
      gate_->acquire();
      opened_ = true;
    }
    return inner_->read(buffer);
  }
  HResult seek(std::uint64_t position) override { return inner_->seek(position); }
  std::optional<std::uint64_t> length() override { return inner_->length(); }
  std::uint64_t position() override { return inner_->position(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<std::binary_semaphore> gate_;
  bool opened_ = false;
};

// Collects every frame the engine hands to its frame output, for checks on count, size and timing.
class FrameRecorder {
 public:
  FrameOutput sink() {
    return [this](const VideoFrame& frame) {
      std::lock_guard lock(mutex_);
      // The list keeps only size and time with empty pixels, while last_ keeps one full copy for
      // pixel checks.
      frames_.push_back({frame.width, frame.height, frame.time_seconds, {}});
      last_ = frame;
    };
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  std::vector<VideoFrame> frames() const {  // without their pixels
    std::lock_guard lock(mutex_);
    return frames_;
  }
  VideoFrame last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<VideoFrame> frames_;
  VideoFrame last_;
};

// Serves the clip directory at http://127.0.0.1/media/ without any network: the engine reaches
// URLs only through this opener.
class ClipOpener {
 public:
  // Every URL is recorded before the prefix check, so tests can also see requests that were
  // refused.
  UrlOpener opener() {
    return [this](std::string_view url) -> std::expected<std::unique_ptr<ByteStream>, HResult> {
      {
        std::lock_guard lock(mutex_);
        asked_.emplace_back(url);
      }
      constexpr std::string_view prefix = "http://127.0.0.1/media/";
      if (!url.starts_with(prefix)) return std::unexpected(kUnsupportedScheme);
      // The part after the prefix names a file in the clip directory: .../media/seg0.ts opens
      // dir/seg0.ts.
      return file_byte_stream(clips().dir / std::string(url.substr(prefix.size())));
    };
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

// Each test builds engines from options(), which wires the recorders, the opener, the silent audio
// output and the manual clock together.
class FfmpegEngine : public ::testing::Test {
 protected:
  FfmpegEngineOptions options() {
    FfmpegEngineOptions o;
    o.notify = events.sink();
    o.opener = opener.opener();
    o.frame_output = frames.sink();
    o.audio_output = audio;
    o.clock = clock;
    return o;
  }
  // Returns once CanPlay arrives; an ASSERT inside this helper ends only the helper, so the caller
  // goes on after a failed load.
  void load(FfmpegMediaEngine& engine, const std::filesystem::path& clip) {
    auto stream = file_byte_stream(clip);
    ASSERT_TRUE(stream);
    ASSERT_EQ(engine.set_source_from_byte_stream(std::move(*stream), clip.filename().string()), kOk);
    ASSERT_TRUE(events.wait_for(MediaEngineEvent::CanPlay));
  }
  // Moves the clock a step at a time, each time the presentation thread sleeps on it, until
  // `done` holds (false after 30 s of real time).
  bool run_clock_until(const std::function<bool()>& done, std::chrono::milliseconds step = 50ms) {
    // The limit is in real time, not clock time, so a stalled engine fails the test instead of
    // hanging it.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < limit) {
      if (done()) return true;
      // The clock is advanced only once a waiter has registered, so each step matches a sleep on
      // the clock; with no sleeper after 20 ms the loop just checks done again. At 50 ms a step, 3
      // s of clip takes about 60 steps.
      if (clock->wait_for_waiters(1, 20ms)) clock->advance(step);
    }
    return done();
  }

  EventRecorder events;
  ClipOpener opener;
  FrameRecorder frames;
  std::shared_ptr<NullAudioOutput> audio = std::make_shared<NullAudioOutput>();
  std::shared_ptr<ManualMediaClock> clock = std::make_shared<ManualMediaClock>();
};

std::ptrdiff_t index_of(const std::vector<MediaEngineEvent>& events, MediaEngineEvent event) {
  auto it = std::find(events.begin(), events.end(), event);
  return it == events.end() ? -1 : it - events.begin();
}

// Both layouts are tried, since moov_last keeps its metadata at the end of the file.
TEST_F(FfmpegEngine, OpensAByteStreamWithoutBlockingAndReportsMetadataBeforeCanPlay) {
  for (const auto& clip : {clips().faststart, clips().moov_last}) {
    SCOPED_TRACE(clip.filename().string());
    EventRecorder local;
    auto o = options();
    o.notify = local.sink();
    FfmpegMediaEngine engine(std::move(o));
    auto gate = std::make_shared<std::binary_semaphore>(0);
    auto inner = file_byte_stream(clip);
    ASSERT_TRUE(inner);
    // Nothing can be read yet, so a call that waited for the source would never return.
    ASSERT_EQ(engine.set_source_from_byte_stream(std::make_unique<GatedStream>(std::move(*inner), gate), "clip.mp4"),
              kOk);
    // The gate is still closed, so kOk together with HaveNothing shows that
    // set_source_from_byte_stream did not wait for data.
    EXPECT_EQ(engine.ready_state().value(), ReadyState::HaveNothing);
    gate->release();
    ASSERT_TRUE(local.wait_for(MediaEngineEvent::CanPlay));
    const auto seen = local.events();
    // LoadStart comes first and LoadedMetadata before CanPlay; the ASSERT_GE stops a missing
    // LoadedMetadata from passing as -1.
    EXPECT_EQ(seen.front(), MediaEngineEvent::LoadStart);
    ASSERT_GE(index_of(seen, MediaEngineEvent::LoadedMetadata), 0);
    EXPECT_LT(index_of(seen, MediaEngineEvent::LoadedMetadata), index_of(seen, MediaEngineEvent::CanPlay));
    EXPECT_NEAR(engine.duration().value(), 3.0, 0.1);
    EXPECT_EQ(engine.native_video_size().value(), (VideoSize{64, 48}));
    const auto ranges = engine.buffered().value();
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_GE(ranges[0].end, 1.0);  // CanPlay waits for a second read ahead
  }
}

// The destination size is set before loading, so the first frame arrives already scaled.
TEST_F(FfmpegEngine, PutsTheFirstFrameInTheSinkOnceAtTheDestinationSize) {
  FfmpegMediaEngine engine(options());
  ASSERT_EQ(engine.update_video_stream(40, 30), kOk);
  load(engine, clips().faststart);
  ASSERT_TRUE(events.wait_for(MediaEngineEvent::FirstFrameReady));
  ASSERT_EQ(frames.count(), 1u);
  const auto first = frames.last();
  EXPECT_EQ(first.width, 40u);
  EXPECT_EQ(first.height, 30u);
  // 40 by 30 pixels at 4 bytes each is 4800 bytes.
  ASSERT_EQ(first.rgba.size(), 40u * 30u * 4u);
  // At least one byte is non-zero, so the picture is not a blank buffer.
  EXPECT_NE(std::count(first.rgba.begin(), first.rgba.end(), 0), static_cast<std::ptrdiff_t>(first.rgba.size()));
  // A seek while paused shows exactly one more picture: the landing one.
  ASSERT_EQ(engine.set_current_time(1.0, SeekMode::Approximate), kOk);
  ASSERT_TRUE(events.wait_for(MediaEngineEvent::Seeked));
  EXPECT_EQ(frames.count(), 2u);
  EXPECT_EQ(events.count(MediaEngineEvent::FirstFrameReady), 1u);
}

// The width -40 is kept as 0, so FirstFrameReady still fires but nothing reaches the frame sink.
TEST_F(FfmpegEngine, APositiveSizeIsNeededToDraw) {
  FfmpegMediaEngine engine(options());
  ASSERT_EQ(engine.update_video_stream(-40, 30), kOk);
  load(engine, clips().faststart);
  ASSERT_TRUE(events.wait_for(MediaEngineEvent::FirstFrameReady));
  EXPECT_EQ(frames.count(), 0u);
}

// Plays the moov_last clip, with the clock driven step by step until Ended arrives.
TEST_F(FfmpegEngine, PlaysOnTheClockToEnded) {
  FfmpegMediaEngine engine(options());
  load(engine, clips().moov_last);
  ASSERT_EQ(engine.play(), kOk);
  ASSERT_TRUE(run_clock_until([&] { return events.count(MediaEngineEvent::Ended) > 0; }));
  EXPECT_TRUE(engine.ended().value());
  EXPECT_TRUE(engine.paused().value());
  EXPECT_NEAR(engine.current_time().value(), engine.duration().value(), 1e-9);
  const auto shown = frames.frames();
  EXPECT_GE(shown.size(), 28u);  // 30 pictures at 10 per second
  // Timestamps must rise strictly, so no picture is shown twice or out of order.
  for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i].time_seconds, shown[i - 1].time_seconds);
  // At 48000 samples per half second of stereo, 2 × 48000 is one second of sound out of the 3 s
  // clip.
  EXPECT_GT(audio->samples_written(), 2u * 48000u);
  EXPECT_GE(events.count(MediaEngineEvent::TimeUpdate), 10u);
  EXPECT_LT(index_of(events.events(), MediaEngineEvent::Pause), index_of(events.events(), MediaEngineEvent::Ended));
}

// Approximate cases land on the keyframe at or before the target (2.5 gives 2.0, 0.95 gives 0.0);
// exact ones land on the target itself.
TEST_F(FfmpegEngine, ApproximateSeeksLandOnAKeyframeAndExactOnesWithinAFrame) {
  FfmpegMediaEngine engine(options());
  load(engine, clips().faststart);
  struct Case {
    SeekMode mode;
    double target, landed;
  };
  std::size_t seeks = 0;
  // Keyframes fall on whole seconds; pictures last 0.1 s.
  for (auto [mode, target, landed] : {Case{SeekMode::Approximate, 2.5, 2.0}, Case{SeekMode::Exact, 2.55, 2.55},
                                      Case{SeekMode::Approximate, 0.95, 0.0}, Case{SeekMode::Exact, 1.0, 1.0}}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(engine.set_current_time(target, mode), kOk);
    ASSERT_TRUE(events.wait_for(MediaEngineEvent::Seeked, ++seeks));
    EXPECT_NEAR(engine.current_time().value(), landed, 1e-6);
    const double shown = frames.last().time_seconds;
    if (mode == SeekMode::Approximate) {
      EXPECT_NEAR(shown, landed, 1e-6);
    } else {
      // For an exact seek the shown picture is the one covering the target: for 2.55 it starts at
      // 2.5, no later than the target, and ends at 2.6, after it.
      EXPECT_LE(shown, target + 1e-6);
      EXPECT_GT(shown + 0.1, target);
    }
  }
}

TEST_F(FfmpegEngine, VolumeMuteAndAudioTrackSwitchReachTheOutput) {
  FfmpegMediaEngine engine(options());
  load(engine, clips().faststart);
  // Playback runs for the rest of the test, since peak_after needs the clock to move and samples
  // to flow.
  ASSERT_EQ(engine.play(), kOk);
  // Watches the blocks written from now on.
  auto peak_after = [&](std::uint64_t samples) {
    // A block may be on its way out with the old gain: let it land first.
    EXPECT_TRUE(run_clock_until([&] { return audio->samples_written() > samples; }));
    samples = audio->samples_written();
    float peak = 0.0f;
    EXPECT_TRUE(run_clock_until([&] {
      if (audio->samples_written() > samples) peak = std::max(peak, audio->last_peak());
      return audio->samples_written() > samples + 48000;  // half a second of stereo
    }));
    return peak;
  };
  // The first window is thrown away so the start of the tone does not lower the reference peak.
  peak_after(audio->samples_written());  // past the encoder's onset
  const float full = peak_after(audio->samples_written());
  ASSERT_GT(full, 0.05f);  // the 440 Hz tone of track 0
  ASSERT_EQ(engine.set_volume(0.5), kOk);
  const float half = peak_after(audio->samples_written());
  // With a full peak of 0.8, say, the half-volume peak must fall between 0.32 and 0.48.
  EXPECT_NEAR(half, full / 2, full * 0.1);
  ASSERT_EQ(engine.set_volume(1.0), kOk);
  ASSERT_EQ(engine.set_muted(true), kOk);
  EXPECT_EQ(peak_after(audio->samples_written()), 0.0f);
  ASSERT_EQ(engine.set_muted(false), kOk);
  // Track 1 is silence at 22050 Hz mono: still written, resampled, and silent.
  ASSERT_EQ(engine.seeking().value(), false);
  ASSERT_EQ(engine.set_current_time(0.0, SeekMode::Exact), kOk);
  ASSERT_TRUE(events.wait_for(MediaEngineEvent::Seeked));
  ASSERT_EQ(engine.set_stream_selection(1, false), kOk);
  ASSERT_EQ(engine.set_stream_selection(2, true), kOk);
  // The switch takes effect only here; stream 1 off and stream 2 on were staged by the two calls
  // above.
  ASSERT_EQ(engine.apply_stream_selections(), kOk);
  EXPECT_TRUE(engine.stream_selected(2).value());
  const auto before = audio->samples_written();
  EXPECT_EQ(peak_after(before), 0.0f);
  // Samples still grow, so the silent 22050 Hz mono track is being converted and written rather
  // than dropped.
  EXPECT_GT(audio->samples_written(), before);
}

// Each source is accepted with kOk and fails later through an Error event whose parameters carry
// the MediaError code and HResult.
TEST_F(FfmpegEngine, ReportsSourcesItCannotPlay) {
  struct Case {
    const char* name;
    std::function<HResult(FfmpegMediaEngine&)> start;
    MediaError expected;
  };
  const std::vector<Case> cases = {
      {"not media",
       [](FfmpegMediaEngine& e) {
         return e.set_source_from_byte_stream(*file_byte_stream(clips().not_media), "notes.txt");
       },
       {MediaErrorCode::SourceNotSupported, kUnsupportedByteStreamType}},
      {"empty stream",
       [](FfmpegMediaEngine& e) { return e.set_source_from_byte_stream(memory_byte_stream({}), "empty.mp4"); },
       {MediaErrorCode::SourceNotSupported, kUnsupportedByteStreamType}},
      {"url the opener refuses",
       [](FfmpegMediaEngine& e) { return e.set_source("ftp://127.0.0.1/clip.mp4"); },
       {MediaErrorCode::SourceNotSupported, kUnsupportedScheme}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecorder local;
    auto o = options();
    o.notify = local.sink();
    FfmpegMediaEngine engine(std::move(o));
    ASSERT_EQ(c.start(engine), kOk);
    ASSERT_TRUE(local.wait_for(MediaEngineEvent::Error));
    const auto error = local.all().back();
    EXPECT_EQ(error.param1, static_cast<std::uint64_t>(c.expected.code));
    EXPECT_EQ(error.param2, c.expected.hr.value);
    EXPECT_EQ(engine.error().value(), c.expected);
    EXPECT_EQ(local.count(MediaEngineEvent::CanPlay), 0u);
    // After a failure the engine refuses a new source with kInvalidRequest rather than starting
    // over.
    EXPECT_EQ(engine.set_source("http://127.0.0.1/media/faststart.mp4"), kInvalidRequest);
  }
}

// The opener is asked for the playlist first and the first segment second, so segments are fetched
// through the opener.
TEST_F(FfmpegEngine, PlaysAnHlsPlaylistThroughTheOpener) {
  FfmpegMediaEngine engine(options());
  ASSERT_EQ(engine.set_source("http://127.0.0.1/media/clip.m3u8"), kOk);
  ASSERT_TRUE(events.wait_for(MediaEngineEvent::CanPlay));
  EXPECT_NEAR(engine.duration().value(), 3.0, 0.2);
  const auto asked = opener.asked();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], "http://127.0.0.1/media/clip.m3u8");
  EXPECT_EQ(asked[1], "http://127.0.0.1/media/seg0.ts");
}

// In the preview profile only the video stream is selected and only keyframes are shown, timed
// from the stream's own start.
TEST_F(FfmpegEngine, ThePreviewProfileShowsKeyFramesOnlyAtTimesFromTheStreamsStart) {
  auto o = options();
  o.preview_profile = true;
  FfmpegMediaEngine engine(std::move(o));
  // MPEG-TS segments start at 1.4 s of stream time; the preview counts from the stream's start.
  ASSERT_EQ(engine.set_source("http://127.0.0.1/media/clip.m3u8"), kOk);
  ASSERT_TRUE(events.wait_for(MediaEngineEvent::FirstFrameReady));
  // The first picture reads 0 although its segment starts at 1.4 s of stream time.
  EXPECT_NEAR(frames.last().time_seconds, 0.0, 1e-6);
  ASSERT_EQ(engine.stream_count().value(), 2u);
  EXPECT_TRUE(engine.stream_selected(0).value());
  EXPECT_FALSE(engine.stream_selected(1).value()) << "no sound in a preview";
  ASSERT_EQ(engine.set_current_time(2.0, SeekMode::Approximate), kOk);
  ASSERT_TRUE(events.wait_for(MediaEngineEvent::Seeked));
  EXPECT_NEAR(engine.current_time().value(), 2.0, 1e-6);
  EXPECT_NEAR(frames.last().time_seconds, 2.0, 1e-6);

  ASSERT_EQ(engine.set_current_time(0.0, SeekMode::Approximate), kOk);
  ASSERT_TRUE(events.wait_for(MediaEngineEvent::Seeked, 2));
  ASSERT_EQ(engine.play(), kOk);
  ASSERT_TRUE(run_clock_until([&] { return events.count(MediaEngineEvent::Ended) > 0; }));
  // Key frames fall on whole seconds: nothing in between is decoded.
  std::vector<double> shown;
  // Rounding to milliseconds lets the times be compared exactly.
  for (const auto& f : frames.frames()) shown.push_back(std::round(f.time_seconds * 1000) / 1000);
  // Expected: 0.0 from loading, 2.0 and 0.0 from the two seeks, then 1.0 and 2.0 while playing,
  // with no picture between keyframes.
  EXPECT_EQ(shown, (std::vector<double>{0.0, 2.0, 0.0, 1.0, 2.0}));
  EXPECT_EQ(audio->samples_written(), 0u);
}

TEST_F(FfmpegEngine, RefusesAPlaylistNamingAFileSegmentWithoutOpeningIt) {
  // The playlist names a local file segment by absolute path, next to the clips served over HTTP.
  const auto segment = "file://" + (clips().dir / "seg0.ts").string();
  {
    std::ofstream playlist(clips().dir / "local.m3u8");
    playlist << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n"
             << "#EXTINF:1.0,\n" << segment << "\n#EXT-X-ENDLIST\n";
  }
  zelk::testing::LogCapture logs;
  FfmpegMediaEngine engine(options());
  ASSERT_EQ(engine.set_source("http://127.0.0.1/media/local.m3u8"), kOk);
  ASSERT_TRUE(events.wait_for(MediaEngineEvent::Error));
  EXPECT_EQ(events.count(MediaEngineEvent::CanPlay), 0u);
  EXPECT_EQ(opener.asked(), (std::vector<std::string>{"http://127.0.0.1/media/local.m3u8"}));
  EXPECT_TRUE(logs.contains("media engine refused to open " + segment));
}

}  // namespace
}  // namespace zelk::media::testing
