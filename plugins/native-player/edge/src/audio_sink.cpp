/*
 * Works out what the default audio output can play and keeps watching it for route changes.
 * `probe_audio_sink` reads the default endpoint through an `AudioEndpointsOpener` (its name, then
 * exact-match PCM checks at 8, 6 and 2 channels), classifies the device by keywords in its name,
 * and builds an `AudioSink` whose fingerprint hashes type, name and channel count; any failing
 * step falls back to a stereo sink under the default name. `RouteWatcher` repeatedly sleeps,
 * re-probes while a session is active and emits the sink-changed event when that fingerprint
 * differs from the last one. `start_route_watcher` runs one watcher per process on a detached
 * thread.
 */
#include "zelk/native_player_edge/audio_sink.hpp"

#include <array>
#include <atomic>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "log.hpp"
#include "zelk/core/json/writer.hpp"
#include "zelk/native_player_edge/engine_events.hpp"
#include "zelk/native_player_edge/error.hpp"
#include "zelk/native_player_edge/siphash.hpp"
#include "zelk/native_player_edge/sync_util.hpp"
#include "zelk/os/threads.hpp"

namespace zelk::native_player_edge {
namespace {

constexpr std::string_view kDefaultDeviceName = "Default Render Device";
constexpr std::string_view kFallbackDeviceType = "wasapi";

// Folds only ASCII A to Z; every other byte, including parts of UTF-8 sequences, passes through
// unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Strips the six C whitespace characters from both ends; text made only of them yields an empty
// view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

struct CodecAliases {
  AudioCodec codec;
  std::vector<std::string_view> names;
};

// `parse_audio_codec` compares these aliases against trimmed, lower-cased input, so every entry
// here must itself be lower case; rows are searched in order and the first exact match decides.
const std::vector<CodecAliases>& codec_aliases() {
  static const std::vector<CodecAliases> table = {
      {AudioCodec::aac,
       {"aac", "mp4a", "mp4a.40.2", "mp4a.40.5", "mp4a.40.29", "mp4a.40.42", "mp4a.40.23", "mp4a.40.39"}},
      {AudioCodec::mp3, {"mp3", "mp3float", "mp4a.40.34"}},
      {AudioCodec::ac3, {"ac3", "ac-3"}},
      {AudioCodec::eac3, {"eac3", "ec-3", "e-ac-3"}},
      {AudioCodec::eac3_joc, {"eac3_joc", "eac3-joc", "ec-3-joc"}},
      {AudioCodec::ac4, {"ac4", "ac-4"}},
      {AudioCodec::dts, {"dts", "dca", "dtsc"}},
      {AudioCodec::dtshd, {"dtshd", "dts-hd", "dtsh", "dtsl"}},
      {AudioCodec::truehd, {"truehd", "mlp", "mlpa"}},
      {AudioCodec::flac, {"flac"}},
      {AudioCodec::opus, {"opus"}},
      {AudioCodec::pcm, {"pcm", "ipcm", "pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_bluray"}},
  };
  return table;
}

// Picks the speaker mask sent with each format check: 0 to 2 channels give stereo, 3 to 6 give
// 5.1, and 7 or more give 7.1 surround.
std::uint32_t channel_mask_for(std::uint16_t channels) {
  if (channels < 3) return kSpeakerStereo;
  if (channels < 7) return kSpeaker5Point1;
  return kSpeaker7Point1Surround;
}

std::string hresult_debug(media::HResult hr) { return fmt::format("HRESULT(0x{:08X})", hr.value); }

nlohmann::ordered_json masks_json(const std::vector<std::uint32_t>& values) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::uint32_t v : values) out.push_back(v);
  return out;
}

// What a successful endpoint read yields; the defaults stand when the device reports no name or
// only stereo.
struct EndpointReading {
  std::string name{kDefaultDeviceName};
  std::uint32_t max_pcm_channels = 2;
};

