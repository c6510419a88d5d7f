#pragma once
// The media engine as the player uses it.
//
// An engine plays one source at a time, set from a `ByteStream` or from a URL that the
// caller's `UrlOpener` turns into one. Setting a source returns at once; loading, decoding and
// presenting happen on the engine's own threads and are reported as notifications (the codes
// below), delivered one at a time, in order, on the engine's notification thread. The sink must
// not block for long; it may call the engine.
//
// Every call may be made from any thread and never waits for a load or a decode. Times are in
// seconds of media time. After `shutdown` every call fails with kShutdown and no notification
// follows.
//
// Sound forms: the volume is clamped to [0, 1]; a rate that is not positive and finite is
// refused with kInvalidArg; a negative destination size draws nothing (a zero size).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/media/byte_stream.hpp"
#include "zelk/media/hresult.hpp"

namespace zelk::media {

// Notification codes, numbered as the player's event handling expects them.
enum class MediaEngineEvent : std::uint32_t {
  LoadStart = 1,
  Progress = 2,
  Abort = 4,
  Error = 5,
  Emptied = 6,
  Stalled = 7,
  Play = 8,
  Pause = 9,
  LoadedMetadata = 10,
  LoadedData = 11,
  Waiting = 12,
  Playing = 13,
  CanPlay = 14,
  CanPlayThrough = 15,
  Seeking = 16,
  Seeked = 17,
  TimeUpdate = 18,
  Ended = 19,
  RateChange = 20,
  DurationChange = 21,
  VolumeChange = 22,
  BufferingStarted = 1005,
  BufferingEnded = 1006,
  FirstFrameReady = 1009,
  TracksChange = 1010,
};
[[nodiscard]] std::string_view event_name(MediaEngineEvent event);

// The error carried by Error in param1, with the HResult in param2.
enum class MediaErrorCode : std::uint16_t {
  NoError = 0,
  Aborted = 1,
  Network = 2,
  Decode = 3,
  SourceNotSupported = 4,
  Encrypted = 5,
};
struct MediaError {
  MediaErrorCode code = MediaErrorCode::NoError;
  HResult hr = kOk;
  friend bool operator==(const MediaError&, const MediaError&) = default;
};

enum class ReadyState : std::uint16_t {
  HaveNothing = 0,
  HaveMetadata = 1,
  HaveCurrentData = 2,
  HaveFutureData = 3,
  HaveEnoughData = 4,
};

enum class SeekMode {
  Exact,        // lands on the target, decoding from the keyframe before it
  Approximate,  // lands on the keyframe at or before the target
};

enum class StreamMajorType { Video, Audio, Subtitle, Other };

struct TimeRange {
  double start = 0.0, end = 0.0;
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

struct VideoSize {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const VideoSize&, const VideoSize&) = default;
};

// param1 is pointer-sized in the player's handler, param2 a 32-bit code.
using MediaEngineNotify = std::function<void(MediaEngineEvent event, std::uint64_t param1, std::uint32_t param2)>;

class MediaEngine {
 public:
  virtual ~MediaEngine() = default;

  // --- Source. Both return at once; the load reports LoadStart, LoadedMetadata, LoadedData,
  // CanPlay and FirstFrameReady, or Error. `url` names the source (HLS resolves segment URLs
  // against it); it is not opened.
  [[nodiscard]] virtual HResult set_source_from_byte_stream(std::unique_ptr<ByteStream> stream, std::string url) = 0;
  // Opens `url` through the opener, on the engine's thread.
  [[nodiscard]] virtual HResult set_source(std::string url) = 0;

  // --- Transport.
  [[nodiscard]] virtual HResult play() = 0;
  [[nodiscard]] virtual HResult pause() = 0;
  [[nodiscard]] virtual std::expected<bool, HResult> paused() = 0;
  [[nodiscard]] virtual std::expected<bool, HResult> ended() = 0;
  // Starts a seek and returns; Seeking now, Seeked when the engine has landed. While seeking,
  // current time reads the target.
  [[nodiscard]] virtual HResult set_current_time(double seconds, SeekMode mode) = 0;
  [[nodiscard]] virtual std::expected<double, HResult> current_time() = 0;
  [[nodiscard]] virtual std::expected<bool, HResult> seeking() = 0;
  // NaN while unknown, +infinity for a live source.
  [[nodiscard]] virtual std::expected<double, HResult> duration() = 0;
  [[nodiscard]] virtual std::expected<ReadyState, HResult> ready_state() = 0;
  [[nodiscard]] virtual std::expected<std::vector<TimeRange>, HResult> buffered() = 0;

  // --- Rate, volume.
  [[nodiscard]] virtual HResult set_playback_rate(double rate) = 0;
  [[nodiscard]] virtual std::expected<double, HResult> playback_rate() = 0;
  [[nodiscard]] virtual HResult set_volume(double volume) = 0;
  [[nodiscard]] virtual std::expected<double, HResult> volume() = 0;
  [[nodiscard]] virtual HResult set_muted(bool muted) = 0;
  [[nodiscard]] virtual std::expected<bool, HResult> muted() = 0;

  // None while no error happened.
  [[nodiscard]] virtual std::expected<std::optional<MediaError>, HResult> error() = 0;

  // --- Video. The native size is known from LoadedMetadata on (kInvalidRequest before, or
  // for a source without video); the destination size is what frames are scaled to (the
  // native size until set).
  [[nodiscard]] virtual std::expected<VideoSize, HResult> native_video_size() = 0;
  [[nodiscard]] virtual HResult update_video_stream(std::int32_t width, std::int32_t height) = 0;
  [[nodiscard]] virtual std::expected<VideoSize, HResult> destination_size() = 0;

  // --- Streams, known from LoadedMetadata on (kInvalidRequest before). Selections take effect
  // at `apply_stream_selections`; an index out of range is kInvalidArg.
  [[nodiscard]] virtual std::expected<std::uint32_t, HResult> stream_count() = 0;
  [[nodiscard]] virtual std::expected<StreamMajorType, HResult> stream_major_type(std::uint32_t index) = 0;
  // A two-letter code where one exists, the stream's own tag otherwise; none when untagged.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, HResult> stream_language(std::uint32_t index) = 0;
  [[nodiscard]] virtual std::expected<bool, HResult> stream_selected(std::uint32_t index) = 0;
  [[nodiscard]] virtual HResult set_stream_selection(std::uint32_t index, bool selected) = 0;
  [[nodiscard]] virtual HResult apply_stream_selections() = 0;

  // Stops every thread of the engine; waits for them. A second call fails with kShutdown.
  [[nodiscard]] virtual HResult shutdown() = 0;
};

// ISO 639-2 (both the bibliographic and the terminology forms) to ISO 639-1 where a two-letter
// code exists; a two-letter code is kept; "und", "zxx" and the empty text give none; any
// other tag is returned as it is, lowercased.
[[nodiscard]] std::optional<std::string> two_letter_language(std::string_view tag);

}  // namespace zelk::media
