#pragma once
// Which decoders this machine has, per codec: software decoders that run anywhere, and hardware
// decoders that are usable right now (a hardware configuration whose device opens).
//
// Nothing is cached: every answer asks again, so a device that appears or goes away shows up in
// the next probe. Any thread; a hardware question may block while a device is tried.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zelk::media {

enum class DecoderCodec { h264, hevc, av1, vp9, aac, mp3 };
enum class DecoderKind { hardware, software };

// "h264", "hevc", "av1", "vp9", "aac", "mp3".
[[nodiscard]] std::string_view to_string(DecoderCodec codec);

class DecoderRegistry {
 public:
  virtual ~DecoderRegistry() = default;
  // How many decoders of that kind the codec has (0 when none); an error when the registry
  // itself could not be asked.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> count_decoders(DecoderCodec codec,
                                                                               DecoderKind kind) const = 0;
};

// FFmpeg's decoders. Software: libavcodec decoders of the codec that are not wrappers of a
// hardware decoder. Hardware: the distinct device types of the codec decoders' hardware
// configurations whose device can be created with default options.
[[nodiscard]] std::unique_ptr<DecoderRegistry> make_ffmpeg_decoder_registry();

}  // namespace zelk::media
