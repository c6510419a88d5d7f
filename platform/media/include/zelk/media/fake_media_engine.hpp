#pragma once
// A scripted media engine for tests of what drives an engine.
//
// It keeps the plain state the interface describes (paused, time, rate, volume, selections,
// shutdown) so callers see a consistent engine, and adds what a test needs: a result to answer
// per call name, a log of every call, calls that block until released, and notifications the
// test fires. Notifications go through one thread of the fake's own, like a real engine's.
// Every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zelk/media/media_engine.hpp"

namespace zelk::media {

struct FakeStream {
  StreamMajorType type = StreamMajorType::Audio;
  std::optional<std::string> language{};  // the raw tag, as a container would carry it
  bool selected = false;
};

// What the source reports once "loaded" (see `load`).
struct FakeMedia {
  double duration = 10.0;
  std::optional<VideoSize> video_size = VideoSize{64, 48};
  std::vector<FakeStream> streams{};
};

class FakeMediaEngine final : public MediaEngine {
 public:
  explicit FakeMediaEngine(MediaEngineNotify notify);
  ~FakeMediaEngine() override;

  // --- Scripting. Call names are the member names ("play", "set_current_time", ...).
  // The next calls of `call` answer `hr` (a failure changes no state); `times` 0 means always.
  void script_result(const std::string& call, HResult hr, int times = 1);
  // Calls of `call` block, after being logged, until `release(call)`.
  void block(const std::string& call);
  void release(const std::string& call);
  // Waits until a call of `call` is blocked; false after `timeout`.
  [[nodiscard]] bool wait_blocked(const std::string& call, std::chrono::milliseconds timeout);
  // Every call so far, oldest first, by name ("set_volume(0.5)" style arguments included).
  [[nodiscard]] std::vector<std::string> calls() const;
  // Becomes loaded with `media`: metadata, ready state 4, the streams. Fires nothing.
  void load(FakeMedia media);
  // Queues a notification for the notification thread.
  void fire(MediaEngineEvent event, std::uint64_t param1 = 0, std::uint32_t param2 = 0);
  // Waits until every fired notification was delivered; false after `timeout`.
  [[nodiscard]] bool drain(std::chrono::milliseconds timeout);
  void set_error(std::optional<MediaError> error);
  void set_ended(bool ended);
  void set_buffered(std::vector<TimeRange> ranges);
  // Ends a seek: seeking clears; fires nothing.
  void finish_seek();
  // The byte stream handed to the last set_source_from_byte_stream, for tests that read it.
  [[nodiscard]] std::unique_ptr<ByteStream> take_stream();

  // --- MediaEngine.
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
  struct Scripted {
    HResult hr;
    int remaining;  // 0: always
  };
  struct Fired {
    MediaEngineEvent event;
    std::uint64_t param1;
    std::uint32_t param2;
  };
  // Logs the call, blocks when asked, and answers a scripted or shutdown failure (kOk when the
  // call may go on). Takes and releases mutex_.
  HResult enter(const std::string& name, const std::string& logged);
  void notify_loop();

  MediaEngineNotify notify_;  // set once

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::map<std::string, std::deque<Scripted>> scripted_;
  std::map<std::string, int> blocked_on_;  // callers waiting per blocked name
  std::map<std::string, bool> blocking_;
  std::deque<Fired> fired_;
  bool delivering_ = false;
  bool stop_ = false;
  bool shut_down_ = false;
  std::unique_ptr<ByteStream> stream_;
  std::optional<FakeMedia> media_;
  std::vector<bool> pending_selection_;
  bool paused_ = true;
  bool ended_ = false;
  bool seeking_ = false;
  double time_ = 0.0;
  double rate_ = 1.0;
  double volume_ = 1.0;
  bool muted_ = false;
  std::optional<MediaError> error_;
  std::vector<TimeRange> buffered_;
  std::optional<VideoSize> destination_;

  std::thread notifier_;  // started last, joined first
};

}  // namespace zelk::media
