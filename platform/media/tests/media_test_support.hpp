#pragma once
// Shared by the engine tests: clips made by the ffmpeg command once per test program, and a
// recorder of notifications that tests wait on.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "zelk/media/media_engine.hpp"

namespace zelk::media::testing {

// Clips in the build's clip directory, made once per build. Video 64x48 at 10 fps with a keyframe every
// second, 3 s long; audio track 0 a 440 Hz tone tagged "eng", track 1 silence tagged "fra" at an
// odd rate (22050 Hz, mono).
struct Clips {
  std::filesystem::path dir;
  std::filesystem::path faststart;  // moov first
  std::filesystem::path moov_last;
  std::filesystem::path playlist;   // HLS of the same clip, segments next to it
  std::filesystem::path not_media;
};
// Fails the current test (and answers empty paths) when the ffmpeg command fails.
const Clips& clips();

// The failure of a query, kOk when it answered.
template <class T>
HResult failure_of(const std::expected<T, HResult>& result) {
  return result ? kOk : result.error();
}

struct Notification {
  MediaEngineEvent event;
  std::uint64_t param1;
  std::uint32_t param2;
};

class EventRecorder {
 public:
  MediaEngineNotify sink();
  // Waits until `event` has arrived `count` times in all; false after `timeout`.
  bool wait_for(MediaEngineEvent event, std::size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::size_t count(MediaEngineEvent event) const;
  std::vector<MediaEngineEvent> events() const;
  std::vector<Notification> all() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Notification> seen_;
};

}  // namespace zelk::media::testing
