#include "zelk/media/audio_endpoints.hpp"

namespace zelk::media {
namespace {

// Audio leaves the engine through an `AudioOutput` the application chooses; there is no system
// endpoint list behind it to enumerate.
class NoAudioEndpoints final : public AudioEndpoints {
 public:
  std::expected<std::unique_ptr<AudioDevice>, std::string> default_render_device() override {
    return std::unexpected(std::string("no audio render endpoint on linux"));
  }
};

}  // namespace

std::expected<std::unique_ptr<AudioEndpoints>, std::string> open_system_audio_endpoints() {
  return std::make_unique<NoAudioEndpoints>();
}

}  // namespace zelk::media
