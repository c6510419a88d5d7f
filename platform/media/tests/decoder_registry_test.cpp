#include <gtest/gtest.h>

#include <filesystem>

#include "zelk/media/decoder_registry.hpp"

namespace zelk::media {
namespace {

constexpr DecoderCodec kAll[] = {DecoderCodec::h264, DecoderCodec::hevc, DecoderCodec::av1,
                                 DecoderCodec::vp9,  DecoderCodec::aac,  DecoderCodec::mp3};

// Debian's FFmpeg carries a software decoder for every codec the player asks about (AV1 through
// dav1d or libaom, since libavcodec's own AV1 decoder needs a device).
TEST(FfmpegDecoderRegistry, FindsSoftwareDecodersForEveryCodec) {
  const auto registry = make_ffmpeg_decoder_registry();
  for (DecoderCodec codec : kAll) {
    const auto count = registry->count_decoders(codec, DecoderKind::software);
    ASSERT_TRUE(count.has_value()) << to_string(codec);
    EXPECT_GE(*count, 1u) << to_string(codec);
  }
}

// Decoders that exist only as hardware configurations or device wrappers (CUVID, V4L2, Quick
// Sync) must not count as usable when no device opens: a machine with neither a render node nor
// an NVIDIA device node has no usable hardware decoder.
TEST(FfmpegDecoderRegistry, NoHardwareDecoderWithoutAnyDevice) {
  if (std::filesystem::exists("/dev/dri") || std::filesystem::exists("/dev/nvidia0")) {
    GTEST_SKIP() << "this machine has a GPU device node";
  }
  const auto registry = make_ffmpeg_decoder_registry();
  for (DecoderCodec codec : kAll) {
    const auto count = registry->count_decoders(codec, DecoderKind::hardware);
    ASSERT_TRUE(count.has_value()) << to_string(codec);
    EXPECT_EQ(*count, 0u) << to_string(codec);
  }
}

}  // namespace
}  // namespace zelk::media
