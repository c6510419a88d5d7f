/*
 * Probes what the machine can decode and show, and shapes the result into the capabilities record.
 * `probe_capabilities` asks a decoder registry (the FFmpeg one unless the services supply another)
 * for hardware video decoders, software audio decoders and software-only fallbacks. It merges in
 * the audio sink probe and an HDR10 display check, then picks a maximum resolution. `to_record`
 * converts the result into the record the interface receives, with the sink written as compact
 * JSON.
 */
#include "zelk/native_player_edge/capabilities.hpp"

#include <algorithm>
#include <utility>

#include "log.hpp"
#include "zelk/core/json/writer.hpp"

namespace zelk::native_player_edge {
namespace {

using media::DecoderCodec;
using media::DecoderKind;

struct ProfileRow {
  std::string_view profile;
  std::string_view codec_string;
};

struct HardwareVideoRow {
  std::string_view label;
  DecoderCodec codec;
  std::vector<ProfileRow> profiles;
};

// Probed in this order; each codec found adds one entry per profile.
const std::vector<HardwareVideoRow>& hardware_video_table() {
  // Each codec found adds all of its profile rows to `video_codecs` in table order, and is
  // remembered for the software-only and resolution decisions.
  static const std::vector<HardwareVideoRow> table = {
      {"H264", DecoderCodec::h264, {{"high", "avc1.640028"}}},
      {"HEVC", DecoderCodec::hevc, {{"main", "hvc1.1.6.L153.B0"}, {"main10", "hvc1.2.4.L153.B0"}}},
      {"AV1", DecoderCodec::av1, {{"main", "av01.0.13M.08"}}},
      {"VP9", DecoderCodec::vp9, {{"profile0", "vp09.00.41.08"}}},
  };
  return table;
}

struct SoftwareCandidate {
  std::string_view name;
  DecoderCodec codec;
};

// H.264 is never offered as software-only: every machine the player supports decodes it.
constexpr SoftwareCandidate kSoftwareCandidates[] = {
    {"hevc", DecoderCodec::hevc}, {"av1", DecoderCodec::av1}, {"vp9", DecoderCodec::vp9}};

// Without a query the empty list is used, so the answer is false. An output whose colour space
// could not be read is skipped, and the first HDR10 output ends the search.
bool has_hdr10_output(const DisplayOutputsQuery& query) {
  auto outputs = query ? query() : no_display_outputs();
  if (!outputs) {
    edge_log()->debug("[native-player] linux HDR10 display probe failed, treating as absent: {}", outputs.error());
    return false;
  }
  bool detected = false;
  for (const DisplayOutput& output : *outputs) {
    if (!output.colour_space) {
      edge_log()->debug("[native-player] linux HDR10 probe: adapter {} output {} GetDesc1 failed, skipping: {}",
                        output.adapter_index, output.output_index, output.colour_space.error());
      continue;
    }
    if (*output.colour_space == kColourSpaceHdr10) {
      detected = true;
      break;
    }
  }
  edge_log()->info("[native-player] linux HDR10 display probe (all outputs): detected={}", detected);
  return detected;
}

}  // namespace

std::expected<std::vector<DisplayOutput>, std::string> no_display_outputs() { return std::vector<DisplayOutput>{}; }

// A failed registry query counts as zero decoders, so the codec is reported absent and the probe
// does not fail.
bool probe_decoder(const media::DecoderRegistry& registry, DecoderCodec codec, DecoderKind kind,
                   std::string_view label) {
  std::size_t count = 0;
  if (auto answer = registry.count_decoders(codec, kind)) {
    count = *answer;
  } else {
    edge_log()->debug("[native-player] linux MFTEnumEx({}) failed, treating as absent: {}", label, answer.error());
  }
  const bool found = count > 0;
  edge_log()->info("[native-player] linux decoder probe {}: found={} count={}", label, found, count);
  return found;
}

ProbedCapabilities probe_capabilities(const CapabilityProbeServices& services) {
  const std::shared_ptr<const media::DecoderRegistry> registry =
      services.decoders ? services.decoders : std::shared_ptr<const media::DecoderRegistry>(
                                                  media::make_ffmpeg_decoder_registry());
  ProbedCapabilities caps;

  std::vector<DecoderCodec> hardware;
  for (const auto& row : hardware_video_table()) {
    if (!probe_decoder(*registry, row.codec, DecoderKind::hardware, row.label)) continue;
    hardware.push_back(row.codec);
    for (const auto& p : row.profiles)
      caps.video_codecs.push_back({std::string(p.codec_string), std::string(p.profile)});
  }
  const auto has_hardware = [&](DecoderCodec c) { return std::ranges::find(hardware, c) != hardware.end(); };

  const bool aac = probe_decoder(*registry, DecoderCodec::aac, DecoderKind::software, "AAC");
  const bool mp3 = probe_decoder(*registry, DecoderCodec::mp3, DecoderKind::software, "MP3");
  if (aac) caps.audio_codecs.emplace_back("aac");
  if (mp3) caps.audio_codecs.emplace_back("mp3");
  // The list is never empty: when neither decoder is found it still offers aac.
  if (caps.audio_codecs.empty()) caps.audio_codecs.emplace_back("aac");

  const AudioSinkProbe sink = services.audio_sink ? services.audio_sink() : probe_audio_sink();
  // Sink codec names are appended only when not already listed, so earlier entries keep their
  // order.
  for (const std::string& name : sink.codec_names)
    if (std::ranges::find(caps.audio_codecs, name) == caps.audio_codecs.end()) caps.audio_codecs.push_back(name);

  if (has_hdr10_output(services.display_outputs)) caps.hdr_formats.emplace_back("hdr10");

  // A codec that has a hardware decoder is skipped, so the software-only list holds just codecs
  // that would decode in software.
  for (const auto& candidate : kSoftwareCandidates) {
    if (has_hardware(candidate.codec)) continue;
    if (probe_decoder(*registry, candidate.codec, DecoderKind::software, candidate.name))
      caps.software_only_video_codecs.emplace_back(candidate.name);
  }

  // VP9 alone says nothing about resolution.
  if (has_hardware(DecoderCodec::hevc) || has_hardware(DecoderCodec::av1)) {
    // Example: hardware H.264 and VP9 only gives 1920x1080. With no hardware decoder at all, no
    // maximum is set.
    caps.max_resolution = VideoResolution{3840, 2160};
  } else if (has_hardware(DecoderCodec::h264)) {
    caps.max_resolution = VideoResolution{1920, 1080};
  }
  caps.max_pcm_output_channels = sink.max_pcm_channels;
  caps.audio_sink = sink.sink;
  return caps;
}

NativePlayerCapabilities to_record(const ProbedCapabilities& probed) {
  NativePlayerCapabilities record;
  // The probe has nothing for the third field, so every record entry leaves it empty.
  for (const auto& c : probed.video_codecs) record.video_codecs.push_back({c.codec, c.profile, std::nullopt});
  record.audio_codecs = probed.audio_codecs;
  record.hdr_formats = probed.hdr_formats;
  if (probed.max_resolution)
    record.max_resolution = NativePlayerResolution{probed.max_resolution->width, probed.max_resolution->height};
  record.max_pcm_output_channels = probed.max_pcm_output_channels;
  record.audio_sink_json = core::json::write_compact(to_json(probed.audio_sink));
  record.software_only_video_codecs = probed.software_only_video_codecs;
  return record;
}

// Always empty on this platform; the debug line records why.
std::optional<std::string> primary_adapter_description() {
  edge_log()->debug("[native-player] primary adapter description failed: {}", "no graphics adapter layer on linux");
  return std::nullopt;
}

}  // namespace zelk::native_player_edge