// The endpoint steps; a failing step is the fallback's reason.
std::expected<EndpointReading, std::string> read_default_endpoint(const AudioEndpointsOpener& open_endpoints) {
  // Starts as an error so that a missing opener takes the same failure path as one that fails,
  // with "no endpoint layer" as the reason.
  std::expected<std::unique_ptr<media::AudioEndpoints>, std::string> endpoints =
      std::unexpected(std::string("no endpoint layer"));
  if (open_endpoints) endpoints = open_endpoints();
  if (!endpoints) return std::unexpected(fmt::format("CoCreateInstance(MMDeviceEnumerator): {}", endpoints.error()));
  auto device = (*endpoints)->default_render_device();
  if (!device) return std::unexpected(fmt::format("GetDefaultAudioEndpoint: {}", device.error()));

  EndpointReading reading;
  // An unreadable or empty friendly name is not a failure; the default device name is kept.
  if (auto name = (*device)->friendly_name(); name && !name->empty()) reading.name = std::move(*name);

  auto client = (*device)->activate_client();
  if (!client) return std::unexpected(fmt::format("IMMDevice::Activate(IAudioClient): {}", client.error()));

  std::uint32_t highest = 0;
  // Every count is checked even after one succeeds, so each result reaches the debug log;
  // `highest` keeps the largest accepted count whatever the order.
  for (std::uint16_t channels : {std::uint16_t{8}, std::uint16_t{6}, std::uint16_t{2}}) {
    media::PcmWaveFormat format;
    format.channels = channels;
    format.channel_mask = channel_mask_for(channels);
    const media::HResult hr = (*client)->is_format_supported_shared(format);
    // A close match is not the format asked for.
    const bool ok = hr == media::kOk;
    edge_log()->debug("[native-player] wasapi IsFormatSupported channels={}: hr={} ok={}", channels,
                      hresult_debug(hr), ok);
    if (ok && channels > highest) highest = channels;
  }
  // When nothing is accepted, or only 2, the result is 2. Example: 8 rejected, 6 and 2 accepted
  // gives 6.
  reading.max_pcm_channels = highest < 3 ? 2 : highest;
  return reading;
}

}  // namespace

// The final return covers values outside the listed enumerators, which the switch does not reach;
// the other `to_string` overloads end the same way.
std::string_view to_string(AudioCodec codec) {
  switch (codec) {
    case AudioCodec::aac: return "aac";
    case AudioCodec::mp3: return "mp3";
    case AudioCodec::ac3: return "ac3";
    case AudioCodec::eac3: return "eac3";
    case AudioCodec::eac3_joc: return "eac3_joc";
    case AudioCodec::ac4: return "ac4";
    case AudioCodec::dts: return "dts";
    case AudioCodec::dtshd: return "dtshd";
    case AudioCodec::truehd: return "truehd";
    case AudioCodec::flac: return "flac";
    case AudioCodec::opus: return "opus";
    case AudioCodec::pcm: return "pcm";
    case AudioCodec::unknown: return "unknown";
  }
  return "unknown";
}

std::string_view to_string(AudioProfile profile) {
  switch (profile) {
    case AudioProfile::unspecified: return "unspecified";
    case AudioProfile::lc: return "lc";
    case AudioProfile::he_aac: return "he-aac";
    case AudioProfile::he_aacv2: return "he-aacv2";
    case AudioProfile::xhe_aac: return "xhe-aac";
    case AudioProfile::ld: return "ld";
    case AudioProfile::eld: return "eld";
    case AudioProfile::dts_hd_ma: return "dts-hd-ma";
    case AudioProfile::dts_hd_hra: return "dts-hd-hra";
    case AudioProfile::dtsx: return "dtsx";
    case AudioProfile::unknown: return "unknown";
  }
  return "unknown";
}

std::string_view to_string(LinkType link) {
  switch (link) {
    case LinkType::earc: return "earc";
    case LinkType::arc: return "arc";
    case LinkType::hdmi: return "hdmi";
    case LinkType::unknown: return "unknown";
  }
  return "unknown";
}

// Example: " MP4A.40.2 " trims to "MP4A.40.2", lowers to "mp4a.40.2" and matches the aac row; any
// name not in the table, empty text included, gives unknown.
AudioCodec parse_audio_codec(std::string_view name) {
  const std::string key = lower_ascii(trim(name));
  for (const auto& row : codec_aliases())
    for (std::string_view alias : row.names)
      if (alias == key) return row.codec;
  return AudioCodec::unknown;
}

