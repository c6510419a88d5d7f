// What every MediaEngine promises, run on the fake and on the FFmpeg engine alike.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "media_test_support.hpp"
#include "zelk/media/fake_media_engine.hpp"
#include "zelk/media/ffmpeg_media_engine.hpp"

namespace zelk::media::testing {
namespace {

using namespace std::chrono_literals;

// An engine under test, able to reach the loaded state with the shared clip's layout: one video
// stream and two audio streams tagged "eng" and "fra", the first audio selected.
class Harness {
 public:
  // The virtual destructor lets MediaEngineContract own either harness through a
  // unique_ptr<Harness>.
  virtual ~Harness() = default;
  virtual MediaEngine& engine() = 0;
  // Brings the engine to the loaded state with the shared clip's layout; the FFmpeg version
  // returns once CanPlay has arrived.
  virtual void load() = 0;
  // Lets a seek that was just started land.
  virtual void settle_seek() = 0;
  // Declared in the base, so it is built before any subclass member whose initializer takes
  // events.sink().
  EventRecorder events;
};

// Loads the fake with a description that matches the clip, so the same expectations hold for both
// engines.
class FakeHarness final : public Harness {
 public:
  MediaEngine& engine() override { return fake_; }
  void load() override {
    fake_.load({.duration = 3.0,
                .video_size = VideoSize{64, 48},
                .streams = {{StreamMajorType::Video, std::nullopt, true},
                            {StreamMajorType::Audio, "eng", true},
                            {StreamMajorType::Audio, "fra", false}}});
  }
  // The fake holds a seek open until finish_seek, which lets a test see the seeking state before
  // the seek lands.
  void settle_seek() override { fake_.finish_seek(); }

 private:
  FakeMediaEngine fake_{events.sink()};
};

class FfmpegHarness final : public Harness {
 public:
  // engine_ is built from options(), which reads clock_; clock_ is declared before engine_, so it
  // exists by then.
  FfmpegHarness() : engine_(options()) {}
  FfmpegEngineOptions options() {
    FfmpegEngineOptions o;
    o.notify = events.sink();
    o.clock = clock_;
    return o;
  }
  MediaEngine& engine() override { return engine_; }
  void load() override {
    auto stream = file_byte_stream(clips().faststart);
    ASSERT_TRUE(stream);
    ASSERT_EQ(engine_.set_source_from_byte_stream(std::move(*stream), "clip.mp4"), kOk);
    ASSERT_TRUE(events.wait_for(MediaEngineEvent::CanPlay));
  }
  // Waits for one Seeked more than have arrived so far.
  void settle_seek() override {
    const auto before = events.count(MediaEngineEvent::Seeked);
    ASSERT_TRUE(events.wait_for(MediaEngineEvent::Seeked, before + 1));
  }

