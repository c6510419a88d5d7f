/*
 * Plays a source with FFmpeg on four threads that share one Impl. The demux thread opens the
 * source, starts the decode and presentation threads, and reads packets into a queue. The decoder
 * turns those packets into queued pictures and 48 kHz stereo float blocks. The presenter releases
 * them against a playhead derived from the media clock and posts events, which a notification
 * thread hands to the caller's callback. Shared state sits under one mutex with one condition
 * variable, and every seek bumps a serial so stale work is dropped; public methods lock, change
 * state and wake the threads.
 */
#include "zelk/media/ffmpeg_media_engine.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "ffmpeg_io.hpp"

namespace zelk::media {
namespace {

// Returns the logger already registered under this name, or registers a clone of the default
// logger; if another thread registers it first, registration throws and that thread's logger is
// returned.
std::shared_ptr<spdlog::logger> media_log() {
  constexpr auto name = "Zelk::media";
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = spdlog::default_logger()->clone(name);
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct QueuedPacket {
  PacketPtr packet;  // null marks the end of the source
  // The seek serial current when the packet was read; the decoder drops a packet whose serial no
  // longer matches.
  std::uint64_t serial = 0;
};
struct QueuedPicture {
  FramePtr frame;
  double pts = 0.0, duration = 0.0;
};
struct QueuedAudio {
  std::vector<float> samples;  // interleaved stereo at kAudioOutputRate
  double pts = 0.0;
  [[nodiscard]] double length() const {
    // Seconds of sound in the block: 9600 floats are 4800 stereo frames, which is 0.1 s at 48000
    // Hz.
    return static_cast<double>(samples.size() / kAudioOutputChannels) / kAudioOutputRate;
  }
};

struct StreamInfo {
  StreamMajorType type = StreamMajorType::Other;
  std::optional<std::string> language;
  // selected is what plays now; pending is what set_stream_selection has staged for
  // apply_stream_selections.
  bool selected = false;
  bool pending = false;
};

// Read ahead of the playhead: the demuxer pauses beyond this.
constexpr double kReadAheadSeconds = 3.0;
// At most four decoded pictures wait; the decoder blocks in drain until the presenter takes one.
constexpr std::size_t kMaxPictures = 4;
// Likewise the decoder blocks while the queued sound adds up to two seconds or more.
constexpr double kMaxAudioSeconds = 2.0;

double seconds_of(int64_t ts, AVRational tb) {
  // A missing timestamp becomes NaN so that callers can test for it.
  if (ts == AV_NOPTS_VALUE) return std::nan("");
  return static_cast<double>(ts) * av_q2d(tb);
}

}  // namespace

struct FfmpegMediaEngine::Impl {
  explicit Impl(FfmpegEngineOptions o) : options(std::move(o)) {
    // Without a sink or a clock, audio goes to a NullAudioOutput and time comes from a steady
    // clock, so later code never checks either for null.
    if (!options.audio_output) options.audio_output = std::make_shared<NullAudioOutput>();
    if (!options.clock) options.clock = std::make_shared<SteadyMediaClock>();
    // The notifier starts here, before any source is set, and runs until ~Impl or shutdown sets
    // notify_stop.
    notifier = std::thread([this] { notify_loop(); });
  }

  // --- Set once.
  FfmpegEngineOptions options;

  // --- Guarded by mutex. Lock order: mutex before the notification mutex; FFmpeg is never
  // called with mutex held except to free packets and frames.
  std::mutex mutex;
  std::condition_variable changed;
  bool shut_down = false;
  bool source_set = false;
  std::unique_ptr<ByteStream> pending_stream;
  std::string url;
  bool from_url = false;
  std::optional<MediaError> error;
  // Known from metadata on.
  bool metadata = false;
  double duration = std::nan("");
  std::optional<VideoSize> native_size;
  std::optional<VideoSize> destination;
  std::vector<StreamInfo> streams;
  int video_stream = -1;
  ReadyState ready = ReadyState::HaveNothing;
  bool loaded = false;  // first picture (or audio) presented
  // Transport.
  bool playing = false;  // play() was called and no pause() since
  bool ended = false;
  double rate = 1.0;
  double volume = 1.0;
  bool muted = false;
  double anchor_media = 0.0;  // media time at anchor_clock while running
  MediaClock::time_point anchor_clock{};
  bool running = false;  // the clock moves the playhead
  bool stalled = false;  // playing, but held until decoding catches up
  double position = 0.0;  // playhead while not running
  // Media time of the last TimeUpdate; the presenter posts the next one once the playhead is
  // time_update_interval past it.
  double last_time_update = -1.0;
  // Seeks. `serial` grows with every seek; packets and frames of an older serial are dropped.
  std::uint64_t serial = 0;
  bool seek_pending = false;  // the demuxer has yet to seek
  double seek_target = 0.0;
  bool seek_exact = false;
  bool seeking = false;        // the caller's seek has not landed
  bool seek_silent = false;    // a seek of our own (track switch), reported to nobody
  bool awaiting_landing = true;  // the load waits for its first picture like a seek
  // Queues.
  std::deque<QueuedPacket> packets;
  std::uint64_t demux_serial = 0;
  bool demux_eof = false;
  double demux_ahead = 0.0;  // largest packet time read since the last seek
  double buffered_from = 0.0;
  std::deque<QueuedPicture> pictures;
  std::deque<QueuedAudio> audio;
  // Starts at the largest value so that it matches no serial until the decoder has reached the end
  // of the source.
  std::uint64_t decode_eof_serial = std::numeric_limits<std::uint64_t>::max();
  // Set by stop(); each worker loop ends on it, and the interrupt callback uses it to abort FFmpeg
  // calls in progress.
  bool stopping = false;

  // --- Threads; joined by stop().
  std::thread demuxer, decoder, presenter;

  // --- Notification thread and its queue, guarded by notify_mutex.
  std::mutex notify_mutex;
  std::condition_variable notify_changed;
  std::deque<std::tuple<MediaEngineEvent, std::uint64_t, std::uint32_t>> notifications;
  bool notify_stop = false;
  std::thread notifier;

  // --- Set by the demux thread before the decoder and presenter start.
  double time_offset = 0.0;  // subtracted from stream times (the start time in the preview profile)

