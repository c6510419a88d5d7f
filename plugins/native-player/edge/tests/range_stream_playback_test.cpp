// The FFmpeg engine playing a file through the range stream from a loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "zelk/media/ffmpeg_media_engine.hpp"
#include "zelk/native_player_edge/range_byte_stream.hpp"
#include "zelk/native_player_edge/url_opener.hpp"
#include "zelk/os/process.hpp"
#include "zelk/testing/http_server.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::native_player_edge {
namespace {

using namespace std::chrono_literals;
using media::MediaEngineEvent;

// A 1 s, 64x48 clip at 10 fps with the moov box after the media data (ffmpeg's default).
std::expected<std::string, std::string> make_moov_last_clip(const std::filesystem::path& dir) {
  // Runs ffmpeg in dir with a one-minute limit. A launch failure returns the runner's error and a
  // failed run returns ffmpeg's stderr; otherwise the written clip is read back whole as a byte
  // string. With testsrc at 10 fps for 1 s and -g 10, the clip holds 10 frames in a single group
  // starting with a keyframe, and -an leaves out audio.
  os::ProcessRequest request;
  request.program = "ffmpeg";
  request.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                  "testsrc=size=64x48:rate=10:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
                  "-pix_fmt", "yuv420p", "-g", "10", "-an", "clip.mp4"};
  request.working_dir = dir;
  request.time_limit = 60s;
  auto ran = os::run_process(request);
  if (!ran) return std::unexpected(ran.error());
  if (!ran->succeeded()) return std::unexpected(ran->stderr_text);
  std::ifstream in(dir / "clip.mp4", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Keeps every engine notification in arrival order under one mutex and wakes waiters on each. sink
// captures this, so the Events object must outlive any engine that still calls it. The two numeric
// callback arguments are dropped.
class Events {
 public:
  media::MediaEngineNotify sink() {
    return [this](MediaEngineEvent event, std::uint64_t, std::uint32_t) {
      std::lock_guard lock(mutex_);
      seen_.push_back(event);
      changed_.notify_all();
    };
  }
  // Searches the whole history, so it returns true at once if event arrived before the call, and
  // false only after timeout (20 s by default) passes without it.
  bool wait_for(MediaEngineEvent event, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return std::find(seen_.begin(), seen_.end(), event) != seen_.end(); });
  }
  bool seen(MediaEngineEvent event) {
    std::lock_guard lock(mutex_);
    return std::find(seen_.begin(), seen_.end(), event) != seen_.end();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<MediaEngineEvent> seen_;
};

TEST(RangeStreamPlayback, FfmpegPlaysAMoovLastMp4ThroughTheStream) {
  auto dir = testing::TempDir::create();
  ASSERT_TRUE(dir) << dir.error();
  auto clip = make_moov_last_clip(dir->path());
  ASSERT_TRUE(clip) << clip.error();
  // The moov box comes last: the demuxer has to read the end of the file before any frame.
  ASSERT_GT(clip->rfind("moov"), clip->find("mdat"));

  auto server = testing::LoopbackHttpServer::start().value();
  // The handler keeps its own copy of the clip, and serve_bytes answers each Range header from it.
  const std::string bytes = *clip;
  server->route("GET", "/api/stream/7/direct",
                [bytes](const testing::HttpRequest& request) { return testing::serve_bytes(request, bytes, "video/mp4"); });
  const std::string url = server->url() + "/api/stream/7/direct";
  ASSERT_TRUE(is_range_stream_url(url));
  // The same trust slot goes to both the stream and the engine's URL opener, so both use the same
  // server trust.
  auto trust = std::make_shared<ServerTrustSlot>();
  auto stream = open_range_byte_stream(trust, url);
  ASSERT_TRUE(stream) << stream.error().display();

  Events events;
  std::mutex frames_mutex;
  std::vector<double> frame_times;
  // A manual clock moves playback time only when the test advances it, so frame pacing does not
  // depend on wall time.
  auto clock = std::make_shared<media::ManualMediaClock>();
  media::FfmpegEngineOptions options;
  options.notify = events.sink();
  options.opener = make_engine_url_opener(url, trust);
  options.frame_output = [&](const media::VideoFrame& frame) {
    std::lock_guard lock(frames_mutex);
    frame_times.push_back(frame.time_seconds);
  };
  options.clock = clock;
  media::FfmpegMediaEngine engine(std::move(options));
  // The stream is moved into the engine; *stream must not be used after this.
  ASSERT_EQ(engine.set_source_from_byte_stream(std::move(*stream), url), media::kOk);
  ASSERT_TRUE(events.wait_for(MediaEngineEvent::FirstFrameReady)) << "error seen: " << events.seen(MediaEngineEvent::Error);
  EXPECT_NEAR(engine.duration().value(), 1.0, 0.15);

  ASSERT_EQ(engine.play(), media::kOk);
  const auto limit = std::chrono::steady_clock::now() + 30s;
  // Each pass waits up to 20 ms for at least one waiter on the clock and only then advances it by
  // 50 ms, so time moves only while the engine is blocked on it. A 1 s clip ends after about 20
  // advances, and the 30 s wall limit stops a stalled engine.
  while (!events.seen(MediaEngineEvent::Ended) && std::chrono::steady_clock::now() < limit)
    if (clock->wait_for_waiters(1, 20ms)) clock->advance(50ms);
  EXPECT_TRUE(events.seen(MediaEngineEvent::Ended));
  EXPECT_FALSE(events.seen(MediaEngineEvent::Error));
  std::lock_guard lock(frames_mutex);
  // 10 fps for 1 s gives 10 frames, with the last stamped near 0.9 s. The checks allow one lost
  // frame and require the last frame at or after 0.85 s.
  EXPECT_GE(frame_times.size(), 9u);
  // Asserting non-empty before back() keeps the next line from reading an empty vector.
  ASSERT_FALSE(frame_times.empty());
  EXPECT_GE(frame_times.back(), 0.85);
  EXPECT_EQ(engine.shutdown(), media::kOk);

  // Every byte came over ranged GETs.
  for (const auto& request : server->requests()) EXPECT_TRUE(request.header("Range").has_value());
}

}  // namespace
}  // namespace zelk::native_player_edge
