/*
 * Tests the audio-sink side of the native player: the SipHash behind sink fingerprints, the codec,
 * layout and device-type tables, the JSON form of a sink record, the endpoint probe and the route
 * watcher. The probe runs against fake endpoint, device and client objects that all share one
 * FakeEndpoint, which scripts each step's failure and answers and records every format asked. The
 * watcher runs against WatcherScript, whose callbacks read the front scripted turn and whose run
 * loop pops one turn per pass. The last test starts the real process-wide watcher thread and ends
 * it through its sleeper.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include "log.hpp"
#include "zelk/core/json/writer.hpp"
#include "zelk/native_player_edge/audio_sink.hpp"
#include "zelk/native_player_edge/engine_events.hpp"
#include "zelk/native_player_edge/siphash.hpp"
#include "zelk/os/threads.hpp"
#include "zelk/testing/log_capture.hpp"

namespace zelk::native_player_edge {
namespace {

// --- SipHash ---------------------------------------------------------------------------------

// A second SipHash-1-3, written from the algorithm's description as a byte-at-a-time stream, to
// check the one the fingerprint uses.
std::uint64_t reference_siphash13(const std::string& message) {
  // 64-bit left rotate; b is always between 13 and 32 here, so neither shift is by 64.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v[4] = {0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL,
                        0x7465646279746573ULL};
  // One SipRound: add, rotate and xor across the four state words.
  auto sip_round = [&] {
    v[0] += v[1], v[1] = rotl(v[1], 13), v[1] ^= v[0], v[0] = rotl(v[0], 32);
    v[2] += v[3], v[3] = rotl(v[3], 16), v[3] ^= v[2];
    v[0] += v[3], v[3] = rotl(v[3], 21), v[3] ^= v[0];
    v[2] += v[1], v[1] = rotl(v[1], 17), v[1] ^= v[2], v[2] = rotl(v[2], 32);
  };
  std::uint64_t block = 0;
  int filled = 0;
  for (unsigned char byte : message) {
    // Bytes fill each 64-bit word little-endian, and each full word gets one compression round,
    // the "1" of 1-3.
    block |= std::uint64_t{byte} << (8 * filled);
    if (++filled == 8) {
      v[3] ^= block, sip_round(), v[0] ^= block;
      block = 0, filled = 0;
    }
  }
  // The final word holds the leftover bytes in its low end and the message length, modulo 256, in
  // its top byte.
  block |= static_cast<std::uint64_t>(message.size()) << 56;
  v[3] ^= block, sip_round(), v[0] ^= block;
  // Finalisation: xor 0xff into v[2], then three rounds, the "3" of 1-3.
  v[2] ^= 0xff;
  sip_round(), sip_round(), sip_round();
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// Bytes 0, 1, ..., n-1, the message pattern of the published vectors.
std::string bytes_up_to(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(SipHash, TwoFourMatchesThePublishedVectors) {
  // Key 00 01 .. 0f, message 00 01 .. (n-1): the paper's test vectors. They check the shared
  // block, padding and finalisation code; only the round counts differ for 1-3.
  constexpr std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  const std::map<int, std::uint64_t> vectors = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {2, 0x0d6c8009d9a94f5aULL}, {8, 0x93f5f5799a932462ULL}};
  // The extra parentheses keep the comma in siphash<2, 4> from splitting the macro arguments;
  // lengths 0, 1, 2 and 8 cover an empty, a partial and an exactly full block.
  for (const auto& [n, expected] : vectors) EXPECT_EQ((siphash<2, 4>(k0, k1, bytes_up_to(n))), expected) << n;
}

TEST(SipHash, OneThreeAgreesWithAnIndependentImplementation) {
  // Values from CPython's own SipHash-1-3 (its bytes hash with a zero hash seed).
  EXPECT_EQ(siphash13("a"), 0x407448d2b89b1813ULL);
  EXPECT_EQ(siphash13("hello world!"), 0x0ba7c0aefd09fad0ULL);
  // Every length around the block edges, and non-ASCII bytes.
  std::string message;
  // Lengths 0 to 33 cross the 8, 16, 24 and 32 byte edges; the char cast wraps values past 0xff,
  // so the later bytes start again from 0x00.
  for (int n = 0; n <= 33; ++n) {
    EXPECT_EQ(siphash13(message), reference_siphash13(message)) << n;
    message.push_back(static_cast<char>(0xf0 + n));
  }
}

// --- Tables ----------------------------------------------------------------------------------

TEST(AudioSinkTables, ParseAudioCodec) {
  // Matching ignores case and surrounding whitespace and maps several aliases onto one codec,
  // while near misses such as "ec 3", "mp4a.40.1" and "pcm_f32le" stay unknown.
  const std::vector<std::pair<std::string, AudioCodec>> cases = {
      {"aac", AudioCodec::aac},           {"MP4A.40.2", AudioCodec::aac},       {"mp4a.40.39", AudioCodec::aac},
      {"mp4a.40.34", AudioCodec::mp3},    {"mp3float", AudioCodec::mp3},        {"  EC-3\t", AudioCodec::eac3},
      {"e-ac-3", AudioCodec::eac3},       {"ec-3-joc", AudioCodec::eac3_joc},   {"AC-4", AudioCodec::ac4},
      {"dca", AudioCodec::dts},           {"dtsl", AudioCodec::dtshd},          {"mlpa", AudioCodec::truehd},
      {"flac", AudioCodec::flac},         {"Opus", AudioCodec::opus},           {"pcm_bluray", AudioCodec::pcm},
      {"ac-3", AudioCodec::ac3},          {"mp4a.40.1", AudioCodec::unknown},   {"ec 3", AudioCodec::unknown},
      {"", AudioCodec::unknown},          {"unknown", AudioCodec::unknown},     {"pcm_f32le", AudioCodec::unknown},
  };
  for (const auto& [name, codec] : cases) EXPECT_EQ(parse_audio_codec(name), codec) << '"' << name << '"';
}

TEST(AudioSinkTables, LayoutsByChannelCount) {
  const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> cases = {
      {0, {3}}, {1, {3}}, {2, {3}}, {3, {3, 63}}, {6, {3, 63}}, {7, {3, 63, 1599}}, {8, {3, 63, 1599}}};
  for (const auto& [channels, masks] : cases) EXPECT_EQ(pcm_layouts_for_channels(channels), masks) << channels;
}

TEST(AudioSinkTables, DeviceKindFromName) {
  // Rows are checked in order; a name that matches no row, and the empty name, fall back to
  // "wasapi".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LG TV SSCR2 (NVIDIA High Definition Audio)", "wasapi"},
      {"Speakers (Realtek(R) Audio)", "builtin"},
      {"REALTEK Digital Output", "builtin"},
      {"Headset (WH-1000XM4 HANDS-FREE AG Audio)", "bluetooth"},  // earlier row wins over "headset"
      {"Headphones (Bluetooth Stereo)", "bluetooth"},
      {"Headset Earphone (USB Audio Device)", "usb"},
      {"DELL U2720Q (Display Audio)", "hdmi"},
      {"HDMI Speakers", "hdmi"},
      {"Built-in Output", "builtin"},
      {"", "wasapi"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(device_type_for_name(name), type) << name;
}

TEST(AudioSinkTables, FingerprintIsSixteenDigitsAndCoversTypeNameAndCount) {
  // CPython's SipHash-1-3 of "wasapi\xffDefault Render Device|pcm2\xff".
  EXPECT_EQ(sink_fingerprint("wasapi", "Default Render Device", 2), "e8bc79ed38cc7dd2");

  // Changing any one of type, name or channel count changes the fingerprint.
  const std::string base = sink_fingerprint("usb", "Headset", 2);
  EXPECT_NE(sink_fingerprint("builtin", "Headset", 2), base);
  EXPECT_NE(sink_fingerprint("usb", "Headset 2", 2), base);
  EXPECT_NE(sink_fingerprint("usb", "Headset", 6), base);
  // The separator keeps the type and the name apart.
  EXPECT_NE(sink_fingerprint("usbH", "eadset", 2), base);

  // Leading zeros stay: search a few names for a hash below 2^60.
  bool found_leading_zero = false;
  // Each hash has a one-in-sixteen chance of a leading zero digit, so 200 names find one with near
  // certainty; every name must still print exactly sixteen lowercase hex digits.
  for (int i = 0; i < 200 && !found_leading_zero; ++i) {
    const std::string fp = sink_fingerprint("wasapi", "Device " + std::to_string(i), 2);
    ASSERT_EQ(fp.size(), 16u) << fp;
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
    found_leading_zero = fp.front() == '0';
  }
  EXPECT_TRUE(found_leading_zero);
}

TEST(AudioSinkRecord, JsonKeysInOrderAndOptionalsLeftOut) {
  // Eight channels give all three layouts, the quoted name checks string escaping, and the link
  // type defaults to "unknown".
  AudioSink sink = build_audio_sink("Speakers \"A\"", "builtin", 8);
  EXPECT_EQ(core::json::write_compact(to_json(sink)),
            "{\"direct\":[],\"pcm\":[3,63,1599],\"decodes\":[\"aac\",\"mp3\"],\"fingerprint\":\"" +
                sink.fingerprint + "\",\"deviceName\":\"Speakers \\\"A\\\"\",\"deviceType\":\"builtin\","
                "\"linkType\":\"unknown\"}");

  // A sink with no device name or type writes neither key, and an unspecified profile leaves
  // "profile" out, while a set surroundSetting appears.
  AudioSink bare;
  bare.fingerprint = "0000000000000001";
  bare.surround_setting = "7.1";
  bare.direct.push_back({AudioCodec::eac3_joc, {63}, {48000}, AudioProfile::unspecified});
  bare.direct.push_back({AudioCodec::aac, {3}, {44100, 48000}, AudioProfile::he_aacv2});
  bare.link_type = LinkType::earc;
  EXPECT_EQ(core::json::write_compact(to_json(bare)),
            "{\"direct\":[{\"codec\":\"eac3_joc\",\"layouts\":[63],\"sampleRates\":[48000]},"
            "{\"codec\":\"aac\",\"layouts\":[3],\"sampleRates\":[44100,48000],\"profile\":\"he-aacv2\"}],"
            "\"pcm\":[],\"decodes\":[],\"fingerprint\":\"0000000000000001\",\"surroundSetting\":\"7.1\","
            "\"linkType\":\"earc\"}");
}

// --- Probe -----------------------------------------------------------------------------------

struct FakeEndpoint {
  // Each error field makes one probe step fail with that text.
  std::optional<std::string> open_error;
  std::optional<std::string> device_error;
  std::optional<std::string> activate_error;
  std::optional<std::string> name;
  std::map<std::uint16_t, media::HResult> answers;  // channels -> result; missing: unsupported
  // Every format the probe asked about, in order.
  std::vector<media::PcmWaveFormat> asked;
};

// All three fakes hold a reference to one FakeEndpoint, which must outlive them and the probe.
class FakeClient final : public media::AudioClient {
 public:
  explicit FakeClient(FakeEndpoint& e) : e_(e) {}
  media::HResult is_format_supported_shared(const media::PcmWaveFormat& format) override {
    e_.asked.push_back(format);
    auto it = e_.answers.find(format.channels);
    // A channel count missing from answers gets one fixed failure HRESULT, the value the debug-log
    // test expects for six channels.
    return it == e_.answers.end() ? media::HResult{0x88890008} : it->second;
  }

 private:
  FakeEndpoint& e_;
};

class FakeDevice final : public media::AudioDevice {
 public:
  explicit FakeDevice(FakeEndpoint& e) : e_(e) {}
  std::optional<std::string> friendly_name() override { return e_.name; }
  std::expected<std::unique_ptr<media::AudioClient>, std::string> activate_client() override {
    if (e_.activate_error) return std::unexpected(*e_.activate_error);
    return std::make_unique<FakeClient>(e_);
  }

 private:
  FakeEndpoint& e_;
};

class FakeEndpoints final : public media::AudioEndpoints {
 public:
  explicit FakeEndpoints(FakeEndpoint& e) : e_(e) {}
  std::expected<std::unique_ptr<media::AudioDevice>, std::string> default_render_device() override {
    if (e_.device_error) return std::unexpected(*e_.device_error);
    return std::make_unique<FakeDevice>(e_);
  }

 private:
  FakeEndpoint& e_;
};

// Captures e by reference; each call opens fresh FakeEndpoints over the same script.
AudioEndpointsOpener opener(FakeEndpoint& e) {
  return [&e]() -> std::expected<std::unique_ptr<media::AudioEndpoints>, std::string> {
    if (e.open_error) return std::unexpected(*e.open_error);
    return std::make_unique<FakeEndpoints>(e);
  };
}

TEST(ProbeAudioSink, HighestSupportedCountGivesLayoutsAndOnlyExactAcceptanceCounts) {
  struct Case {
    std::map<std::uint16_t, media::HResult> answers;
    std::uint32_t channels;
    std::vector<std::uint32_t> pcm;
  };
  // The probe keeps the first count answered with kOk; the pcm layouts and the fingerprint both
  // follow that count.
  const std::vector<Case> cases = {
      {{{8, media::kOk}, {6, media::kOk}, {2, media::kOk}}, 8, {3, 63, 1599}},
      {{{6, media::kOk}, {2, media::kOk}}, 6, {3, 63}},
      {{{2, media::kOk}}, 2, {3}},
      {{}, 2, {3}},                                     // nothing accepted: still stereo
      {{{8, media::kFalse}, {6, media::kOk}}, 6, {3, 63}},  // a close match is a refusal
  };
  for (const auto& c : cases) {
    FakeEndpoint e;
    e.name = "Speakers (Realtek(R) Audio)";
    e.answers = c.answers;
    const AudioSinkProbe probe = probe_audio_sink(opener(e));
    EXPECT_EQ(probe.max_pcm_channels, c.channels);
    EXPECT_EQ(probe.sink.pcm, c.pcm);
    EXPECT_EQ(probe.sink.device_type, "builtin");
    EXPECT_EQ(probe.sink.fingerprint, sink_fingerprint("builtin", "Speakers (Realtek(R) Audio)", c.channels));
    EXPECT_EQ(probe.codec_names, (std::vector<std::string>{"aac", "mp3"}));
  }
}

TEST(ProbeAudioSink, AsksForSharedModePcmFormatsFromEightChannelsDown) {
  FakeEndpoint e;
  (void)probe_audio_sink(opener(e));
  ASSERT_EQ(e.asked.size(), 3u);
  const std::uint16_t channels[] = {8, 6, 2};
  // These are 1599, 63 and 3 from the layout lists, written in hex.
  const std::uint32_t masks[] = {0x63F, 0x3F, 0x3};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& f = e.asked[i];
    EXPECT_EQ(f.channels, channels[i]);
    EXPECT_EQ(f.channel_mask, masks[i]);
    EXPECT_EQ(f.samples_per_sec, 48000u);
    EXPECT_EQ(f.bits_per_sample, 16);
    EXPECT_EQ(f.valid_bits_per_sample, 16);
    // 16-bit PCM: two bytes per channel per frame, 48000 frames a second.
    EXPECT_EQ(f.block_align(), channels[i] * 2);
    EXPECT_EQ(f.avg_bytes_per_sec(), 48000u * channels[i] * 2);
  }
}

TEST(ProbeAudioSink, FailingStepsAndMissingNamesFallBack) {
  const AudioSink fallback = build_audio_sink("Default Render Device", "wasapi", 2);
  struct Case {
    const char* label = "";
    FakeEndpoint endpoint;
    const char* warning = nullptr;  // none when the probe is not a failure
  };
  // The first three cases fail at one probe step each; the last two succeed but have no usable
  // name, so they fall back without a warning.
  std::vector<Case> cases(5);
  cases[0].label = "no enumerator";
  cases[0].endpoint.open_error = "denied";
  cases[0].warning = "falling back to stereo: linux native player: CoCreateInstance(MMDeviceEnumerator): denied";
  cases[1].label = "no device";
  cases[1].endpoint.device_error = "none";
  cases[1].warning = "falling back to stereo: linux native player: GetDefaultAudioEndpoint: none";
  cases[2].label = "no client";
  cases[2].endpoint.activate_error = "gone";
  cases[2].endpoint.name = "USB Audio";
  // These answers are never reached, because activation fails first.
  cases[2].endpoint.answers = {{8, media::kOk}};
  cases[2].warning = "falling back to stereo: linux native player: IMMDevice::Activate(IAudioClient): gone";
  cases[3].label = "no name";
  cases[3].endpoint.answers = {{2, media::kOk}};
  cases[4].label = "empty name";
  cases[4].endpoint.name = "";
  cases[4].endpoint.answers = {{2, media::kOk}};

  for (auto& c : cases) {
    testing::LogCapture logs;
    logs.attach(edge_log());
    const AudioSinkProbe probe = probe_audio_sink(opener(c.endpoint));
    EXPECT_EQ(probe.sink, fallback) << c.label;
    EXPECT_EQ(probe.max_pcm_channels, 2u) << c.label;
    if (c.warning != nullptr) {
      EXPECT_TRUE(logs.contains(std::string("[native-player] wasapi probe failed, ") + c.warning)) << c.label;
    } else {
      // A name fallback is not a failure and logs no warning.
      EXPECT_EQ(logs.count(spdlog::level::warn), 0u) << c.label;
    }
    // Every case, failing or not, logs the same summary line with the fallback values.
    EXPECT_TRUE(logs.contains("[native-player] wasapi probe device=\"Default Render Device\" type=wasapi max_pcm=2 fp=" +
                              fallback.fingerprint))
        << c.label;
  }
}

TEST(ProbeAudioSink, LogsEachFormatQuestionAtDebugLevel) {
  FakeEndpoint e;
  e.name = "HDMI Out";
  e.answers = {{8, media::kFalse}, {2, media::kOk}};
  // Debug level is needed because each format question is logged at debug.
  testing::LogCapture logs(testing::LogCapture::Scope::all_loggers, spdlog::level::debug);
  logs.attach(edge_log());
  (void)probe_audio_sink(opener(e));
  EXPECT_TRUE(logs.contains("[native-player] wasapi IsFormatSupported channels=8: hr=HRESULT(0x00000001) ok=false"));
  // Six is missing from answers, so the fake's default failure shows here.
  EXPECT_TRUE(logs.contains("[native-player] wasapi IsFormatSupported channels=6: hr=HRESULT(0x88890008) ok=false"));
  EXPECT_TRUE(logs.contains("[native-player] wasapi IsFormatSupported channels=2: hr=HRESULT(0x00000000) ok=true"));
}

// This machine's endpoint layer has no device: the stereo fallback with the default name.
TEST(ProbeAudioSink, SystemEndpointsGiveTheStereoFallback) {
  // Uses probe_audio_sink's default opener; the fingerprint equals the one pinned in the
  // fingerprint test.
  const AudioSinkProbe probe = probe_audio_sink();
  EXPECT_EQ(probe.sink, build_audio_sink("Default Render Device", "wasapi", 2));
  EXPECT_EQ(probe.sink.fingerprint, "e8bc79ed38cc7dd2");
}

// --- Route watcher ---------------------------------------------------------------------------

// Drives a watcher through a script: each turn states whether a session exists and which device
// a probe finds; the sleeper records every wait and ends the watcher when the script is done.
struct WatcherScript {
  struct Turn {
    bool session;
    std::string device;  // the probe's device name (ignored without a session)
    std::uint32_t channels = 2;
  };
  std::deque<Turn> turns;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::pair<std::string, std::string>> emitted;
  int probes = 0;

  RouteWatcherServices services() {
    RouteWatcherServices s;
    // Both callbacks read the front turn, which run pops after each pass; probe is reached only
    // when a session exists, so the deque is never empty there.
    s.has_active_session = [this] { return !turns.empty() && turns.front().session; };
    s.probe = [this] {
      ++probes;
      const Turn& t = turns.front();
      AudioSinkProbe p;
      p.sink = build_audio_sink(t.device, std::string(device_type_for_name(t.device)), t.channels);
      p.max_pcm_channels = t.channels;
      return p;
    };
    s.emit = [this](std::string_view name, std::string payload) { emitted.emplace_back(name, std::move(payload)); };
    // Returning false once the script is empty tells the watcher to stop.
    s.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      return !turns.empty();
    };
    // An idle wait of 50 ms and a session probe wait of 20 ms, as the sleep expectations below
    // show.
    s.timings = {std::chrono::milliseconds(50), std::chrono::milliseconds(20)};
    return s;
  }

  // Runs the watcher, one scripted turn per pass, until the script ends.
  void run(RouteWatcher& watcher) {
    // The pop comes after run_once, so each pass and its sleep see the same turn.
    while (!turns.empty()) {
      if (!watcher.run_once()) break;
      turns.pop_front();
    }
  }
};

TEST(RouteWatcher, FirstProbeOfASessionSetsTheBaselineAndAChangeEmitsOnce) {
  WatcherScript script;
  // Turn 1 sets the baseline, turn 3 changes the device and turn 5 only the channel count; both
  // changes emit and the repeats do not.
  script.turns = {{true, "Speakers"}, {true, "Speakers"}, {true, "USB Headset"}, {true, "USB Headset"},
                  {true, "USB Headset", 8}};
  RouteWatcher watcher(script.services());
  testing::LogCapture logs;
  logs.attach(edge_log());
  script.run(watcher);

  const std::string speakers = sink_fingerprint("builtin", "Speakers", 2);
  const std::string headset = sink_fingerprint("usb", "USB Headset", 2);
  const std::string headset8 = sink_fingerprint("usb", "USB Headset", 8);
  ASSERT_EQ(script.emitted.size(), 2u);
  EXPECT_EQ(script.emitted[0].first, "plugin:native-player:audio-sink-changed");
  EXPECT_EQ(script.emitted[0].second, core::json::write_compact(to_json(build_audio_sink("USB Headset", "usb", 2))));
  EXPECT_EQ(script.emitted[1].second, core::json::write_compact(to_json(build_audio_sink("USB Headset", "usb", 8))));
  EXPECT_TRUE(logs.contains("[native-player] wasapi route changed prev=" + speakers + " next=" + headset));
  EXPECT_TRUE(logs.contains("[native-player] wasapi route changed prev=" + headset + " next=" + headset8));
  EXPECT_EQ(watcher.last_fingerprint(), headset8);
  EXPECT_EQ(script.probes, 5);
  // Every turn had a session, so every sleep is the 20 ms probe interval.
  EXPECT_EQ(script.sleeps, std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(20)));
}

TEST(RouteWatcher, WithoutASessionItIdlesAndTheNextSessionStartsFromTheNewRoute) {
  WatcherScript script;
  // The route changes while no session exists: nothing is probed or emitted, and the new
  // session's first probe is only its baseline.
  script.turns = {{true, "Speakers"}, {false, ""}, {false, ""}, {true, "HDMI TV"}, {true, "HDMI TV"}};
  script.turns.push_back({false, ""});
  RouteWatcher watcher(script.services());
  script.run(watcher);

  EXPECT_TRUE(script.emitted.empty());
  // Probes run on turns 1, 4 and 5 only.
  EXPECT_EQ(script.probes, 3);
  const auto idle = std::chrono::milliseconds(50), probe = std::chrono::milliseconds(20);
  EXPECT_EQ(script.sleeps, (std::vector<std::chrono::milliseconds>{probe, idle, idle, probe, probe, idle}));
  // The last idle turn forgot the baseline again.
  EXPECT_EQ(watcher.last_fingerprint(), "");
}

TEST(RouteWatcher, NoSessionEmitsNothingAndNeverProbes) {
  WatcherScript script;
  script.turns = {{false, ""}, {false, ""}, {false, ""}};
  RouteWatcher watcher(script.services());
  script.run(watcher);
  EXPECT_EQ(script.probes, 0);
  EXPECT_TRUE(script.emitted.empty());
  // Idle turns still sleep, once each.
  EXPECT_EQ(script.sleeps.size(), 3u);
}

TEST(RouteWatcher, DefaultRhythmsAreFiveSecondsIdleAndTwoWithASession) {
  const RouteWatcherTimings defaults;
  EXPECT_EQ(defaults.idle_check, std::chrono::seconds(5));
  EXPECT_EQ(defaults.session_probe, std::chrono::seconds(2));
}

// The process's watcher: one named thread, started once. Its sleeper ends it so the test leaves
// no thread behind.
TEST(RouteWatcher, StartsOneNamedThreadPerProcess) {
  // The sleeper runs on the watcher thread, so it records that thread's name and returns false to
  // end it.
  std::mutex m;
  std::condition_variable cv;
  std::string thread_name;
  bool slept = false;
  RouteWatcherServices services;
  services.sleep = [&](std::chrono::milliseconds) {
    std::lock_guard lock(m);
    thread_name = os::current_thread_name();
    slept = true;
    cv.notify_all();
    return false;
  };
  // Only the first start in the process returns true; the second call below returns false and
  // never runs its sleeper.
  ASSERT_TRUE(start_route_watcher(services));
  {
    std::unique_lock lock(m);
    // Waits up to ten seconds for the thread's first sleep.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return slept; }));
    EXPECT_EQ(thread_name, "np-wasapi-route");
  }
  bool second_ran = false;
  RouteWatcherServices again;
  again.sleep = [&](std::chrono::milliseconds) {
    second_ran = true;
    return false;
  };
  EXPECT_FALSE(start_route_watcher(again));
  EXPECT_FALSE(second_ran);
}

}  // namespace
}  // namespace zelk::native_player_edge