  // --- Demux and decode threads only.
  AVFormatContext* format = nullptr;
  AVIOContext* source_io = nullptr;
  std::vector<AVCodecContext*> codecs;  // by stream index; null when not decoded
  SwrContext* resampler = nullptr;
  int resampler_stream = -1;
  // Presentation thread only.
  SwsContext* scaler = nullptr;

  ~Impl() {
    // The worker threads are joined before the notifier stops and before any FFmpeg object is
    // freed, since they use both.
    stop();
    {
      std::lock_guard lock(notify_mutex);
      notify_stop = true;
    }
    notify_changed.notify_all();
    if (notifier.joinable()) notifier.join();
    for (auto*& c : codecs) avcodec_free_context(&c);
    if (format) avformat_close_input(&format);
    free_io(source_io);
    swr_free(&resampler);
    sws_freeContext(scaler);
  }

  void notify(MediaEngineEvent event, std::uint64_t p1 = 0, std::uint32_t p2 = 0) {
    {
      std::lock_guard lock(notify_mutex);
      // Once the notifier has been told to stop, new events are dropped.
      if (notify_stop) return;
      notifications.emplace_back(event, p1, p2);
    }
    notify_changed.notify_all();
  }

  void notify_loop() {
    std::unique_lock lock(notify_mutex);
    while (true) {
      notify_changed.wait(lock, [&] { return notify_stop || !notifications.empty(); });
      if (notify_stop) return;
      auto [event, p1, p2] = notifications.front();
      notifications.pop_front();
      // The handler runs without notify_mutex held, so a handler that calls back into the engine
      // does not block on this lock while the engine is posting an event. An exception it throws
      // is logged and the loop goes on.
      lock.unlock();
      if (options.notify) {
        try {
          options.notify(event, p1, p2);
        } catch (...) {
          media_log()->error("notification handler threw on event {}", static_cast<std::uint32_t>(event));
        }
      }
      lock.lock();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      // Set under mutex so that a thread testing it under the lock cannot miss the wake-up below.
      stopping = true;
    }
    changed.notify_all();
    if (demuxer.joinable()) demuxer.join();
    if (decoder.joinable()) decoder.join();
    // Threads that never started are not joinable and are skipped; the notifier keeps running.
    if (presenter.joinable()) presenter.join();
  }

  // Caller holds mutex.
  double playhead(MediaClock::time_point now) const {
    // While a seek has not landed, its target is reported. While running, for example,
    // anchor_media 10 with 2 s elapsed at rate 1.5 gives 13.
    if (seeking) return seek_target;
    if (!running) return position;
    const double elapsed = std::chrono::duration<double>(now - anchor_clock).count();
    // A clock reading before the anchor counts as no time elapsed.
    return anchor_media + std::max(0.0, elapsed) * rate;
  }
  void freeze(MediaClock::time_point now) {
    position = playhead(now);
    running = false;
  }
  void run_from(double media, MediaClock::time_point now) {
    anchor_media = media;
    anchor_clock = now;
    running = true;
  }

  void fail(MediaErrorCode code, HResult hr) {
    {
      std::lock_guard lock(mutex);
      // Only the first error is kept and reported, and later calls return silently. mutex is
      // released before notify, which keeps the lock order.
      if (error) return;
      error = MediaError{code, hr};
    }
    media_log()->warn("media engine error code={} hr={}", static_cast<int>(code), hresult_hex(hr));
    notify(MediaEngineEvent::Error, static_cast<std::uint64_t>(code), hr.value);
  }

  void start_threads() {
    // Only the demuxer starts here; it starts the decoder and presenter once the source has
    // opened, and starts neither if opening fails.
    demuxer = std::thread([this] { demux_main(); });
  }

  // Starts a seek; caller holds mutex.
  void begin_seek(double target, bool exact, bool silent) {
    // Bumping the serial marks packets and frames already in flight as stale, including a read or
    // decode under way; the queues are emptied for the same reason.
    ++serial;
    packets.clear();
    pictures.clear();
    audio.clear();
    seek_pending = true;
    seek_target = target;
    seek_exact = exact;
    seeking = true;
    seek_silent = silent;
    awaiting_landing = true;
    stalled = false;
    ended = false;
    demux_eof = false;
    // The playhead holds at the target until the presenter lands on the first picture of the new
    // position.
    position = target;
    running = false;
    changed.notify_all();
  }