// Lists every layout up to the device's count: 6 channels give stereo and 5.1, and counts from 0
// to 2 still give stereo.
std::vector<std::uint32_t> pcm_layouts_for_channels(std::uint32_t channels) {
  if (channels <= 2) return {kSpeakerStereo};
  if (channels <= 6) return {kSpeakerStereo, kSpeaker5Point1};
  return {kSpeakerStereo, kSpeaker5Point1, kSpeaker7Point1Surround};
}

// Matching is a case-insensitive substring search, so "USB Speaker" is usb because the usb row
// comes before builtin; a name with no keyword gets the fallback type.
std::string_view device_type_for_name(std::string_view friendly_name) {
  struct Row {
    std::vector<std::string_view> keywords;
    std::string_view type;
  };
  // First match wins: "Hands-Free ... Headset" is bluetooth, not usb.
  static const std::array<Row, 4> rows = {{
      {{"hdmi", "display"}, "hdmi"},
      {{"bluetooth", "hands-free"}, "bluetooth"},
      {{"usb", "headset"}, "usb"},
      {{"speaker", "realtek", "built-in"}, "builtin"},
  }};
  const std::string lower = lower_ascii(friendly_name);
  for (const auto& row : rows)
    for (std::string_view keyword : row.keywords)
      if (lower.find(keyword) != std::string::npos) return row.type;
  return kFallbackDeviceType;
}

// A 0xff byte follows the type and follows the name-and-count text. For example, "hdmi", "TV" and
// 8 hash the bytes hdmi, 0xff, "TV|pcm8", 0xff. The 64-bit hash prints as 16 zero-padded
// lower-case hex digits.
std::string sink_fingerprint(std::string_view device_type, std::string_view device_name,
                             std::uint32_t max_pcm_channels) {
  std::string bytes(device_type);
  bytes.push_back('\xff');
  bytes += fmt::format("{}|pcm{}", device_name, max_pcm_channels);
  bytes.push_back('\xff');
  return fmt::format("{:016x}", siphash13(bytes));
}

// The profile key is left out when the profile is unspecified; it is not written as text.
nlohmann::ordered_json to_json(const DirectAudioCodec& codec) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["codec"] = to_string(codec.codec);
  out["layouts"] = masks_json(codec.layouts);
  out["sampleRates"] = masks_json(codec.sample_rates);
  if (codec.profile != AudioProfile::unspecified) out["profile"] = to_string(codec.profile);
  return out;
}

// Optional sink fields are written only when set; `linkType` is always present and reads "unknown"
// when no link is known.
nlohmann::ordered_json to_json(const AudioSink& sink) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  nlohmann::ordered_json direct = nlohmann::ordered_json::array();
  for (const auto& codec : sink.direct) direct.push_back(to_json(codec));
  out["direct"] = std::move(direct);
  out["pcm"] = masks_json(sink.pcm);
  nlohmann::ordered_json decodes = nlohmann::ordered_json::array();
  for (AudioCodec codec : sink.decodes) decodes.push_back(to_string(codec));
  out["decodes"] = std::move(decodes);
  out["fingerprint"] = sink.fingerprint;
  if (sink.surround_setting) out["surroundSetting"] = *sink.surround_setting;
  if (sink.device_name) out["deviceName"] = *sink.device_name;
  if (sink.device_type) out["deviceType"] = *sink.device_type;
  out["linkType"] = to_string(sink.link_type);
  return out;
}

// The decode list ends up as aac then mp3, because the second loop appends either one only when
// parsing did not already add it. The fingerprint is computed before the name and type are moved
// into the sink.
AudioSink build_audio_sink(std::string device_name, std::string device_type, std::uint32_t max_pcm_channels) {
  AudioSink sink;
  sink.pcm = pcm_layouts_for_channels(max_pcm_channels);
  for (std::string_view name : {"aac", "mp3"}) {
    const AudioCodec codec = parse_audio_codec(name);
    if (codec != AudioCodec::unknown) sink.decodes.push_back(codec);
  }
  for (AudioCodec required : {AudioCodec::aac, AudioCodec::mp3}) {
    bool present = false;
    for (AudioCodec c : sink.decodes) present = present || c == required;
    if (!present) sink.decodes.push_back(required);
  }
  sink.fingerprint = sink_fingerprint(device_type, device_name, max_pcm_channels);
  sink.device_name = std::move(device_name);
  sink.device_type = std::move(device_type);
  return sink;
}

