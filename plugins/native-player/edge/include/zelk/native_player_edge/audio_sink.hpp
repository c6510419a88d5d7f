#pragma once
// What the default audio output can take, and the watcher that notices when it changes.
//
// `probe_audio_sink` asks the audio endpoint layer for the default render device, its name and
// the PCM channel counts shared mode accepts, and describes the output in an `AudioSink`; it
// never fails (no device, or a failing step, gives the stereo fallback). It runs on the caller's
// thread.
//
// The route watcher is one thread per process, "np-wasapi-route": idle while no playback session
// exists, it probes on a steady rhythm while one does and emits
// "plugin:native-player:audio-sink-changed" with the new record when the fingerprint changes. The
// first probe of each session only sets the baseline.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/core/poisonable_mutex.hpp"
#include "zelk/media/audio_endpoints.hpp"

namespace zelk::native_player_edge {

enum class AudioCodec { aac, mp3, ac3, eac3, eac3_joc, ac4, dts, dtshd, truehd, flac, opus, pcm, unknown };
enum class AudioProfile { unspecified, lc, he_aac, he_aacv2, xhe_aac, ld, eld, dts_hd_ma, dts_hd_hra, dtsx, unknown };
enum class LinkType { earc, arc, hdmi, unknown };

// The names the records carry ("eac3_joc", "he-aac", "earc").
[[nodiscard]] std::string_view to_string(AudioCodec codec);
[[nodiscard]] std::string_view to_string(AudioProfile profile);
[[nodiscard]] std::string_view to_string(LinkType link);

// A codec name or codec string ("EC-3 ", "mp4a.40.2"), trimmed and lower-cased, to its codec;
// `unknown` for anything not in the table.
[[nodiscard]] AudioCodec parse_audio_codec(std::string_view name);

// Speaker masks.
inline constexpr std::uint32_t kSpeakerStereo = 0x3;
inline constexpr std::uint32_t kSpeaker5Point1 = 0x3F;
inline constexpr std::uint32_t kSpeaker7Point1Surround = 0x63F;

// The layouts a device with this highest PCM channel count accepts: [stereo], then 5.1 from 3
// channels, then 7.1 from 7.
[[nodiscard]] std::vector<std::uint32_t> pcm_layouts_for_channels(std::uint32_t channels);

// "hdmi", "bluetooth", "usb", "builtin" or "wasapi" from keywords of the friendly name (any case).
[[nodiscard]] std::string_view device_type_for_name(std::string_view friendly_name);

// SipHash-1-3 (zero key) of the device type, 0xFF, "{name}|pcm{channels}", 0xFF, as 16 lowercase
// hexadecimal digits.
[[nodiscard]] std::string sink_fingerprint(std::string_view device_type, std::string_view device_name,
                                           std::uint32_t max_pcm_channels);

struct DirectAudioCodec {
  AudioCodec codec = AudioCodec::unknown;
  std::vector<std::uint32_t> layouts;
  std::vector<std::uint32_t> sample_rates;  // Hz
  AudioProfile profile = AudioProfile::unspecified;
  friend bool operator==(const DirectAudioCodec&, const DirectAudioCodec&) = default;
};

struct AudioSink {
  std::vector<DirectAudioCodec> direct;  // passthrough formats; this engine hands none over
  std::vector<std::uint32_t> pcm;        // accepted channel masks
  std::vector<AudioCodec> decodes;
  std::string fingerprint;
  std::optional<std::string> surround_setting;
  std::optional<std::string> device_name;
  std::optional<std::string> device_type;
  LinkType link_type = LinkType::unknown;
  friend bool operator==(const AudioSink&, const AudioSink&) = default;
};

// Keys in record order: direct, pcm, decodes, fingerprint, then surroundSetting, deviceName and
// deviceType only when present, then linkType. A direct entry leaves out an unspecified profile.
[[nodiscard]] nlohmann::ordered_json to_json(const AudioSink& sink);
[[nodiscard]] nlohmann::ordered_json to_json(const DirectAudioCodec& codec);

// The record for a device: no direct formats, the PCM layouts of the count, decodes aac and mp3,
// link type unknown.
[[nodiscard]] AudioSink build_audio_sink(std::string device_name, std::string device_type,
                                         std::uint32_t max_pcm_channels);

struct AudioSinkProbe {
  AudioSink sink;
  std::uint32_t max_pcm_channels = 2;  // 2, 6 or 8
  std::vector<std::string> codec_names;
};

// Opens the endpoint layer; tests hand in their own.
using AudioEndpointsOpener = std::function<std::expected<std::unique_ptr<media::AudioEndpoints>, std::string>()>;

// The default render device's record (see above). Never fails.
[[nodiscard]] AudioSinkProbe probe_audio_sink(const AudioEndpointsOpener& open_endpoints);
// The same over the system's endpoints.
[[nodiscard]] AudioSinkProbe probe_audio_sink();

inline constexpr std::string_view kRouteWatcherThreadName = "np-wasapi-route";

struct RouteWatcherTimings {
  std::chrono::milliseconds idle_check{5000};     // between session checks while none exists
  std::chrono::milliseconds session_probe{2000};  // before each probe while one does
};

// Every callable runs on the watcher's thread.
struct RouteWatcherServices {
  // Whether a playback session exists; must not block for long. Empty: never (the watcher idles).
  std::function<bool()> has_active_session;
  // Empty: `probe_audio_sink()` over the system's endpoints.
  std::function<AudioSinkProbe()> probe;
  // Hands an event and its JSON text on. Empty: the process's `event_sink`, which drops events
  // until it is installed.
  std::function<void(std::string_view name, std::string payload)> emit;
  // Sleeps for the time given; false ends the watcher (tests only). Empty: a real sleep.
  std::function<bool(std::chrono::milliseconds)> sleep;
  RouteWatcherTimings timings;
};

// The watcher's loop and its state. `run` and `run_once` are called from one thread at a time;
// `last_fingerprint` from any.
class RouteWatcher {
 public:
  explicit RouteWatcher(RouteWatcherServices services);

  // One turn: without a session, forget the baseline and idle; with one, wait, probe and
  // compare, emitting when the route changed since the baseline. False once the sleeper has
  // ended the watcher.
  bool run_once();
  // Turns until the sleeper ends the watcher (the process's never does).
  void run();

  // Empty while no baseline is set.
  [[nodiscard]] std::string last_fingerprint();

 private:
  // Set once at construction.
  RouteWatcherServices services_;
  // Written only by the watcher's thread; held across the comparison, the writing and the
  // emission so an emitted record is never older than the stored fingerprint.
  core::PoisonableMutex<std::string> last_fingerprint_;
};

// Starts the process's watcher on a detached thread "np-wasapi-route", once per process: true
// when this call started it; later calls, and a start the system refuses, change nothing.
bool start_route_watcher(RouteWatcherServices services);

}  // namespace zelk::native_player_edge