  // ---------------------------------------------------------------- demux thread
  bool open_source() {
    std::unique_ptr<ByteStream> stream;
    std::string name;
    {
      std::lock_guard lock(mutex);
      // A byte stream given to set_source_from_byte_stream is used once; without one, the URL is
      // opened through the caller's opener.
      stream = std::move(pending_stream);
      name = url;
    }
    if (!stream) {
      auto opened = open_url(name);
      if (!opened) {
        fail(MediaErrorCode::SourceNotSupported, opened.error());
        return false;
      }
      stream = std::move(*opened);
    }
    source_io = make_io(std::move(stream));
    format = avformat_alloc_context();
    if (!source_io || !format) {
      fail(MediaErrorCode::Aborted, kOutOfMemory);
      return false;
    }
    // The input reads only through source_io; AVFMT_FLAG_CUSTOM_IO keeps avformat_close_input from
    // closing it, which is why ~Impl frees it with free_io.
    format->pb = source_io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->opaque = this;
    // Nested resources such as playlist segments open through io_open and close through io_close.
    format->io_open = &Impl::io_open;
    format->io_close2 = &Impl::io_close;
    format->interrupt_callback.callback = &Impl::interrupted;
    format->interrupt_callback.opaque = this;
    AVDictionary* opts = nullptr;
    // No protocol of FFmpeg's own is ever allowed; everything goes through io_open.
    av_dict_set(&opts, "protocol_whitelist", "none", 0);
    // HLS would otherwise reuse an open segment as an HTTP connection of its own.
    av_dict_set(&opts, "http_persistent", "0", 0);
    av_dict_set(&opts, "http_multiple", "0", 0);
    // The bytes come from source_io; name is only the URL FFmpeg sees for this input.
    int rc = avformat_open_input(&format, name.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
      // avformat_open_input frees the context on failure, not our custom I/O.
      format = nullptr;
      fail(MediaErrorCode::SourceNotSupported, kUnsupportedByteStreamType);
      return false;
    }
    // A source with no streams is refused in the same way as one that cannot be parsed.
    if (avformat_find_stream_info(format, nullptr) < 0 || format->nb_streams == 0) {
      fail(MediaErrorCode::SourceNotSupported, kUnsupportedByteStreamType);
      return false;
    }
    const int best_video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int best_audio = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    std::vector<StreamInfo> infos;
    codecs.assign(format->nb_streams, nullptr);
    std::optional<VideoSize> size;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      AVStream* s = format->streams[i];
      StreamInfo info;
      switch (s->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO: info.type = StreamMajorType::Video; break;
        case AVMEDIA_TYPE_AUDIO: info.type = StreamMajorType::Audio; break;
        case AVMEDIA_TYPE_SUBTITLE: info.type = StreamMajorType::Subtitle; break;
        default: info.type = StreamMajorType::Other; break;
      }
      if (auto* tag = av_dict_get(s->metadata, "language", nullptr, 0)) info.language = two_letter_language(tag->value);
      // The best video stream is always selected; the best audio stream is selected too, except in
      // the preview profile, where no audio starts selected.
      info.selected = info.pending =
          static_cast<int>(i) == best_video || (static_cast<int>(i) == best_audio && !options.preview_profile);
      // Only video and audio streams get decoders; subtitle and other streams are listed but never
      // decoded.
      if (info.type == StreamMajorType::Video || info.type == StreamMajorType::Audio) {
        const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
        AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (ctx && avcodec_parameters_to_context(ctx, s->codecpar) >= 0) {
          ctx->pkt_timebase = s->time_base;
          // One decoding thread per codec, so libavcodec starts no worker threads of its own.
          ctx->thread_count = 1;
          // In the preview profile the video decoder discards every frame that is not a key frame.
          if (options.preview_profile && info.type == StreamMajorType::Video) ctx->skip_frame = AVDISCARD_NONKEY;
          if (avcodec_open2(ctx, codec, nullptr) >= 0) {
            codecs[i] = ctx;
          } else {
            avcodec_free_context(&ctx);
          }
        } else if (ctx) {
          avcodec_free_context(&ctx);
        }
        // A codec that fails to open matters only for a stream that would play; for such a stream
        // the whole load fails with a decode error.
        if (!codecs[i] && info.selected) {
          fail(MediaErrorCode::Decode, kUnsupportedByteStreamType);
          return false;
        }
      }
      if (static_cast<int>(i) == best_video && s->codecpar->width > 0)
        size = VideoSize{static_cast<std::uint32_t>(s->codecpar->width), static_cast<std::uint32_t>(s->codecpar->height)};
      infos.push_back(std::move(info));
    }
    // The video stream's own start: the container's may be an earlier sound stream's.
    if (options.preview_profile && best_video >= 0) {
      const AVStream* v = format->streams[best_video];
      // In the preview profile, a video stream that starts at 10 s gives time_offset 10, so its
      // first picture is reported at 0.
      if (v->start_time != AV_NOPTS_VALUE) time_offset = seconds_of(v->start_time, v->time_base);
      else if (format->start_time != AV_NOPTS_VALUE) time_offset = static_cast<double>(format->start_time) / AV_TIME_BASE;
    }
    // AV_TIME_BASE units are microseconds, so a format duration of 90000000 gives 90 s.
    double total = format->duration == AV_NOPTS_VALUE ? std::nan("")
                                                       : static_cast<double>(format->duration) / AV_TIME_BASE;
    // An HLS playlist without an end is live.
    if (std::isnan(total) && format->iformat && std::strcmp(format->iformat->name, "hls") == 0)
      total = std::numeric_limits<double>::infinity();
    {
      std::lock_guard lock(mutex);
      streams = std::move(infos);
      video_stream = best_video >= 0 ? best_video : -1;
      native_size = size;
      // A size the caller already set with update_video_stream is kept; otherwise the destination
      // takes the native size.
      if (!destination) destination = size;
      duration = total;
      metadata = true;
      // Everything is published in one locked step, and the events are posted after the lock is
      // released.
      ready = ReadyState::HaveMetadata;
    }
    notify(MediaEngineEvent::DurationChange);
    notify(MediaEngineEvent::LoadedMetadata);
    return true;
  }

  std::expected<std::unique_ptr<ByteStream>, HResult> open_url(const std::string& target) {
    // With no opener configured, every URL fails as an unsupported scheme.
    if (!options.opener) return std::unexpected(kUnsupportedScheme);
    return options.opener(target);
  }

  static int interrupted(void* opaque) {
    auto* self = static_cast<Impl*>(opaque);
    std::lock_guard lock(self->mutex);
    // A nonzero result makes FFmpeg abort its blocking call; this is how stop() gets a demuxer
    // stuck in a read to return.
    return self->stopping ? 1 : 0;
  }

  static int io_open(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
    auto* self = static_cast<Impl*>(s->opaque);
    const std::string_view target(url);
    // Writes, local paths and file: URLs are refused; only remote schemes reach the opener.
    if ((flags & AVIO_FLAG_WRITE) || !has_remote_scheme(target)) {
      media_log()->warn("media engine refused to open {}", target);
      return AVERROR(EPERM);
    }
    // A byte-range segment asks for its start as "offset", as of an HTTP protocol, and does not
    // seek there itself for http URLs: without this it would read the file from its start.
    std::uint64_t offset = 0;
    if (options && *options) {
      if (const auto* e = av_dict_get(*options, "offset", nullptr, 0)) offset = std::strtoull(e->value, nullptr, 10);
    }
    auto stream = self->open_url(std::string(target));
    if (!stream) return AVERROR(EIO);
    // With offset 4096 the new stream seeks to byte 4096 before it is wrapped, and pos tells
    // FFmpeg that the context starts there.
    if (offset > 0 && (*stream)->seek(offset).failed()) return AVERROR(EIO);
    *pb = make_io(std::move(*stream));
    if (*pb) (*pb)->pos = static_cast<int64_t>(offset);
    return *pb ? 0 : AVERROR(ENOMEM);
  }

  static int io_close(AVFormatContext*, AVIOContext* pb) {
    free_io(pb);
    return 0;
  }

