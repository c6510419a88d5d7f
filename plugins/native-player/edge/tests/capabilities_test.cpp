/*
 * Tests capability probing by injecting a fake decoder registry, a fixed audio sink probe and
 * optional display output queries into probe_capabilities. The registry answers per codec and
 * decoder kind and records each question, so tests can check both the resulting capability record
 * and how many questions the probe asked. Video rows, maximum resolution and software-only codecs
 * follow from the hardware answers; audio codecs merge found decoders with the sink's codec names;
 * HDR formats come from the display outputs. One test runs the real probe on the host machine, and
 * the last serialises a result record to JSON.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "log.hpp"
#include "zelk/core/json/writer.hpp"
#include "zelk/native_player_edge/capabilities.hpp"
#include "zelk/testing/log_capture.hpp"

namespace zelk::native_player_edge {
namespace {

using media::DecoderCodec;
using media::DecoderKind;

// Answers per (codec, kind); unlisted pairs have no decoder. Counts the questions.
class FakeDecoderRegistry final : public media::DecoderRegistry {
 public:
  using Key = std::pair<DecoderCodec, DecoderKind>;
  // Each answer is either a decoder count or an error string; the tests treat an error as an
  // absent decoder.
  explicit FakeDecoderRegistry(std::map<Key, std::expected<std::size_t, std::string>> answers)
      : answers_(std::move(answers)) {}

  // Records the question before answering, so failing and unlisted questions are counted too; an
  // unlisted pair answers 0.
  std::expected<std::size_t, std::string> count_decoders(DecoderCodec codec, DecoderKind kind) const override {
    asked.emplace_back(codec, kind);
    auto it = answers_.find({codec, kind});
    return it == answers_.end() ? std::expected<std::size_t, std::string>(0) : it->second;
  }

  // Mutable because count_decoders is const, yet every call appends here.
  mutable std::vector<Key> asked;

 private:
  std::map<Key, std::expected<std::size_t, std::string>> answers_;
};

constexpr auto hw = DecoderKind::hardware;
constexpr auto sw = DecoderKind::software;

struct Probed {
  ProbedCapabilities caps;
  std::size_t questions = 0;
};

// The sink probe is fixed at six channels with "aac" and "mp3", so only the decoder answers and
// display outputs vary; an empty outputs query is passed through unchanged.
Probed probe_with(std::map<FakeDecoderRegistry::Key, std::expected<std::size_t, std::string>> answers,
                  DisplayOutputsQuery outputs = {}) {
  auto registry = std::make_shared<FakeDecoderRegistry>(std::move(answers));
  CapabilityProbeServices services;
  services.decoders = registry;
  services.audio_sink = [] {
    AudioSinkProbe p;
    p.sink = build_audio_sink("Speakers", "builtin", 6);
    p.max_pcm_channels = 6;
    p.codec_names = {"aac", "mp3"};
    return p;
  };
  services.display_outputs = std::move(outputs);
  Probed out{probe_capabilities(services), 0};
  // The registry is shared with the services, so its question log stays readable after probing
  // returns.
  out.questions = registry->asked.size();
  return out;
}

std::vector<std::pair<std::string, std::string>> codec_rows(const ProbedCapabilities& caps) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& c : caps.video_codecs) rows.emplace_back(c.codec, c.profile);
  return rows;
}

TEST(ProbeCapabilities, VideoTablesFollowTheHardwareAnswers) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  using Strings = std::vector<std::string>;
  struct Case {
    const char* label;
    std::map<FakeDecoderRegistry::Key, std::expected<std::size_t, std::string>> answers;
    Rows video;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;
    Strings software_only;
    std::size_t questions;
  };
  // The expected counts fit four hardware questions, one software question for each of HEVC, AV1
  // and VP9 that has no hardware decoder, and two audio questions: no decoders gives 4 + 3 + 2 =
  // 9, hardware HEVC gives 4 + 2 + 2 = 8, and everything in hardware gives 4 + 0 + 2 = 6. Hardware
  // HEVC or AV1 yields 3840x2160, H.264 alone yields 1920x1080, and VP9 alone yields no
  // resolution.
  const std::vector<Case> cases = {
      {"hardware H.264 only; software HEVC and VP9",
       {{{DecoderCodec::h264, hw}, 1}, {{DecoderCodec::hevc, sw}, 1}, {{DecoderCodec::vp9, sw}, 2}},
       {{"avc1.640028", "high"}},
       std::pair{1920u, 1080u},
       {"hevc", "vp9"},
       9},
      {"hardware HEVC: two profiles, 4K, and no software-only HEVC",
       {{{DecoderCodec::hevc, hw}, 1}, {{DecoderCodec::hevc, sw}, 1}, {{DecoderCodec::av1, sw}, 1}},
       {{"hvc1.1.6.L153.B0", "main"}, {"hvc1.2.4.L153.B0", "main10"}},
       std::pair{3840u, 2160u},
       {"av1"},
       8},
      {"hardware VP9 alone: no resolution",
       {{{DecoderCodec::vp9, hw}, 3}, {{DecoderCodec::vp9, sw}, 1}},
       {{"vp09.00.41.08", "profile0"}},
       std::nullopt,
       {},
       8},
      {"hardware AV1 and H.264: 4K",
       {{{DecoderCodec::h264, hw}, 1}, {{DecoderCodec::av1, hw}, 1}},
       {{"avc1.640028", "high"}, {"av01.0.13M.08", "main"}},
       std::pair{3840u, 2160u},
       {},
       8},
      {"everything in hardware, in table order",
       {{{DecoderCodec::vp9, hw}, 1}, {{DecoderCodec::av1, hw}, 1}, {{DecoderCodec::hevc, hw}, 1},
        {{DecoderCodec::h264, hw}, 1}, {{DecoderCodec::hevc, sw}, 1}},
       {{"avc1.640028", "high"}, {"hvc1.1.6.L153.B0", "main"}, {"hvc1.2.4.L153.B0", "main10"},
        {"av01.0.13M.08", "main"}, {"vp09.00.41.08", "profile0"}},
       std::pair{3840u, 2160u},
       {},
       6},
      {"no decoders at all", {}, {}, std::nullopt, {}, 9},
      {"failing questions are absences",
       {{{DecoderCodec::h264, hw}, std::unexpected("registry gone")},
        {{DecoderCodec::hevc, sw}, std::unexpected("registry gone")},
        {{DecoderCodec::vp9, sw}, 1}},
       {},
       std::nullopt,
       {"vp9"},
       9},
  };
  // Every case runs a fresh probe with its own registry, so question counts never carry over
  // between cases.
  for (const auto& c : cases) {
    const Probed p = probe_with(c.answers);
    EXPECT_EQ(codec_rows(p.caps), c.video) << c.label;
    if (c.resolution) {
      ASSERT_TRUE(p.caps.max_resolution.has_value()) << c.label;
      EXPECT_EQ(p.caps.max_resolution->width, c.resolution->first) << c.label;
      EXPECT_EQ(p.caps.max_resolution->height, c.resolution->second) << c.label;
    } else {
      EXPECT_FALSE(p.caps.max_resolution.has_value()) << c.label;
    }
    EXPECT_EQ(p.caps.software_only_video_codecs, c.software_only) << c.label;
    EXPECT_EQ(p.questions, c.questions) << c.label;
  }
}

TEST(ProbeCapabilities, AudioCodecsPutFoundDecodersFirstThenTheSinksNames) {
  using Strings = std::vector<std::string>;
  // Found decoders come first, in the order AAC then MP3, followed by the sink's names not already
  // listed; an errored AAC question counts as not found, so MP3 leads.
  const std::vector<std::pair<std::map<FakeDecoderRegistry::Key, std::expected<std::size_t, std::string>>, Strings>>
      cases = {
          {{}, {"aac", "mp3"}},
          {{{{DecoderCodec::mp3, sw}, 1}}, {"mp3", "aac"}},
          {{{{DecoderCodec::aac, sw}, 1}}, {"aac", "mp3"}},
          {{{{DecoderCodec::aac, sw}, 1}, {{DecoderCodec::mp3, sw}, 4}}, {"aac", "mp3"}},
          {{{{DecoderCodec::aac, sw}, std::unexpected("x")}, {{DecoderCodec::mp3, sw}, 1}}, {"mp3", "aac"}},
      };
  for (const auto& [answers, expected] : cases) EXPECT_EQ(probe_with(answers).caps.audio_codecs, expected);
}

TEST(ProbeCapabilities, AudioPartComesFromTheSinkProbe) {
  const Probed p = probe_with({});
  EXPECT_EQ(p.caps.max_pcm_output_channels, 6u);
  EXPECT_EQ(p.caps.audio_sink, build_audio_sink("Speakers", "builtin", 6));
}

// Each DisplayOutput holds an adapter index, an output index and either a colour space value or a
// read error; a single output reporting kColourSpaceHdr10 is enough for "hdr10".
TEST(ProbeCapabilities, Hdr10FromAnyOutputAndUnreadableOutputsSkipped) {
  const auto outputs = [](std::vector<DisplayOutput> list) -> DisplayOutputsQuery {
    return [list] { return std::expected<std::vector<DisplayOutput>, std::string>(list); };
  };
  testing::LogCapture logs(testing::LogCapture::Scope::all_loggers, spdlog::level::debug);
  logs.attach(edge_log());

  // The unreadable output 1 on adapter 0 is logged and skipped, and the probe goes on to adapter
  // 1.
  const Probed hdr = probe_with({}, outputs({{0, 0, 0u}, {0, 1, std::unexpected("lost")}, {1, 0, kColourSpaceHdr10}}));
  EXPECT_EQ(hdr.caps.hdr_formats, std::vector<std::string>{"hdr10"});
  EXPECT_TRUE(logs.contains("[native-player] linux HDR10 probe: adapter 0 output 1 GetDesc1 failed, skipping: lost"));
  EXPECT_TRUE(logs.contains("[native-player] linux HDR10 display probe (all outputs): detected=true"));

  // With no HDR10 output, the list stays empty even though other outputs were read.
  EXPECT_TRUE(probe_with({}, outputs({{0, 0, 0u}, {0, 1, std::unexpected("lost")}})).caps.hdr_formats.empty());

  // No display layer at all: no HDR, and the rest of the record is what it would be.
  const auto broken = [] { return std::expected<std::vector<DisplayOutput>, std::string>(std::unexpected("no factory")); };
  const Probed without = probe_with({{{DecoderCodec::h264, hw}, 1}}, broken);
  const Probed with_none = probe_with({{{DecoderCodec::h264, hw}, 1}}, outputs({}));
  EXPECT_TRUE(without.caps.hdr_formats.empty());
  EXPECT_EQ(without.caps, with_none.caps);
  EXPECT_TRUE(logs.contains("[native-player] linux HDR10 display probe failed, treating as absent: no factory"));
}

// Every question is logged, including absent answers; a failed hardware HEVC question logs its
// error and still logs found=false count=0.
TEST(ProbeCapabilities, LogsEveryDecoderQuestion) {
  testing::LogCapture logs(testing::LogCapture::Scope::all_loggers, spdlog::level::debug);
  logs.attach(edge_log());
  (void)probe_with({{{DecoderCodec::h264, hw}, 2}, {{DecoderCodec::hevc, hw}, std::unexpected("denied")}});
  EXPECT_TRUE(logs.contains("[native-player] linux decoder probe H264: found=true count=2"));
  EXPECT_TRUE(logs.contains("[native-player] linux MFTEnumEx(HEVC) failed, treating as absent: denied"));
  EXPECT_TRUE(logs.contains("[native-player] linux decoder probe HEVC: found=false count=0"));
  EXPECT_TRUE(logs.contains("[native-player] linux decoder probe hevc: found=false count=0"));
  EXPECT_TRUE(logs.contains("[native-player] linux decoder probe MP3: found=false count=0"));
}

// One probe over this machine's FFmpeg, endpoints and displays.
TEST(ProbeCapabilities, ThisMachine) {
  const ProbedCapabilities caps = probe_capabilities();
  EXPECT_EQ(caps.audio_codecs, (std::vector<std::string>{"aac", "mp3"}));
  EXPECT_TRUE(caps.hdr_formats.empty());
  EXPECT_EQ(caps.max_pcm_output_channels, 2u);
  EXPECT_EQ(caps.audio_sink, build_audio_sink("Default Render Device", "wasapi", 2));
  if (!std::filesystem::exists("/dev/dri") && !std::filesystem::exists("/dev/nvidia0")) {
    // No decoding device: no hardware rows, and FFmpeg's software decoders fill the list.
    EXPECT_TRUE(caps.video_codecs.empty());
    EXPECT_FALSE(caps.max_resolution.has_value());
    EXPECT_EQ(caps.software_only_video_codecs, (std::vector<std::string>{"hevc", "av1", "vp9"}));
  }
  EXPECT_EQ(primary_adapter_description(), std::nullopt);
}

// The expected sink JSON is produced by the same to_json and write_compact pair the record uses,
// so only the surrounding fields are spelled out; hardware HEVC gives the two hvc1 rows and
// 3840x2160, and the empty HDR list is still written as [].
TEST(ProbeCapabilities, ResultRecordCarriesTheSinkObjectAndLeavesOutEmptyOptionals) {
  const Probed hevc = probe_with({{{DecoderCodec::hevc, hw}, 1}});
  const std::string sink = core::json::write_compact(to_json(build_audio_sink("Speakers", "builtin", 6)));
  EXPECT_EQ(write_json(to_record(hevc.caps)),
            "{\"videoCodecs\":[{\"codec\":\"hvc1.1.6.L153.B0\",\"profile\":\"main\"},"
            "{\"codec\":\"hvc1.2.4.L153.B0\",\"profile\":\"main10\"}],\"audioCodecs\":[\"aac\",\"mp3\"],"
            "\"hdrFormats\":[],\"maxResolution\":{\"width\":3840,\"height\":2160},\"maxPcmOutputChannels\":6,"
            "\"audioSink\":" + sink + "}");
}

}  // namespace
}  // namespace zelk::native_player_edge
