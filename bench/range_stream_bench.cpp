// First frame of a progressive MP4 (moov at the end) from a loopback HTTP server: the FFmpeg
// engine reading through the retrying range stream (probe, prefetches, ranged reads), against
// `ffmpeg -i URL -frames:v 1 -f null -` on the same URL. Counters give both times per iteration
// and their ratio, stream / ffmpeg; the command's time includes its process start. Figures only,
// never a pass mark.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "zelk/media/ffmpeg_media_engine.hpp"
#include "zelk/native_player_edge/range_byte_stream.hpp"
#include "zelk/os/process.hpp"
#include "zelk/testing/http_server.hpp"

namespace bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A 10 s 320x240 clip with sound, moov last (ffmpeg's default), served at /api/stream/1/direct.
struct Served {
  std::unique_ptr<zelk::testing::LoopbackHttpServer> server;
  std::string url;
};

const Served& served() {
  static const Served s = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "zelk-range-bench-XXXXXX").string();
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
    std::ifstream in(out, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    auto server = zelk::testing::LoopbackHttpServer::start();
    if (!server) std::abort();
    (*server)->route("GET", "/api/stream/1/direct", [data = bytes.str()](const zelk::testing::HttpRequest& r) {
      return zelk::testing::serve_bytes(r, data, "video/mp4");
    });
    Served result;
    result.url = (*server)->url() + "/api/stream/1/direct";
    result.server = std::move(*server);
    return result;
  }();
  return s;
}

class FirstFrame {
 public:
  zelk::media::MediaEngineNotify sink() {
    return [this](zelk::media::MediaEngineEvent e, std::uint64_t, std::uint32_t) {
      std::lock_guard lock(mutex_);
      if (e == zelk::media::MediaEngineEvent::FirstFrameReady || e == zelk::media::MediaEngineEvent::Error)
        done_ = true;
      changed_.notify_all();
    };
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// From the open of the stream (probe and prefetches included) to the first frame.
double stream_first_frame() {
  auto trust = std::make_shared<zelk::native_player_edge::ServerTrustSlot>();
  FirstFrame first;
  zelk::media::FfmpegEngineOptions options;
  options.notify = first.sink();
  options.frame_output = [](const zelk::media::VideoFrame&) {};
  zelk::media::FfmpegMediaEngine engine(std::move(options));
  const auto start = Clock::now();
  auto stream = zelk::native_player_edge::open_range_byte_stream(trust, served().url);
  if (!stream) std::abort();
  (void)engine.set_source_from_byte_stream(std::move(*stream), served().url);
  first.wait();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double ffmpeg_first_frame() {
  zelk::os::ProcessRequest request;
  request.program = "ffmpeg";
  request.args = {"-hide_banner", "-loglevel", "error", "-i", served().url, "-frames:v", "1", "-f", "null", "-"};
  request.time_limit = 120s;
  const auto start = Clock::now();
  auto done = zelk::os::run_process(request);
  if (!done || done->exit_code != 0) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_FirstFrameOverRangeStream(benchmark::State& state) {
  served();
  double stream = 0, ffmpeg = 0;
  for (auto _ : state) {
    stream += stream_first_frame();
    ffmpeg += ffmpeg_first_frame();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["stream_ms"] = stream / n * 1000;
  state.counters["ffmpeg_ms"] = ffmpeg / n * 1000;
  state.counters["stream_over_ffmpeg"] = ffmpeg > 0 ? stream / ffmpeg : 0;
}
BENCHMARK(BM_FirstFrameOverRangeStream)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace bench
