#pragma once
// What this machine can decode and present natively, for native_player_probe_capabilities, and
// the name of the graphics adapter for the decode policy.
//
// The probe asks the decoder registry (hardware video per codec, audio, then software-only video
// for the codecs without hardware), the audio sink probe and the display outputs; every failing
// question counts as "absent" and is logged at debug level, so the probe always answers a
// complete record. Nothing is cached between calls. Runs on the caller's thread and may block
// while devices are tried: call it off the event loop.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/media/decoder_registry.hpp"
#include "zelk/native_player_edge/audio_sink.hpp"
#include "zelk/native_player_edge/records.hpp"

namespace zelk::native_player_edge {

struct VideoCodecCapability {
  std::string codec;    // codec string, "avc1.640028"
  std::string profile;  // "high"
  friend bool operator==(const VideoCodecCapability&, const VideoCodecCapability&) = default;
};

struct VideoResolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const VideoResolution&, const VideoResolution&) = default;
};

// The probe's answer, field by field as the capabilities result carries it (no level is ever
// known, and the audio sink is always present).
struct ProbedCapabilities {
  std::vector<VideoCodecCapability> video_codecs;
  std::vector<std::string> audio_codecs;
  std::vector<std::string> hdr_formats;
  std::optional<VideoResolution> max_resolution;
  std::uint32_t max_pcm_output_channels = 2;
  AudioSink audio_sink;
  std::vector<std::string> software_only_video_codecs;
  friend bool operator==(const ProbedCapabilities&, const ProbedCapabilities&) = default;
};

// The colour space of an output showing HDR10 (full-range RGB, PQ transfer, BT.2020 primaries).
inline constexpr std::uint32_t kColourSpaceHdr10 = 12;

struct DisplayOutput {
  std::uint32_t adapter_index = 0;
  std::uint32_t output_index = 0;
  // The output's current colour space; an error when its description could not be read.
  std::expected<std::uint32_t, std::string> colour_space;
};

// Every display output of every adapter, in adapter then output order; an error when the
// displays cannot be asked at all.
using DisplayOutputsQuery = std::function<std::expected<std::vector<DisplayOutput>, std::string>()>;

// This platform's displays: there is no output layer here, so none.
[[nodiscard]] std::expected<std::vector<DisplayOutput>, std::string> no_display_outputs();

struct CapabilityProbeServices {
  // Empty: FFmpeg's registry.
  std::shared_ptr<const media::DecoderRegistry> decoders;
  // Empty: `probe_audio_sink()` over the system's endpoints.
  std::function<AudioSinkProbe()> audio_sink;
  // Empty: `no_display_outputs`.
  DisplayOutputsQuery display_outputs;
};

[[nodiscard]] ProbedCapabilities probe_capabilities(const CapabilityProbeServices& services = {});

// The command's result record for a probe (the audio sink as its JSON object).
[[nodiscard]] NativePlayerCapabilities to_record(const ProbedCapabilities& probed);

// Whether the registry has a decoder of that kind for the codec; a failing registry is
// "absent". Logs the answer under `label`.
[[nodiscard]] bool probe_decoder(const media::DecoderRegistry& registry, media::DecoderCodec codec,
                                 media::DecoderKind kind, std::string_view label);

// The description of the primary graphics adapter, for the decode policy; none here, as no
// adapter layer exists on this platform.
[[nodiscard]] std::optional<std::string> primary_adapter_description();

}  // namespace zelk::native_player_edge