// On a failed read the reason goes to the warning line, and the sink is built from the default
// name, the fallback type and 2 channels, so callers always get a complete probe.
AudioSinkProbe probe_audio_sink(const AudioEndpointsOpener& open_endpoints) {
  std::string name;
  std::string type;
  std::uint32_t channels = 2;
  if (auto reading = read_default_endpoint(open_endpoints)) {
    type = std::string(device_type_for_name(reading->name));
    name = std::move(reading->name);
    channels = reading->max_pcm_channels;
  } else {
    edge_log()->warn("[native-player] wasapi probe failed, falling back to stereo: {}",
                     NativePlayerError::engine(reading.error()).display());
    name = std::string(kDefaultDeviceName);
    type = std::string(kFallbackDeviceType);
  }

  AudioSinkProbe probe;
  probe.sink = build_audio_sink(name, type, channels);
  probe.max_pcm_channels = channels;
  probe.codec_names = {"aac", "mp3"};

  // The device name is logged JSON-quoted, so spaces or quotes in it stay inside one field of the
  // line.
  std::string quoted;
  core::json::append_string(quoted, name);
  edge_log()->info("[native-player] wasapi probe device={} type={} max_pcm={} fp={}", quoted, type, channels,
                   probe.sink.fingerprint);
  return probe;
}

AudioSinkProbe probe_audio_sink() { return probe_audio_sink(media::open_system_audio_endpoints); }

// Fills each unset service with a default: no active session, the system probe, the global event
// sink, and a real sleep that always returns true, so with the defaults `run` never ends.
RouteWatcher::RouteWatcher(RouteWatcherServices services) : services_(std::move(services)) {
  if (!services_.has_active_session) services_.has_active_session = [] { return false; };
  if (!services_.probe) services_.probe = [] { return probe_audio_sink(); };
  if (!services_.emit)
    services_.emit = [](std::string_view name, std::string payload) { event_sink().emit(name, payload); };
  if (!services_.sleep)
    services_.sleep = [](std::chrono::milliseconds duration) {
      std::this_thread::sleep_for(duration);
      return true;
    };
}

// Returns false only when a sleep reports false, and that ends `run`. The sleep comes before the
// probe, so each active check happens `session_probe` after the previous one.
bool RouteWatcher::run_once() {
  if (!services_.has_active_session()) {
    // Each session starts from its own baseline.
    lock_recover(last_fingerprint_)->clear();
    return services_.sleep(services_.timings.idle_check);
  }
  if (!services_.sleep(services_.timings.session_probe)) return false;

  const AudioSinkProbe probe = services_.probe();
  // The fingerprint is recomputed from the probe's parts, using the fallback type and an empty
  // name when those fields are missing, and does not read `probe.sink.fingerprint`.
  const std::string next = sink_fingerprint(probe.sink.device_type.value_or(std::string(kFallbackDeviceType)),
                                            probe.sink.device_name.value_or(std::string()), probe.max_pcm_channels);
  auto last = lock_recover(last_fingerprint_);
  // The first probe of a session only records the baseline; the event fires only on a later
  // change. The lock is still held while the event is emitted.
  if (last->empty()) {
    *last = next;
  } else if (*last != next) {
    edge_log()->info("[native-player] wasapi route changed prev={} next={}", *last, next);
    *last = next;
    services_.emit(kAudioSinkChangedEventName, core::json::write_compact(to_json(probe.sink)));
  }
  return true;
}

void RouteWatcher::run() {
  while (run_once()) {
  }
}

// Returns a copy, which is empty while no session is active and before the first active probe.
std::string RouteWatcher::last_fingerprint() { return *lock_recover(last_fingerprint_); }

bool start_route_watcher(RouteWatcherServices services) {
  // The flag is process-wide, so only the first call spawns a thread. It is set before spawning,
  // so calls after a failed start also return false.
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return false;
  auto watcher = std::make_shared<RouteWatcher>(std::move(services));
  // The lambda holds the shared watcher, so the watcher lives as long as the detached thread runs.
  auto thread = os::spawn_named_thread(std::string(kRouteWatcherThreadName), [watcher] { watcher->run(); });
  if (!thread) {
    edge_log()->debug("[native-player] route watcher did not start: {}", thread.error());
    return false;
  }
  thread->detach();
  return true;
}

}  // namespace zelk::native_player_edge
