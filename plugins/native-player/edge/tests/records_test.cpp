/*
 * Checks the exact JSON text that write_json produces for the native player's records. It covers
 * key order, string escaping, which optional keys are left out and which are written as null, and
 * how floats, unsigned and signed integers print. Each case builds a record with designated
 * initializers, leaves every other field at its default, and compares either the whole text or a
 * fragment. Spectrum snapshots go through clone_spectrum_snapshot before writing.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "zelk/native_player_edge/records.hpp"
#include "zelk/render_engine/audio_analysis.hpp"

namespace zelk::native_player_edge {
namespace {

// JSON has no NaN or infinity literals, so these values drive the paths that must print null.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(NativePlayerStateJson, EveryKeyInOrderWithNullsWhereTheRecordSaysSo) {
  // The rate 1.1f must print as 1.1, not as the longer digits of the float's exact value. The
  // quote and newline in error must come out as \" and \n.
  NativePlayerState state{.position_ms = 1500,
                          .duration_ms = 600000,
                          .buffered_position_ms = 9000,
                          .buffered_ranges = {{0, 9000}, {12000, 15000}},
                          .is_playing = true,
                          .is_buffering = false,
                          .is_ready = true,
                          .video_width = 1920,
                          .video_height = 1080,
                          .playback_rate = 1.1f,
                          .error = "decode \"failed\"\n",
                          .current_audio_track_index = 1,
                          .video_codec = "h264"};
  EXPECT_EQ(write_json(state),
            R"({"positionMs":1500,"durationMs":600000,"bufferedPositionMs":9000,)"
            R"("bufferedRanges":[{"startMs":0,"endMs":9000},{"startMs":12000,"endMs":15000}],)"
            R"("isPlaying":true,"isBuffering":false,"isReady":true,"videoWidth":1920,"videoHeight":1080,)"
            R"("playbackRate":1.1,"error":"decode \"failed\"\n","currentAudioTrackIndex":1,"videoCodec":"h264"})");

  // No engine error is a null, no ranges an empty array, a NaN rate null, a negative index signed.
  NativePlayerState idle{.playback_rate = kNaN, .current_audio_track_index = -1};
  // Defaults print as zeros, false and an empty array. videoCodec is an empty string rather than
  // null, unlike error.
  EXPECT_EQ(write_json(idle),
            R"({"positionMs":0,"durationMs":0,"bufferedPositionMs":0,"bufferedRanges":[],)"
            R"("isPlaying":false,"isBuffering":false,"isReady":false,"videoWidth":0,"videoHeight":0,)"
            R"("playbackRate":null,"error":null,"currentAudioTrackIndex":-1,"videoCodec":""})");

  // The largest uint64 must print in full as 18446744073709551615. A zero rate must keep its
  // decimal point as 0.0, which marks it as a float.
  NativePlayerState extremes{.position_ms = std::numeric_limits<std::uint64_t>::max(), .playback_rate = 0.0f};
  const auto text = write_json(extremes);
  EXPECT_NE(text.find(R"("positionMs":18446744073709551615,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("playbackRate":0.0,)"), std::string::npos) << text;
  // Negative infinity also prints null, like NaN.
  extremes.playback_rate = -kInf;
  EXPECT_NE(write_json(extremes).find(R"("playbackRate":null,)"), std::string::npos);
}

// The videoCodecs, audioCodecs and hdrFormats arrays and maxPcmOutputChannels are always written,
// even when empty or zero. maxResolution, audioSink and softwareOnlyVideoCodecs appear only when
// set or non-empty. In each codec entry, profile and maxLevel are left out when unset.
// audio_sink_json is spliced in as a raw JSON object, not quoted as a string.
TEST(NativePlayerCapabilitiesJson, LeftOutKeysAndEmptyArrays) {
  struct Case {
    const char* name;
    NativePlayerCapabilities capabilities;
    const char* written;
  };
  const Case cases[] = {
      {"empty", {}, R"({"videoCodecs":[],"audioCodecs":[],"hdrFormats":[],"maxPcmOutputChannels":0})"},
      {"full",
       {.video_codecs = {{.codec = "h264", .profile = "high", .max_level = "5.1"},
                         {.codec = "hevc", .max_level = "6.2"},
                         {.codec = "av1", .profile = "main"},
                         {.codec = "vp9"}},
        .audio_codecs = {"aac", "opus"},
        .hdr_formats = {"hdr10"},
        .max_resolution = NativePlayerResolution{3840, 2160},
        .max_pcm_output_channels = 8,
        .audio_sink_json = R"({"direct":[],"pcm":[3],"decodes":["aac"],"fingerprint":"00ff","linkType":"unknown"})",
        .software_only_video_codecs = {"av1"}},
       R"({"videoCodecs":[{"codec":"h264","profile":"high","maxLevel":"5.1"},{"codec":"hevc","maxLevel":"6.2"},)"
       R"({"codec":"av1","profile":"main"},{"codec":"vp9"}],"audioCodecs":["aac","opus"],"hdrFormats":["hdr10"],)"
       R"("maxResolution":{"width":3840,"height":2160},"maxPcmOutputChannels":8,)"
       R"("audioSink":{"direct":[],"pcm":[3],"decodes":["aac"],"fingerprint":"00ff","linkType":"unknown"},)"
       R"("softwareOnlyVideoCodecs":["av1"]})"},
      // A resolution without a sink, and the sink without a resolution: each key stands alone.
      {"resolution only",
       {.max_resolution = NativePlayerResolution{1280, 720}, .max_pcm_output_channels = 2},
       R"({"videoCodecs":[],"audioCodecs":[],"hdrFormats":[],"maxResolution":{"width":1280,"height":720},)"
       R"("maxPcmOutputChannels":2})"},
      {"sink only",
       {.max_pcm_output_channels = 2, .audio_sink_json = "{}"},
       R"({"videoCodecs":[],"audioCodecs":[],"hdrFormats":[],"maxPcmOutputChannels":2,"audioSink":{}})"},
  };
  // The case name is printed on a mismatch so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(write_json(c.capabilities), c.written) << c.name;
}

// recoverable is always written and defaults to false; httpStatus and reason appear only when set.
// In the last case a real tab in the message becomes \t, while UTF-8 letters pass through
// unescaped.
TEST(NativePlayerErrorPayloadJson, OptionalKeysAreLeftOutNotNull) {
  struct Case {
    NativePlayerErrorPayload payload;
    const char* written;
  };
  const Case cases[] = {
      {{.code = "LOAD_FAILED", .message = "Playback failed to start"},
       R"({"code":"LOAD_FAILED","message":"Playback failed to start","recoverable":false})"},
      {{.code = "SEEK_NOT_CONFIRMED", .message = "m", .recoverable = true, .http_status = 503},
       R"({"code":"SEEK_NOT_CONFIRMED","message":"m","recoverable":true,"httpStatus":503})"},
      {{.code = "SEEK_NOT_CONFIRMED", .message = "m", .recoverable = true, .reason = "stale"},
       R"({"code":"SEEK_NOT_CONFIRMED","message":"m","recoverable":true,"reason":"stale"})"},
      {{.code = "C", .message = "ünïcode\ttab", .http_status = 65535, .reason = "r"},
       R"({"code":"C","message":"ünïcode\ttab","recoverable":false,"httpStatus":65535,"reason":"r"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(c.payload), c.written);
}

// Tracks keep their given order, and a default record writes currentIndex -1.
TEST(NativeAudioTracksJson, TracksInOrderAndSignedIndices) {
  NativeAudioTracks two{.tracks = {{0, "en", "", false}, {1, "fr", "", true}}, .current_index = 1};
  EXPECT_EQ(write_json(two),
            R"({"tracks":[{"index":0,"language":"en","label":"","selected":false},)"
            R"({"index":1,"language":"fr","label":"","selected":true}],"currentIndex":1})");
  NativeAudioTracks none{};
  EXPECT_EQ(write_json(none), R"({"tracks":[],"currentIndex":-1})");
  // -2147483647 - 1 forms the smallest 32-bit int, because the literal 2147483648 would not fit in
  // int. It must print in full as a signed value.
  NativeAudioTracks negative{.tracks = {{-2, "", "a \"b\"", false}}, .current_index = -2147483647 - 1};
  EXPECT_EQ(write_json(negative),
            R"({"tracks":[{"index":-2,"language":"","label":"a \"b\"","selected":false}],"currentIndex":-2147483648})");
}

// Every one of the 64 bins is written, even when all are zero. Float fields print with a decimal
// point (0.0), while seq prints as a plain integer.
TEST(SpectrumSnapshotJson, ZerosAreWrittenAsFloatsAndNonFiniteAsNull) {
  render_engine::SpectrumSnapshot zero{};
  const auto text = write_json(clone_spectrum_snapshot(zero));
  std::string bins = R"({"bins":[)";
  // Builds the expected opening: 64 zero bins joined by commas.
  for (int i = 0; i < 64; ++i) bins += i == 0 ? "0.0" : ",0.0";
  bins += "],";
  EXPECT_TRUE(text.starts_with(bins)) << text;
  EXPECT_NE(text.find(R"(,"rms":0.0,"bass":0.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(,"onBeat":0.0,"beatTime":0.0,"seq":0})"), std::string::npos) << text;

  render_engine::SpectrumSnapshot odd{};
  odd.bins[0] = kNaN;
  odd.bins[63] = 0.1f;
  odd.rms = kInf;
  odd.on_beat = 1.0f;
  odd.seq = 42;
  const auto written = write_json(clone_spectrum_snapshot(odd));
  // bins[0] is NaN and prints null; bins[1] stays 0.0. bins[63] = 0.1f must print as 0.1, which is
  // the last array entry before "rms".
  EXPECT_TRUE(written.starts_with(R"({"bins":[null,0.0,)")) << written;
  EXPECT_NE(written.find(R"(,0.1],"rms":null,)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("onBeat":1.0,)"), std::string::npos) << written;
  EXPECT_TRUE(written.ends_with(R"("seq":42})")) << written;
}

}  // namespace
}  // namespace zelk::native_player_edge
