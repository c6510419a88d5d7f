#pragma once
// Where a playing engine puts what it decodes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace zelk::media {

// One picture, RGBA with 4 bytes a pixel and no row padding, at the destination size.
struct VideoFrame {
  std::uint32_t width = 0, height = 0;
  double time_seconds = 0.0;  // presentation time in the media
  std::vector<std::uint8_t> rgba{};
};

// Called on the engine's presentation thread, one frame at a time; must not call the engine.
using FrameOutput = std::function<void(const VideoFrame&)>;

// The format the engine hands audio in: interleaved 32-bit float. Sources at any other rate or
// layout are resampled to it.
inline constexpr int kAudioOutputRate = 48000;
inline constexpr int kAudioOutputChannels = 2;

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Presentation thread; volume and mute are already applied to the samples.
  virtual void write(std::span<const float> interleaved) = 0;
};

// Keeps nothing but what tests ask about. Any thread.
class NullAudioOutput final : public AudioOutput {
 public:
  void write(std::span<const float> interleaved) override;
  [[nodiscard]] std::uint64_t samples_written() const { return samples_.load(); }
  // The largest absolute sample of the last block written.
  [[nodiscard]] float last_peak() const { return last_peak_.load(); }

 private:
  std::atomic<std::uint64_t> samples_{0};
  std::atomic<float> last_peak_{0.0f};
};

}  // namespace zelk::media