  void demux_main() {
    // On failure, fail() has already reported the error, and the decoder and presenter never
    // start.
    if (!open_source()) return;
    decoder = std::thread([this] { decode_main(); });
    presenter = std::thread([this] { present_main(); });
    PacketPtr packet(av_packet_alloc());
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (seek_pending) {
        seek_pending = false;
        const double target = seek_target;
        const std::uint64_t for_serial = serial;
        // The seek runs without mutex held. A seek requested meanwhile raises serial again, so
        // this seek's reads are thrown away and the next pass seeks anew.
        lock.unlock();
        // Rounded: 3.4 s truncated would fall a microsecond short of a key frame at 3.4 s.
        const auto ts = static_cast<int64_t>(std::llround((target + time_offset) * AV_TIME_BASE));
        // Asks for the nearest seek point at or before ts, since max_ts equals ts; if that fails,
        // av_seek_frame searches backward from ts.
        int rc = avformat_seek_file(format, -1, std::numeric_limits<int64_t>::min(), ts, ts, 0);
        if (rc < 0) rc = av_seek_frame(format, -1, ts, AVSEEK_FLAG_BACKWARD);
        lock.lock();
        if (rc < 0) media_log()->warn("media engine seek to {}s failed: {}", target, rc);
        // Reads are kept only while demux_serial equals serial; after a newer seek they differ,
        // and reads are discarded until seek_pending is handled again.
        demux_serial = for_serial;
        demux_eof = false;
        demux_ahead = target;
        buffered_from = target;
        continue;
      }
      const double head = playhead(options.clock->now());
      // Reading pauses at the end of the source, or when queued packets already reach more than 3
      // s past the playhead; otherwise an empty queue is always refilled. The wait has no
      // predicate, so a consumer's wake-up or a seek makes the loop check again.
      if (demux_eof || (!packets.empty() && demux_ahead - head > kReadAheadSeconds)) {
        changed.wait(lock);
        continue;
      }
      lock.unlock();
      const int rc = av_read_frame(format, packet.get());
      lock.lock();
      // stopping is checked again after the unlocked read, which the interrupt callback may have
      // cut short.
      if (stopping) break;
      if (demux_serial != serial) {
        if (rc >= 0) av_packet_unref(packet.get());
        continue;
      }
      if (rc < 0) {
        if (rc != AVERROR_EOF && !avio_feof(format->pb))
          media_log()->warn("media engine read failed: {}", rc);
        demux_eof = true;
        // A null packet carries the end of the source to the decoder under the current serial.
        packets.push_back({nullptr, serial});
        update_ready_state();
        changed.notify_all();
        continue;
      }
      const int index = packet->stream_index;
      // Packets of streams that are not selected, or that have no decoder, are dropped before they
      // are queued.
      if (index < 0 || static_cast<std::size_t>(index) >= streams.size() || !streams[index].selected ||
          !codecs[index]) {
        av_packet_unref(packet.get());
        continue;
      }
      // In the preview profile only key-frame packets are queued, which matches the decoder's
      // frame skipping.
      if (options.preview_profile && !(packet->flags & AV_PKT_FLAG_KEY)) {
        av_packet_unref(packet.get());
        continue;
      }
      const double t = seconds_of(packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts,
                                  format->streams[index]->time_base) - time_offset;
      // demux_ahead only grows between seeks; it feeds the read-ahead limit, the ready state and
      // buffered().
      if (!std::isnan(t)) demux_ahead = std::max(demux_ahead, t);
      PacketPtr queued(av_packet_alloc());
      // The data moves to a new packet, so the reusable packet is empty for the next read.
      av_packet_move_ref(queued.get(), packet.get());
      packets.push_back({std::move(queued), serial});
      update_ready_state();
      changed.notify_all();
    }
  }

  // Caller holds mutex.
  void update_ready_state() {
    // Nothing changes before the first picture or sound lands; the landing itself sets
    // HaveCurrentData.
    if (!loaded) return;
    const double ahead = demux_ahead - playhead(options.clock->now());
    ReadyState next = ReadyState::HaveCurrentData;
    // Decided by how far reading runs ahead of the playhead: 2.5 s gives HaveEnoughData, 1.5 s
    // HaveFutureData and 0.5 s HaveCurrentData. Reaching the end of the source always counts as
    // enough.
    if (demux_eof || ahead >= 2.0) next = ReadyState::HaveEnoughData;
    else if (ahead >= 1.0) next = ReadyState::HaveFutureData;
    if (next == ready) return;
    // CanPlay is posted only when the state rises from below HaveFutureData to it or above, not on
    // every change.
    const bool became_playable = ready < ReadyState::HaveFutureData && next >= ReadyState::HaveFutureData;
    ready = next;
    if (became_playable) notify(MediaEngineEvent::CanPlay);
  }

