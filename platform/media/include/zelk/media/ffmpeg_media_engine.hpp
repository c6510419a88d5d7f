#pragma once
// The media engine on FFmpeg.
//
// Threads, all started by the first source call and stopped by `shutdown` (or destruction):
// - demux: opens the source (through the opener for a URL), reads packets of the selected
//   streams ahead of playback, seeks;
// - decode: turns packets into pictures and 48 kHz stereo float audio;
// - presentation: shows pictures at their time on the injected clock (scaled to RGBA at the
//   destination size, into the frame output) and writes due audio (volume and mute applied);
// - notification: delivers the events in order.
//
// Every URL FFmpeg wants to open besides the source itself (HLS playlists and segments) goes
// through the caller's opener; FFmpeg's own protocols are never used. `file:` URLs and URLs
// without a scheme are refused before the opener is asked, so a playlist cannot reach local
// files.
//
// Ready states: 1 once the streams are known; 2 with the first picture (or, without video, the
// first audio); 3 once a further second of media is read ahead; 4 when two seconds are read
// ahead or the source is read to its end. Audio is not time-stretched: at a rate other than 1,
// audio blocks are written as they fall due.

#include <chrono>
#include <memory>

#include "zelk/media/media_clock.hpp"
#include "zelk/media/media_engine.hpp"
#include "zelk/media/outputs.hpp"

namespace zelk::media {

struct FfmpegEngineOptions {
  MediaEngineNotify notify;                   // notification thread
  UrlOpener opener;                           // demux thread; empty refuses every URL
  FrameOutput frame_output;                   // presentation thread; may be empty
  std::shared_ptr<AudioOutput> audio_output;  // null: a NullAudioOutput
  std::shared_ptr<MediaClock> clock;          // null: the steady clock
  // Media time between TimeUpdate notifications while playing.
  std::chrono::milliseconds time_update_interval{250};
  // For scrubbing previews: key frames of the video stream only (no sound), and media times
  // counted from the stream's start. An I-frame-only playlist's byte ranges hold nothing a
  // frame between key frames could be decoded from.
  bool preview_profile = false;
};

class FfmpegMediaEngine final : public MediaEngine {
 public:
  explicit FfmpegMediaEngine(FfmpegEngineOptions options);
  ~FfmpegMediaEngine() override;
  FfmpegMediaEngine(const FfmpegMediaEngine&) = delete;
  FfmpegMediaEngine& operator=(const FfmpegMediaEngine&) = delete;

  // Never destroyed from its own notification handler (shutdown from there is fine).
  // One source per engine: a second source call answers kInvalidRequest.
  HResult set_source_from_byte_stream(std::unique_ptr<ByteStream> stream, std::string url) override;
  HResult set_source(std::string url) override;
  HResult play() override;
  HResult pause() override;
  std::expected<bool, HResult> paused() override;
  std::expected<bool, HResult> ended() override;
  HResult set_current_time(double seconds, SeekMode mode) override;
  std::expected<double, HResult> current_time() override;
  std::expected<bool, HResult> seeking() override;
  std::expected<double, HResult> duration() override;
  std::expected<ReadyState, HResult> ready_state() override;
  std::expected<std::vector<TimeRange>, HResult> buffered() override;
  HResult set_playback_rate(double rate) override;
  std::expected<double, HResult> playback_rate() override;
  HResult set_volume(double volume) override;
  std::expected<double, HResult> volume() override;
  HResult set_muted(bool muted) override;
  std::expected<bool, HResult> muted() override;
  std::expected<std::optional<MediaError>, HResult> error() override;
  std::expected<VideoSize, HResult> native_video_size() override;
  HResult update_video_stream(std::int32_t width, std::int32_t height) override;
  std::expected<VideoSize, HResult> destination_size() override;
  std::expected<std::uint32_t, HResult> stream_count() override;
  std::expected<StreamMajorType, HResult> stream_major_type(std::uint32_t index) override;
  std::expected<std::optional<std::string>, HResult> stream_language(std::uint32_t index) override;
  std::expected<bool, HResult> stream_selected(std::uint32_t index) override;
  HResult set_stream_selection(std::uint32_t index, bool selected) override;
  HResult apply_stream_selections() override;
  HResult shutdown() override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelk::media