 private:
  // A ManualMediaClock moves only when advance is called, so time the engine reads from it stands
  // still unless a test drives it.
  std::shared_ptr<ManualMediaClock> clock_ = std::make_shared<ManualMediaClock>();
  FfmpegMediaEngine engine_;
};

// Pairs a printable name with a factory, because a harness holds a mutex and an engine and so
// cannot itself be a copied test parameter.
struct EngineKind {
  const char* name;
  std::function<std::unique_ptr<Harness>()> make;
};
// googletest calls PrintTo to show the parameter in failure messages, so they show the name rather
// than raw bytes of the struct.
void PrintTo(const EngineKind& kind, std::ostream* os) { *os << kind.name; }

class MediaEngineContract : public ::testing::TestWithParam<EngineKind> {
 protected:
  // A fresh harness per test, so no engine state carries over between tests.
  void SetUp() override { harness_ = GetParam().make(); }
  MediaEngine& engine() { return harness_->engine(); }
  std::unique_ptr<Harness> harness_;
};

// Before any source is loaded, stream and size queries and selection refuse with kInvalidRequest,
// while duration answers NaN and ready state answers HaveNothing instead of failing.
TEST_P(MediaEngineContract, StreamQueriesWaitForMetadata) {
  EXPECT_EQ(failure_of(engine().stream_count()), kInvalidRequest);
  EXPECT_EQ(engine().set_stream_selection(0, true), kInvalidRequest);
  EXPECT_EQ(failure_of(engine().native_video_size()), kInvalidRequest);
  EXPECT_TRUE(std::isnan(engine().duration().value()));
  EXPECT_EQ(engine().ready_state().value(), ReadyState::HaveNothing);
}

// The clip's three-letter tags come back as two-letter codes ("eng" becomes "en"); index 3 is one
// past the last of the three streams, so it fails with kInvalidArg rather than kInvalidRequest.
TEST_P(MediaEngineContract, LoadedStateReportsStreamsAndMetadata) {
  harness_->load();
  EXPECT_NEAR(engine().duration().value(), 3.0, 0.1);
  EXPECT_EQ(engine().native_video_size().value(), (VideoSize{64, 48}));
  EXPECT_GE(engine().ready_state().value(), ReadyState::HaveFutureData);
  ASSERT_EQ(engine().stream_count().value(), 3u);
  EXPECT_EQ(engine().stream_major_type(0).value(), StreamMajorType::Video);
  EXPECT_EQ(engine().stream_major_type(1).value(), StreamMajorType::Audio);
  EXPECT_EQ(engine().stream_language(1).value(), "en");
  EXPECT_EQ(engine().stream_language(2).value(), "fr");
  EXPECT_TRUE(engine().stream_selected(1).value());
  EXPECT_FALSE(engine().stream_selected(2).value());
  EXPECT_EQ(failure_of(engine().stream_major_type(3)), kInvalidArg);
  EXPECT_EQ(engine().set_stream_selection(3, true), kInvalidArg);
}

// set_stream_selection only stages a change: stream 1 still reads selected until
// apply_stream_selections, and the untouched video stream 0 keeps its selection afterwards.
TEST_P(MediaEngineContract, SelectionsTakeEffectOnlyWhenApplied) {
  harness_->load();
  ASSERT_EQ(engine().set_stream_selection(1, false), kOk);
  ASSERT_EQ(engine().set_stream_selection(2, true), kOk);
  EXPECT_TRUE(engine().stream_selected(1).value());
  ASSERT_EQ(engine().apply_stream_selections(), kOk);
  EXPECT_FALSE(engine().stream_selected(1).value());
  EXPECT_TRUE(engine().stream_selected(2).value());
  EXPECT_TRUE(engine().stream_selected(0).value());
}

// A loaded engine starts paused, and pausing after play does not count as ended.
TEST_P(MediaEngineContract, PlayAndPauseFlipPaused) {
  harness_->load();
  EXPECT_TRUE(engine().paused().value());
  ASSERT_EQ(engine().play(), kOk);
  EXPECT_FALSE(engine().paused().value());
  ASSERT_EQ(engine().pause(), kOk);
  EXPECT_TRUE(engine().paused().value());
  EXPECT_FALSE(engine().ended().value());
}

// While seeking, current_time answers the 1.5 target at once; after landing it stays within 1e-9
// of it. A NaN target is refused.
TEST_P(MediaEngineContract, CurrentTimeReadsTheTargetWhileSeeking) {
  harness_->load();
  ASSERT_EQ(engine().set_current_time(1.5, SeekMode::Exact), kOk);
  EXPECT_TRUE(engine().seeking().value());
  EXPECT_DOUBLE_EQ(engine().current_time().value(), 1.5);
  harness_->settle_seek();
  EXPECT_FALSE(engine().seeking().value());
  EXPECT_NEAR(engine().current_time().value(), 1.5, 1e-9);
  EXPECT_EQ(engine().set_current_time(std::nan(""), SeekMode::Exact), kInvalidArg);
}

// Volume is clamped into [0, 1], with NaN kept as 0; the last case leaves full volume in place.
TEST_P(MediaEngineContract, SoundFormsOfVolumeRateAndSize) {
  harness_->load();
  struct VolumeCase {
    double given, kept;
  };
  for (auto [given, kept] : {VolumeCase{0.25, 0.25}, VolumeCase{-0.5, 0.0}, VolumeCase{1.7, 1.0},
                             VolumeCase{std::nan(""), 0.0}, VolumeCase{1.0, 1.0}}) {
    ASSERT_EQ(engine().set_volume(given), kOk) << given;
    EXPECT_DOUBLE_EQ(engine().volume().value(), kept) << given;
  }
  ASSERT_EQ(engine().set_playback_rate(2.0), kOk);
  // Each refused rate leaves the earlier 2.0 in place.
  for (double refused : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(engine().set_playback_rate(refused), kInvalidArg) << refused;
    EXPECT_DOUBLE_EQ(engine().playback_rate().value(), 2.0) << refused;
  }
  ASSERT_EQ(engine().set_muted(true), kOk);
  EXPECT_TRUE(engine().muted().value());
  // A negative width is kept as 0 while the height passes through unchanged.
  ASSERT_EQ(engine().update_video_stream(-5, 30), kOk);
  EXPECT_EQ(engine().destination_size().value(), (VideoSize{0, 30}));
}

// After shutdown every entry point in the list, shutdown itself included, answers kShutdown;
// failure_of turns each query into its HResult.
TEST_P(MediaEngineContract, EveryCallFailsAfterShutdown) {
  harness_->load();
  ASSERT_EQ(engine().shutdown(), kOk);
  auto& e = engine();
  const std::vector<std::pair<const char*, std::function<HResult()>>> calls = {
      {"set_source", [&] { return e.set_source("http://127.0.0.1/x.mp4"); }},
      {"set_source_from_byte_stream",
       [&] { return e.set_source_from_byte_stream(memory_byte_stream({}), "x.mp4"); }},
      {"play", [&] { return e.play(); }},
      {"pause", [&] { return e.pause(); }},
      {"paused", [&] { return failure_of(e.paused()); }},
      {"ended", [&] { return failure_of(e.ended()); }},
      {"set_current_time", [&] { return e.set_current_time(1.0, SeekMode::Approximate); }},
      {"current_time", [&] { return failure_of(e.current_time()); }},
      {"seeking", [&] { return failure_of(e.seeking()); }},
      {"duration", [&] { return failure_of(e.duration()); }},
      {"ready_state", [&] { return failure_of(e.ready_state()); }},
      {"buffered", [&] { return failure_of(e.buffered()); }},
      {"set_playback_rate", [&] { return e.set_playback_rate(1.0); }},
      {"playback_rate", [&] { return failure_of(e.playback_rate()); }},
      {"set_volume", [&] { return e.set_volume(0.5); }},
      {"volume", [&] { return failure_of(e.volume()); }},
      {"set_muted", [&] { return e.set_muted(true); }},
      {"muted", [&] { return failure_of(e.muted()); }},
      {"error", [&] { return failure_of(e.error()); }},
      {"native_video_size", [&] { return failure_of(e.native_video_size()); }},
      {"update_video_stream", [&] { return e.update_video_stream(10, 10); }},
      {"destination_size", [&] { return failure_of(e.destination_size()); }},
      {"stream_count", [&] { return failure_of(e.stream_count()); }},
      {"stream_major_type", [&] { return failure_of(e.stream_major_type(0)); }},
      {"stream_language", [&] { return failure_of(e.stream_language(0)); }},
      {"stream_selected", [&] { return failure_of(e.stream_selected(0)); }},
      {"set_stream_selection", [&] { return e.set_stream_selection(0, true); }},
      {"apply_stream_selections", [&] { return e.apply_stream_selections(); }},
      {"shutdown", [&] { return e.shutdown(); }},
  };
  // The name goes into the failure message so a single bad entry can be told apart.
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), kShutdown) << name;
}

// The last argument names each instance after EngineKind::name, so test names end in /Fake and
// /Ffmpeg.
INSTANTIATE_TEST_SUITE_P(Engines, MediaEngineContract,
                         ::testing::Values(EngineKind{"Fake", [] { return std::make_unique<FakeHarness>(); }},
                                           EngineKind{"Ffmpeg", [] { return std::make_unique<FfmpegHarness>(); }}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace zelk::media::testing
