// The FFmpeg media engine against the ffmpeg command on one generated clip: decode throughput
// (playing the clip to its end on a clock that never makes the engine wait, against
// `ffmpeg -i clip -f null -`) and first-frame time (source set to FirstFrameReady, against
// `ffmpeg -i clip -frames:v 1 -f null -`). Counters give both times per iteration and their
// ratio, engine / ffmpeg; the command's times include its process start. Figures only, never a
// pass mark.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "zelk/media/ffmpeg_media_engine.hpp"
#include "zelk/os/process.hpp"

namespace bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds the clip once per process, on the first call, through a function-local static. It is a 10
// s 320x240 25 fps test pattern with a 440 Hz sine, encoded as ultrafast H.264 with a keyframe
// every 25 frames, plus AAC audio. A failure to generate it aborts.
const std::filesystem::path& clip() {
  static const std::filesystem::path path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "zelk-engine-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    const auto out = std::filesystem::path(dir) / "clip.mp4";
    zelk::os::ProcessRequest request;
    request.program = "ffmpeg";
    request.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=320x240:rate=25:duration=10", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-shortest", out.string()};
    request.time_limit = 120s;
    auto made = zelk::os::run_process(request);
    if (!made || made->exit_code != 0) std::abort();
    // Copied into a second static because std::atexit takes a captureless function, so the lambda
    // cannot capture dir. Errors from the removal are swallowed through error_code.
    static const std::filesystem::path made_dir = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made_dir, ec);
    });
    return out;
  }();
  return path;
}

// Times one ffmpeg run on the clip: the shared input arguments, then args. The time includes
// process start and exit. A failed start or a non-zero exit aborts.
double run_ffmpeg(std::vector<std::string> args) {
  zelk::os::ProcessRequest request;
  request.program = "ffmpeg";
  request.args = {"-hide_banner", "-loglevel", "error", "-i", clip().string()};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.time_limit = 120s;
  const auto start = Clock::now();
  auto done = zelk::os::run_process(request);
  if (!done || done->exit_code != 0) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Passes engine events to the benchmark thread from whatever thread the engine notifies on. The
// flags only ever latch true, so each engine run uses its own Waiter.
class Waiter {
 public:
  zelk::media::MediaEngineNotify sink() {
    return [this](zelk::media::MediaEngineEvent e, std::uint64_t, std::uint32_t) {
      std::lock_guard lock(mutex_);
      if (e == zelk::media::MediaEngineEvent::FirstFrameReady) first_frame_ = true;
      if (e == zelk::media::MediaEngineEvent::Ended) ended_ = true;
      // Notifies on every event, even one that sets no flag. A waiter simply rechecks its
      // predicate.
      changed_.notify_all();
    };
  }
  void wait_first_frame() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return first_frame_; });
  }
  // Polls without blocking, so the decode loop can keep driving the clock between checks.
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool first_frame_ = false, ended_ = false;
};

// The clock starts after the engine is built but before the source is set. Opening, probing and
// decoding up to the first frame are therefore counted. Frames are discarded by the empty
// frame_output.
double engine_first_frame() {
  Waiter waiter;
  zelk::media::FfmpegEngineOptions options;
  options.notify = waiter.sink();
  options.frame_output = [](const zelk::media::VideoFrame&) {};
  zelk::media::FfmpegMediaEngine engine(std::move(options));
  const auto start = Clock::now();
  (void)engine.set_source_from_byte_stream(*zelk::media::file_byte_stream(clip()), "clip.mp4");
  waiter.wait_first_frame();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double engine_decode_all() {
  Waiter waiter;
  // A manual clock replaces real time, so presentation never waits on the wall clock; the loop
  // below moves time forward.
  auto clock = std::make_shared<zelk::media::ManualMediaClock>();
  zelk::media::FfmpegEngineOptions options;
  options.notify = waiter.sink();
  options.frame_output = [](const zelk::media::VideoFrame&) {};
  options.clock = clock;
  zelk::media::FfmpegMediaEngine engine(std::move(options));
  const auto start = Clock::now();
  (void)engine.set_source_from_byte_stream(*zelk::media::file_byte_stream(clip()), "clip.mp4");
  waiter.wait_first_frame();
  (void)engine.play();
  // Whenever the engine waits for time, time has come: it only ever waits for decoding.
  while (!waiter.ended())
    if (clock->wait_for_waiters(1, 5ms)) clock->advance(1s);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Summed seconds are divided by the iteration count and scaled to milliseconds. For example, 0.9 s
// over 3 iterations gives 300 ms. The ratio reads 0 when ffmpeg's total is zero, rather than
// dividing by it.
void report(benchmark::State& state, double engine_total, double ffmpeg_total) {
  const double n = static_cast<double>(state.iterations());
  state.counters["engine_ms"] = engine_total / n * 1000;
  state.counters["ffmpeg_ms"] = ffmpeg_total / n * 1000;
  state.counters["engine_over_ffmpeg"] = ffmpeg_total > 0 ? engine_total / ffmpeg_total : 0;
}

void BM_DecodeThroughput(benchmark::State& state) {
  // Generates the clip before the loop. Otherwise its one-time cost would land inside the first
  // engine run's timing, which starts before clip() is reached.
  clip();
  double engine = 0, ffmpeg = 0;
  for (auto _ : state) {
    engine += engine_decode_all();
    // Decodes the whole clip and discards the output.
    ffmpeg += run_ffmpeg({"-f", "null", "-"});
  }
  report(state, engine, ffmpeg);
}
BENCHMARK(BM_DecodeThroughput)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FirstFrame(benchmark::State& state) {
  clip();
  double engine = 0, ffmpeg = 0;
  for (auto _ : state) {
    engine += engine_first_frame();
    // Stops after the first video frame, matching the engine's first-frame event.
    ffmpeg += run_ffmpeg({"-frames:v", "1", "-f", "null", "-"});
  }
  report(state, engine, ffmpeg);
}
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace bench
