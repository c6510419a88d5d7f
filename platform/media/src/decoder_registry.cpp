/*
 * Counts how many decoders the linked libavcodec offers for one of the supported codecs. For
 * software it counts the registered decoders of that codec that run on the processor. For hardware
 * it counts the distinct device types named in those decoders' device configurations that can
 * actually be opened now. Both counts are recomputed on every call by walking libavcodec's codec
 * list.
 */
#include "zelk/media/decoder_registry.hpp"

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

namespace zelk::media {
namespace {

AVCodecID codec_id(DecoderCodec codec) {
  switch (codec) {
    case DecoderCodec::h264: return AV_CODEC_ID_H264;
    case DecoderCodec::hevc: return AV_CODEC_ID_HEVC;
    case DecoderCodec::av1: return AV_CODEC_ID_AV1;
    case DecoderCodec::vp9: return AV_CODEC_ID_VP9;
    case DecoderCodec::aac: return AV_CODEC_ID_AAC;
    case DecoderCodec::mp3: return AV_CODEC_ID_MP3;
  }
  // Reached only for a value outside the enumeration; no decoder has AV_CODEC_ID_NONE, so both
  // counts come out zero.
  return AV_CODEC_ID_NONE;
}

// Wrappers of device decoders (CUVID, V4L2 mem2mem: "hardware"; Quick Sync: "hybrid") are not
// software. libavcodec's own "av1" decoder only parses; it needs a hardware configuration to
// produce a picture.
bool decodes_in_software(const AVCodec* codec) {
  if ((codec->capabilities & (AV_CODEC_CAP_HARDWARE | AV_CODEC_CAP_HYBRID)) != 0) return false;
  return !(codec->id == AV_CODEC_ID_AV1 && std::strcmp(codec->name, "av1") == 0);
}

std::vector<const AVCodec*> decoders_of(AVCodecID id) {
  std::vector<const AVCodec*> out;
  void* it = nullptr;
  while (const AVCodec* codec = av_codec_iterate(&it)) {
    if (codec->id == id && av_codec_is_decoder(codec) != 0) out.push_back(codec);
  }
  return out;
}

// Counts device types, not decoders: two decoders that accept the same device type add one between
// them. Each type is tried by creating a device context and releasing it at once, so a type counts
// only if a device of that type opens on this machine.
std::size_t usable_hardware_devices(const std::vector<const AVCodec*>& decoders) {
  std::vector<AVHWDeviceType> types;
  for (const AVCodec* codec : decoders) {
    for (int i = 0;; ++i) {
      const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
      if (config == nullptr) break;
      // Only configurations that take a device context are considered, and a type named by several
      // configurations is recorded once.
      if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) == 0) continue;
      if (config->device_type == AV_HWDEVICE_TYPE_NONE) continue;
      bool seen = false;
      for (AVHWDeviceType t : types) seen = seen || t == config->device_type;
      if (!seen) types.push_back(config->device_type);
    }
  }
  std::size_t usable = 0;
  for (AVHWDeviceType type : types) {
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, type, nullptr, nullptr, 0) == 0) ++usable;
    av_buffer_unref(&device);
  }
  return usable;
}

class FfmpegDecoderRegistry final : public DecoderRegistry {
 public:
  // Always returns a count; the error alternative is never produced here.
  std::expected<std::size_t, std::string> count_decoders(DecoderCodec codec, DecoderKind kind) const override {
    const auto decoders = decoders_of(codec_id(codec));
    if (kind == DecoderKind::hardware) return usable_hardware_devices(decoders);
    std::size_t software = 0;
    for (const AVCodec* c : decoders) software += decodes_in_software(c) ? 1 : 0;
    return software;
  }
};

}  // namespace

std::string_view to_string(DecoderCodec codec) {
  switch (codec) {
    case DecoderCodec::h264: return "h264";
    case DecoderCodec::hevc: return "hevc";
    case DecoderCodec::av1: return "av1";
    case DecoderCodec::vp9: return "vp9";
    case DecoderCodec::aac: return "aac";
    case DecoderCodec::mp3: return "mp3";
  }
  return "unknown";
}

std::unique_ptr<DecoderRegistry> make_ffmpeg_decoder_registry() { return std::make_unique<FfmpegDecoderRegistry>(); }

}  // namespace zelk::media