  // ---------------------------------------------------------------- decode thread
  void decode_main() {
    FramePtr frame(av_frame_alloc());
    std::uint64_t decoding_serial = 0;
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (packets.empty()) {
        changed.wait(lock);
        continue;
      }
      QueuedPacket next = std::move(packets.front());
      packets.pop_front();
      // Wakes the demuxer, which may be waiting under the read-ahead limit.
      changed.notify_all();
      // Packets of an older serial are dropped without being decoded.
      if (next.serial != serial) continue;
      const std::uint64_t for_serial = next.serial;
      // The selected audio stream is read under the lock for each packet, so a change of selection
      // shows from the next packet on.
      const int audio_stream = selected_audio();
      lock.unlock();
      if (for_serial != decoding_serial) {
        // The first packet of a new serial flushes every decoder, so no frames from before the
        // seek come out.
        for (auto* c : codecs)
          if (c) avcodec_flush_buffers(c);
        decoding_serial = for_serial;
      }
      if (!next.packet) {
        for (int index : {video_stream, audio_stream}) {
          if (index < 0 || !codecs[index]) continue;
          // A null packet puts the decoder into draining mode, and the frames it still holds are
          // received. The flush then lets the codec accept packets again after a later seek.
          avcodec_send_packet(codecs[index], nullptr);
          drain(index, frame.get(), for_serial, lock);
          avcodec_flush_buffers(codecs[index]);
        }
        lock.lock();
        // The end counts only if no seek arrived while draining; the presenter compares
        // decode_eof_serial with serial.
        if (for_serial == serial) decode_eof_serial = for_serial;
        changed.notify_all();
        continue;
      }
      const int index = next.packet->stream_index;
      // Packets of any other stream are dropped without being decoded.
      if (index == video_stream || index == audio_stream) {
        if (avcodec_send_packet(codecs[index], next.packet.get()) < 0)
          media_log()->debug("media engine dropped a packet of stream {}", index);
        drain(index, frame.get(), for_serial, lock);
      }
      next.packet.reset();
      lock.lock();
    }
  }

  // Caller holds mutex.
  int selected_audio() const {
    for (std::size_t i = 0; i < streams.size(); ++i)
      if (streams[i].type == StreamMajorType::Audio && streams[i].selected) return static_cast<int>(i);
    return -1;
  }

  // Receives every frame the decoder has; called and returns without mutex.
  void drain(int index, AVFrame* frame, std::uint64_t for_serial, std::unique_lock<std::mutex>& lock) {
    // Entered and left with the lock released; the lock is taken only around each queue push.
    AVStream* s = format->streams[index];
    while (avcodec_receive_frame(codecs[index], frame) >= 0) {
      const double pts = seconds_of(frame->best_effort_timestamp, s->time_base) - time_offset;
      if (index == video_stream) {
        QueuedPicture picture;
        picture.pts = std::isnan(pts) ? 0.0 : pts;
        // The duration comes from the packet if it has one, otherwise from one frame at the
        // average rate (25 fps gives 0.04 s), otherwise it is 0.04 s.
        picture.duration = frame->pkt_duration > 0 ? seconds_of(frame->pkt_duration, s->time_base)
                                                : (s->avg_frame_rate.num > 0 ? 1.0 / av_q2d(s->avg_frame_rate) : 0.04);
        // The clone refers to the same buffers, so the reused frame can be unreffed for the next
        // receive.
        picture.frame.reset(av_frame_clone(frame));
        av_frame_unref(frame);
        lock.lock();
        // Blocks while four pictures are waiting; a seek or stop ends the wait, and the picture is
        // dropped if its serial is stale.
        changed.wait(lock, [&] { return stopping || for_serial != serial || pictures.size() < kMaxPictures; });
        if (!stopping && for_serial == serial) pictures.push_back(std::move(picture));
        changed.notify_all();
        lock.unlock();
      } else {
        QueuedAudio block;
        block.pts = std::isnan(pts) ? 0.0 : pts;
        block.samples = resample(index, frame);
        av_frame_unref(frame);
        lock.lock();
        // The same for sound, bounded by queued seconds rather than by the number of blocks.
        changed.wait(lock, [&] { return stopping || for_serial != serial || queued_audio_seconds() < kMaxAudioSeconds; });
        if (!stopping && for_serial == serial) audio.push_back(std::move(block));
        changed.notify_all();
        lock.unlock();
      }
    }
  }

  double queued_audio_seconds() const {
    double total = 0.0;
    for (const auto& b : audio) total += b.length();
    return total;
  }

  std::vector<float> resample(int index, AVFrame* frame) {
    // The resampler is built for the first audio frame and rebuilt when frames of another stream
    // arrive.
    if (resampler_stream != index || !resampler) {
      swr_free(&resampler);
      AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
      AVChannelLayout in{};
      // A frame with no channel layout is treated as mono.
      if (frame->ch_layout.nb_channels > 0) av_channel_layout_copy(&in, &frame->ch_layout);
      else av_channel_layout_default(&in, 1);
      swr_alloc_set_opts2(&resampler, &out, AV_SAMPLE_FMT_FLT, kAudioOutputRate, &in,
                          static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&in);
      if (!resampler || swr_init(resampler) < 0) {
        swr_free(&resampler);
        // On failure the block gets no samples and resampler stays null, so the next frame tries
        // again.
        return {};
      }
      resampler_stream = index;
    }
    // An upper bound on the output frames for this input, counting samples still buffered inside
    // the resampler.
    const int capacity = swr_get_out_samples(resampler, frame->nb_samples);
    if (capacity <= 0) return {};
    std::vector<float> out(static_cast<std::size_t>(capacity) * kAudioOutputChannels);
    auto* data = reinterpret_cast<uint8_t*>(out.data());
    const int n = swr_convert(resampler, &data, capacity, const_cast<const uint8_t**>(frame->extended_data),
                              frame->nb_samples);
    // Trimmed to the frames actually produced; a negative result leaves an empty block.
    out.resize(n > 0 ? static_cast<std::size_t>(n) * kAudioOutputChannels : 0);
    return out;
  }

  // ---------------------------------------------------------------- presentation thread
  void present_main() {
    std::unique_lock lock(mutex);
    bool first_frame_told = false;
    while (!stopping) {
      const auto now = options.clock->now();
      const bool has_video = video_stream >= 0;
      // The source counts as done only when the decoder has finished it for the current serial.
      const bool source_done = decode_eof_serial == serial;

      // Landing: after the load or a seek, the first picture of the new position.
      if (awaiting_landing) {
        // Waits for the demuxer to perform the seek first, so that queued data comes from the new
        // position.
        if (seek_pending) {
          changed.wait(lock);
          continue;
        }
        // A load lands at 0 unless a seek is in progress.
        const double target = seeking ? seek_target : 0.0;
        if (has_video) {
          // An exact seek skips the pictures that end before the target.
          while (seek_exact && seeking && !pictures.empty() &&
                 pictures.front().pts + pictures.front().duration <= target + 1e-6 &&
                 (pictures.size() > 1 || !source_done)) {
            // The last picture is kept once the source is done, so a seek past the final frame
            // still shows it. For example, a target of 5.0 drops a picture at 4.96 that lasts
            // 0.04.
            pictures.pop_front();
            changed.notify_all();  // the decoder may be waiting for room
          }
          // With video, landing waits for a picture unless the source has ended with none; with
          // sound alone it waits for audio in the same way.
          if (pictures.empty()) {
            if (!source_done) {
              changed.wait(lock);
              continue;
            }
          }
        } else if (audio.empty() && !source_done) {
          changed.wait(lock);
          continue;
        }
        double landed = target;
        if (has_video && !pictures.empty()) {
          QueuedPicture picture = std::move(pictures.front());
          pictures.pop_front();
          changed.notify_all();
          // An exact seek lands on its target; a load or an approximate seek lands on the
          // picture's time, such as a key frame at 3.2 s for a seek to 3.4 s.
          if (!seeking || !seek_exact) landed = picture.pts;
          show(picture, lock);
          // show releases mutex, so stop may have been called in the meantime.
          if (stopping) break;
        }
        drop_audio_before(landed);
        const bool was_seek = seeking;
        const bool silent = seek_silent;
        awaiting_landing = false;
        seeking = false;
        seek_silent = false;
        position = landed;
        // If play() was called during the seek, the clock starts here from the landed time.
        if (playing) run_from(landed, options.clock->now());
        if (!loaded) {
          loaded = true;
          ready = ReadyState::HaveCurrentData;
          notify(MediaEngineEvent::LoadedData);
          update_ready_state();
          // LoadedData and FirstFrameReady go out with the first landing only, and FirstFrameReady
          // only when there is video.
          if (has_video && !first_frame_told) {
            first_frame_told = true;
            notify(MediaEngineEvent::FirstFrameReady);
          }
        }
        last_time_update = landed;
        // Silent seeks, such as track switches and replay from the end, post neither event.
        if (was_seek && !silent) {
          notify(MediaEngineEvent::Seeked);
          notify(MediaEngineEvent::TimeUpdate);
        }
        update_ready_state();
        continue;
      }

      // Without a picture (or, for sound alone, audio) to come, the playhead holds rather than
      // run ahead of decoding.
      const bool starving = !source_done && (has_video ? pictures.empty() : audio.empty());
      if (!running) {
        // Resumes stalled playback once data arrives; a paused engine simply waits.
        if (stalled && playing && !starving) {
          stalled = false;
          run_from(position, now);
          notify(MediaEngineEvent::BufferingEnded);
        } else {
          changed.wait(lock);
        }
        continue;
      }
      if (starving) {
        // The playhead freezes where it is, and the next pass takes the !running branch, which
        // waits for data.
        freeze(now);
        if (!stalled) {
          stalled = true;
          notify(MediaEngineEvent::BufferingStarted);
        }
        continue;
      }
      const double head = playhead(now);
      // Audio due now.
      while (!audio.empty() && audio.front().pts <= head) {
        QueuedAudio block = std::move(audio.front());
        audio.pop_front();
        changed.notify_all();
        // Volume and mute are read as each block plays, so a change applies from the next block
        // on.
        const float gain = muted ? 0.0f : static_cast<float>(volume);
        for (float& s : block.samples) s *= gain;
        // The output pointer is copied under mutex and written to without it.
        auto output = options.audio_output;
        lock.unlock();
        output->write(block.samples);
        lock.lock();
      }
      // The lock was released while writing, so a pause, a seek or a stop may have come in
      // between.
      if (stopping || !running || awaiting_landing) continue;
      // One expression for the check and the wake-up below, so rounding cannot make them disagree.
      const double next_time_update =
          last_time_update + std::chrono::duration<double>(options.time_update_interval).count();
      // With a 250 ms interval, for example, an update at 1.0 s is followed by the next once the
      // playhead reaches 1.25 s.
      if (head >= next_time_update) {
        last_time_update = head;
        notify(MediaEngineEvent::TimeUpdate);
      }
      if (has_video && !pictures.empty()) {
        if (pictures.front().pts <= head) {
          QueuedPicture picture = std::move(pictures.front());
          pictures.pop_front();
          changed.notify_all();
          show(picture, lock);
          // Loops back so that the next picture and the clock are checked again.
          continue;
        }
      }
      const bool drained = pictures.empty() && audio.empty();
      if (source_done && drained) {
        // A live or unknown duration ends at the playhead instead.
        const double end = std::isfinite(duration) ? duration : head;
        position = end;
        running = false;
        ended = true;
        // Ending also pauses: paused() becomes true, and the next play() starts over from 0.
        playing = false;
        notify(MediaEngineEvent::TimeUpdate);
        notify(MediaEngineEvent::Pause);
        notify(MediaEngineEvent::Ended);
        continue;
      }
      // Sleep until the next thing falls due.
      double next_due = std::numeric_limits<double>::infinity();
      if (!pictures.empty()) next_due = pictures.front().pts;
      if (!audio.empty()) next_due = std::min(next_due, audio.front().pts);
      next_due = std::min(next_due, next_time_update);
      // The wait is in clock time, the media time still to go divided by the rate: 0.1 s of media
      // at rate 2 is a 50 ms wait.
      if (std::isfinite(next_due) && next_due > head) {
        // Rounded up: a wait truncated to nothing would spin without the clock moving.
        const auto wait = std::chrono::ceil<MediaClock::time_point::duration>(
            std::chrono::duration<double>((next_due - head) / rate));
        // At least one clock tick, so a rounded wait is never zero.
        options.clock->wait_until(lock, changed, now + std::max(wait, MediaClock::time_point::duration{1}));
      } else if (!std::isfinite(next_due)) {
        // With nothing queued and nothing due, the presenter sleeps until something wakes it.
        changed.wait(lock);
      }
    }
  }

  // Caller holds mutex.
  void drop_audio_before(double t) {
    while (!audio.empty() && audio.front().pts + audio.front().length() <= t) audio.pop_front();
    // Only blocks that end at or before t are dropped, and a block that straddles t is kept whole.
    // The wake-up is for the decoder, which may be waiting for room.
    changed.notify_all();
  }

  // Scales the picture to the destination size and hands it out; releases mutex meanwhile.
  void show(QueuedPicture& picture, std::unique_lock<std::mutex>& lock) {
    // The destination is read under mutex; an unset or zero size means no frame goes out.
    const VideoSize size = destination.value_or(VideoSize{});
    auto output = options.frame_output;
    lock.unlock();
    if (output && size.width > 0 && size.height > 0) {
      AVFrame* f = picture.frame.get();
      // The cached context is reused as long as the source and destination formats stay the same.
      scaler = sws_getCachedContext(scaler, f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                    static_cast<int>(size.width), static_cast<int>(size.height), AV_PIX_FMT_RGBA,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr);
      VideoFrame out;
      out.width = size.width;
      out.height = size.height;
      out.time_seconds = picture.pts;
      out.rgba.resize(static_cast<std::size_t>(size.width) * size.height * 4);
      uint8_t* planes[4] = {out.rgba.data(), nullptr, nullptr, nullptr};
      // Rows are packed: the stride is 4 bytes a pixel with no padding.
      int strides[4] = {static_cast<int>(size.width * 4), 0, 0, 0};
      // The frame is handed out only when scaling produced rows.
      if (scaler && sws_scale(scaler, f->data, f->linesize, 0, f->height, planes, strides) > 0) output(out);
    }
    lock.lock();
  }
};

