// Test support shared by the engine tests (no tests of its own beyond the clip sanity check).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "media_test_support.hpp"
#include "zelk/os/process.hpp"

namespace zelk::media::testing {
namespace {

// Prepends quiet-logging and overwrite flags and runs ffmpeg in `cwd` with a 60-second limit. A
// start failure or a nonzero exit records a non-fatal gtest failure and returns false, so the
// caller keeps going.
bool run_ffmpeg(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  os::ProcessRequest request;
  request.program = "ffmpeg";
  request.args = {"-hide_banner", "-loglevel", "error", "-y"};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.working_dir = cwd;
  request.time_limit = std::chrono::seconds(60);
  auto result = os::run_process(request);
  if (!result) {
    ADD_FAILURE() << "ffmpeg: " << result.error();
    return false;
  }
  if (result->exit_code != 0) {
    ADD_FAILURE() << "ffmpeg failed: " << result->stderr_text;
    return false;
  }
  return true;
}

// Only composes paths inside the clip directory and creates nothing, so it serves when an earlier
// run already made the clips.
Clips make_clip_paths() {
  Clips c;
  c.dir = ZELK_MEDIA_CLIP_DIR;
  c.faststart = c.dir / "faststart.mp4";
  c.moov_last = c.dir / "moov_last.mp4";
  c.playlist = c.dir / "clip.m3u8";
  c.not_media = c.dir / "notes.txt";
  return c;
}

Clips make_clips() {
  Clips c = make_clip_paths();
  // Three 3-second lavfi inputs (64x48 test video at 10 fps, a 440 Hz tone, silent mono) become
  // one video and two audio tracks tagged eng and fra. A GOP of 10 frames at 10 fps with no
  // B-frames and no scene-cut keyframes puts a keyframe at every second, matching the 1-second HLS
  // segments below.
  const std::vector<std::string> sources = {
      "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=3",
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3",
      "-f", "lavfi", "-i", "anullsrc=r=22050:cl=mono",
      "-t", "3", "-map", "0:v", "-map", "1:a", "-map", "2:a",
      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
      "-g", "10", "-keyint_min", "10", "-sc_threshold", "0", "-bf", "0",
      "-c:a", "aac", "-b:a", "32k",
      "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=fra"};
  // Both MP4s share the encode; +faststart puts the moov atom before the media data, while the
  // other file keeps ffmpeg's default of writing it last.
  auto faststart = sources;
  faststart.insert(faststart.end(), {"-movflags", "+faststart", c.faststart.string()});
  auto moov_last = sources;
  moov_last.push_back(c.moov_last.string());
  // If either MP4 fails, the playlist and notes are skipped; the recorded failure also stops the
  // completion marker from being written.
  if (!run_ffmpeg(faststart, c.dir) || !run_ffmpeg(moov_last, c.dir)) return c;
  // Stream-copies the faststart clip's video and first audio track into HLS; because `cwd` is the
  // clip directory, segments land there as seg0.ts, seg1.ts and so on.
  run_ffmpeg({"-i", c.faststart.string(), "-map", "0:v", "-map", "0:a:0", "-c", "copy", "-f", "hls",
              "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_filename", "seg%d.ts",
              c.playlist.string()},
             c.dir);
  // A failure to create the text file is not reported here.
  std::FILE* f = std::fopen(c.not_media.c_str(), "w");
  if (f) {
    std::fputs("These are notes, not media.\nNothing here demuxes.\n", f);
    std::fclose(f);
  }
  return c;
}

}  // namespace

// Every test program of a build shares one clip directory; the first to arrive makes the clips
// under a lock while the others wait, so ctest -j does not run ffmpeg once per case.
const Clips& clips() {
  static const Clips made = [] {
    const std::filesystem::path dir = ZELK_MEDIA_CLIP_DIR;
    std::filesystem::create_directories(dir);
    // flock serialises separate test processes; a failed open or lock is recorded as a failure,
    // but the clips are still looked up or made.
    const int lock = ::open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ADD_FAILURE() << "cannot lock " << dir;
    Clips c;
    // The marker is written only when no failure was recorded, so a broken run regenerates
    // everything next time.
    if (std::filesystem::exists(dir / ".complete-1")) {
      c = make_clip_paths();
    } else {
      c = make_clips();
      if (!::testing::Test::HasFailure()) std::ofstream(dir / ".complete-1") << "made by the media tests\n";
    }
    // Closing the descriptor releases the flock for waiting processes.
    if (lock >= 0) ::close(lock);
    return c;
  }();
  return made;
}

MediaEngineNotify EventRecorder::sink() {
  // The callback captures `this`, so the recorder must outlive every call of the sink.
  // Notification happens after the lock is released.
  return [this](MediaEngineEvent event, std::uint64_t p1, std::uint32_t p2) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({event, p1, p2});
    }
    changed_.notify_all();
  };
}

bool EventRecorder::wait_for(MediaEngineEvent event, std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts every matching event recorded so far, including those before this call; false on
  // timeout. Example: n=2 with one already seen waits for one more.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(),
                                                  [&](const Notification& x) { return x.event == event; })) >= n;
  });
}

std::size_t EventRecorder::count(MediaEngineEvent event) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(seen_.begin(), seen_.end(), [&](const Notification& x) { return x.event == event; }));
}

std::vector<MediaEngineEvent> EventRecorder::events() const {
  std::lock_guard lock(mutex_);
  std::vector<MediaEngineEvent> out;
  for (const auto& n : seen_) out.push_back(n.event);
  return out;
}

std::vector<Notification> EventRecorder::all() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

TEST(MediaClips, TheFfmpegCommandMakesEveryClip) {
  const auto& c = clips();
  for (const auto& p : {c.faststart, c.moov_last, c.playlist, c.dir / "seg0.ts"})
    EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

}  // namespace zelk::media::testing