FfmpegMediaEngine::FfmpegMediaEngine(FfmpegEngineOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

FfmpegMediaEngine::~FfmpegMediaEngine() = default;

// Declares `lock` over the engine mutex for the rest of the method, and returns the given value
// once shutdown has run.
#define ZELK_ENGINE_LOCK(result_on_shutdown) \
  std::unique_lock lock(impl_->mutex);       \
  if (impl_->shut_down) return result_on_shutdown

HResult FfmpegMediaEngine::set_source_from_byte_stream(std::unique_ptr<ByteStream> stream, std::string url) {
  ZELK_ENGINE_LOCK(kShutdown);
  if (!stream) return kPointer;
  // One source per engine; a second call fails and leaves the first source alone.
  if (impl_->source_set) return kInvalidRequest;
  impl_->source_set = true;
  impl_->pending_stream = std::move(stream);
  impl_->url = std::move(url);
  impl_->notify(MediaEngineEvent::LoadStart);
  // The demux thread starts while mutex is held here, and its open_source waits for the lock.
  impl_->start_threads();
  return kOk;
}

HResult FfmpegMediaEngine::set_source(std::string url) {
  ZELK_ENGINE_LOCK(kShutdown);
  // No stream is pending, so open_source opens the URL through the opener.
  if (impl_->source_set) return kInvalidRequest;
  impl_->source_set = true;
  impl_->from_url = true;
  impl_->url = std::move(url);
  impl_->notify(MediaEngineEvent::LoadStart);
  impl_->start_threads();
  return kOk;
}

HResult FfmpegMediaEngine::play() {
  ZELK_ENGINE_LOCK(kShutdown);
  auto& s = *impl_;
  // A second play() does nothing and posts no events.
  if (s.playing) return kOk;
  const auto now = s.options.clock->now();
  if (s.ended) {
    // Playing at the end starts over, as a media element does.
    s.begin_seek(0.0, false, true);
  }
  s.playing = true;
  // During a load or a seek the clock stays stopped; the presenter starts it when the position
  // lands.
  if (!s.awaiting_landing) s.run_from(s.position, now);
  s.notify(MediaEngineEvent::Play);
  s.notify(MediaEngineEvent::Playing);
  s.changed.notify_all();
  return kOk;
}

HResult FfmpegMediaEngine::pause() {
  ZELK_ENGINE_LOCK(kShutdown);
  auto& s = *impl_;
  if (!s.playing) return kOk;
  s.playing = false;
  // Freezing keeps the playhead where it is; a stalled engine is already frozen.
  if (s.running) s.freeze(s.options.clock->now());
  s.notify(MediaEngineEvent::Pause);
  s.changed.notify_all();
  return kOk;
}

std::expected<bool, HResult> FfmpegMediaEngine::paused() {
  ZELK_ENGINE_LOCK(std::unexpected(kShutdown));
  return !impl_->playing;
}

std::expected<bool, HResult> FfmpegMediaEngine::ended() {
  ZELK_ENGINE_LOCK(std::unexpected(kShutdown));
  return impl_->ended;
}

HResult FfmpegMediaEngine::set_current_time(double seconds, SeekMode mode) {
  ZELK_ENGINE_LOCK(kShutdown);
  if (!std::isfinite(seconds)) return kInvalidArg;
  auto& s = *impl_;
  // Seeks are refused until the metadata is known.
  if (!s.metadata) return kInvalidRequest;
  double target = std::max(0.0, seconds);
  // The target is clamped into [0, duration], so 120 on a 90 s source seeks to 90; a live or
  // unknown duration clamps only at 0.
  if (std::isfinite(s.duration)) target = std::min(target, s.duration);
  s.begin_seek(target, mode == SeekMode::Exact, false);
  s.notify(MediaEngineEvent::Seeking);
  return kOk;
}

std::expected<double, HResult> FfmpegMediaEngine::current_time() {
  ZELK_ENGINE_LOCK(std::unexpected(kShutdown));
  return impl_->playhead(impl_->options.clock->now());
}

std::expected<bool, HResult> FfmpegMediaEngine::seeking() {
  ZELK_ENGINE_LOCK(std::unexpected(kShutdown));
  // Silent seeks are not reported.
  return impl_->seeking && !impl_->seek_silent;
}

std::expected<double, HResult> FfmpegMediaEngine::duration() {
  ZELK_ENGINE_LOCK(std::unexpected(kShutdown));
  return impl_->duration;
}

std::expected<ReadyState, HResult> FfmpegMediaEngine::ready_state() {
  ZELK_ENGINE_LOCK(std::unexpected(kShutdown));
  return impl_->ready;
}

std::expected<std::vector<TimeRange>, HResult> FfmpegMediaEngine::buffered() {
  ZELK_ENGINE_LOCK(std::unexpected(kShutdown));
  auto& s = *impl_;
  if (!s.metadata) return std::vector<TimeRange>{};
  // One range from the last seek target to the furthest packet read, or to the duration once the
  // whole source has been read.
  double end = s.demux_eof && std::isfinite(s.duration) ? s.duration : s.demux_ahead;
  if (end <= s.buffered_from) return std::vector<TimeRange>{};
  return std::vector<TimeRange>{{s.buffered_from, end}};
}

HResult FfmpegMediaEngine::set_playback_rate(double rate) {
  ZELK_ENGINE_LOCK(kShutdown);
  if (!std::isfinite(rate) || rate <= 0.0) return kInvalidArg;
  auto& s = *impl_;
  // Re-anchors at the current playhead first, so time already played keeps the old rate: at 10 s
  // and rate 1, switching to 2 puts the playhead at 12 one clock second later.
  if (s.running) s.run_from(s.playhead(s.options.clock->now()), s.options.clock->now());
  s.rate = rate;
  s.notify(MediaEngineEvent::RateChange);
  s.changed.notify_all();
  return kOk;
}

std::expected<double, HResult> FfmpegMediaEngine::playback_rate() {
  ZELK_ENGINE_LOCK(std::unexpected(kShutdown));
  return impl_->rate;
}

HResult FfmpegMediaEngine::set_volume(double volume) {
  ZELK_ENGINE_LOCK(kShutdown);
  // NaN becomes 0 and other values clamp, so 1.5 is stored as 1.0; the presenter applies it to
  // blocks as they play.
  impl_->volume = std::isnan(volume) ? 0.0 : std::clamp(volume, 0.0, 1.0);
  impl_->notify(MediaEngineEvent::VolumeChange);
  return kOk;
}

std::expected<double, HResult> FfmpegMediaEngine::volume() {
  ZELK_ENGINE_LOCK(std::unexpected(kShutdown));
  return impl_->volume;
}

HResult FfmpegMediaEngine::set_muted(bool muted) {
  ZELK_ENGINE_LOCK(kShutdown);
  impl_->muted = muted;
  impl_->notify(MediaEngineEvent::VolumeChange);
  return kOk;
}

std::expected<bool, HResult> FfmpegMediaEngine::muted() {
  ZELK_ENGINE_LOCK(std::unexpected(kShutdown));
  return impl_->muted;
}

std::expected<std::optional<MediaError>, HResult> FfmpegMediaEngine::error() {
  ZELK_ENGINE_LOCK(std::unexpected(kShutdown));
  return impl_->error;
}

std::expected<VideoSize, HResult> FfmpegMediaEngine::native_video_size() {
  ZELK_ENGINE_LOCK(std::unexpected(kShutdown));
  if (!impl_->native_size) return std::unexpected(kInvalidRequest);
  return *impl_->native_size;
}

HResult FfmpegMediaEngine::update_video_stream(std::int32_t width, std::int32_t height) {
  ZELK_ENGINE_LOCK(kShutdown);
  // Negative sizes become 0, and show skips frames while either side is zero.
  impl_->destination = VideoSize{static_cast<std::uint32_t>(std::max(width, 0)),
                                 static_cast<std::uint32_t>(std::max(height, 0))};
  return kOk;
}

std::expected<VideoSize, HResult> FfmpegMediaEngine::destination_size() {
  ZELK_ENGINE_LOCK(std::unexpected(kShutdown));
  if (!impl_->destination) return std::unexpected(kInvalidRequest);
  return *impl_->destination;
}

std::expected<std::uint32_t, HResult> FfmpegMediaEngine::stream_count() {
  ZELK_ENGINE_LOCK(std::unexpected(kShutdown));
  if (!impl_->metadata) return std::unexpected(kInvalidRequest);
  return static_cast<std::uint32_t>(impl_->streams.size());
}

std::expected<StreamMajorType, HResult> FfmpegMediaEngine::stream_major_type(std::uint32_t index) {
  ZELK_ENGINE_LOCK(std::unexpected(kShutdown));
  if (!impl_->metadata) return std::unexpected(kInvalidRequest);
  if (index >= impl_->streams.size()) return std::unexpected(kInvalidArg);
  return impl_->streams[index].type;
}

std::expected<std::optional<std::string>, HResult> FfmpegMediaEngine::stream_language(std::uint32_t index) {
  ZELK_ENGINE_LOCK(std::unexpected(kShutdown));
  if (!impl_->metadata) return std::unexpected(kInvalidRequest);
  if (index >= impl_->streams.size()) return std::unexpected(kInvalidArg);
  return impl_->streams[index].language;
}

std::expected<bool, HResult> FfmpegMediaEngine::stream_selected(std::uint32_t index) {
  ZELK_ENGINE_LOCK(std::unexpected(kShutdown));
  if (!impl_->metadata) return std::unexpected(kInvalidRequest);
  if (index >= impl_->streams.size()) return std::unexpected(kInvalidArg);
  return impl_->streams[index].selected;
}

HResult FfmpegMediaEngine::set_stream_selection(std::uint32_t index, bool selected) {
  ZELK_ENGINE_LOCK(kShutdown);
  if (!impl_->metadata) return kInvalidRequest;
  if (index >= impl_->streams.size()) return kInvalidArg;
  // Only staged; nothing plays differently until apply_stream_selections.
  impl_->streams[index].pending = selected;
  return kOk;
}

HResult FfmpegMediaEngine::apply_stream_selections() {
  ZELK_ENGINE_LOCK(kShutdown);
  auto& s = *impl_;
  if (!s.metadata) return kInvalidRequest;
  // One picture stream and one sound stream play at a time: the first selected of each kind.
  bool changed = false;
  bool video_taken = false, audio_taken = false;
  for (auto& info : s.streams) {
    bool want = info.pending;
    // std::exchange marks the kind as taken and returns whether it already was, so only the first
    // staged stream of each kind stays: staged videos 0 and 2 keep 0.
    if (want && info.type == StreamMajorType::Video) want = !std::exchange(video_taken, true);
    if (want && info.type == StreamMajorType::Audio) want = !std::exchange(audio_taken, true);
    info.pending = want;
    changed |= want != info.selected;
    info.selected = want;
  }
  // Before the load lands there is nothing to restart, and the demuxer filters by the new flags as
  // it reads.
  if (changed && s.loaded) {
    // Re-read from the playhead so the new streams play from here on.
    s.begin_seek(s.playhead(s.options.clock->now()), true, true);
  }
  if (changed) s.notify(MediaEngineEvent::TracksChange);
  return kOk;
}

HResult FfmpegMediaEngine::shutdown() {
  {
    // The lock is scoped so that it is released before stop(), which needs mutex.
    ZELK_ENGINE_LOCK(kShutdown);
    impl_->shut_down = true;
  }
  impl_->stop();
  {
    std::lock_guard lock(impl_->notify_mutex);
    impl_->notify_stop = true;
    // Pending events are dropped rather than delivered.
    impl_->notifications.clear();
  }
  impl_->notify_changed.notify_all();
  // When shutdown is called from the notification handler, the notifier cannot join itself; it
  // leaves its loop on notify_stop instead.
  if (impl_->notifier.joinable() && impl_->notifier.get_id() != std::this_thread::get_id()) impl_->notifier.join();
  return kOk;
}

#undef ZELK_ENGINE_LOCK

}  // namespace zelk::media
