/*
 * Implements a media engine for tests whose behaviour is scripted. Every engine call goes through
 * enter, which logs the call, can hold it until the test releases it, and returns either a result
 * scripted under that call's name or success. The call then updates plain fields under the same
 * mutex. Events the test fires are queued and handed to the notify callback by one background
 * thread, outside the lock, until shutdown or destruction. Helpers such as load, set_error and
 * finish_seek set the state that the queries report.
 */
#include "zelk/media/fake_media_engine.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace zelk::media {

// The notifier thread starts at once and runs until the destructor sets stop_.
FakeMediaEngine::FakeMediaEngine(MediaEngineNotify notify) : notify_(std::move(notify)) {
  notifier_ = std::thread([this] { notify_loop(); });
}

FakeMediaEngine::~FakeMediaEngine() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    // Every block is lifted so that calls waiting in enter can leave before the notifier is
    // joined.
    for (auto& [name, on] : blocking_) on = false;
  }
  changed_.notify_all();
  if (notifier_.joinable()) notifier_.join();
}

void FakeMediaEngine::notify_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    // Wakes for a queued event or for stop; stop wins even with events still queued, and those
    // events are never delivered.
    changed_.wait(lock, [&] { return stop_ || !fired_.empty(); });
    if (stop_) return;
    auto next = fired_.front();
    fired_.pop_front();
    // delivering_ stays true while the callback runs, so drain waits for the event in hand as well
    // as for an empty queue.
    delivering_ = true;
    // An event taken after shutdown() has run is dropped instead of delivered.
    const bool deliver = !shut_down_;
    lock.unlock();
    if (deliver && notify_) notify_(next.event, next.param1, next.param2);
    lock.lock();
    delivering_ = false;
    changed_.notify_all();
  }
}

void FakeMediaEngine::script_result(const std::string& call, HResult hr, int times) {
  std::lock_guard lock(mutex_);
  // Results for one call name are used in the order they were scripted, and each entry answers
  // `times` calls.
  scripted_[call].push_back({hr, times});
}

void FakeMediaEngine::block(const std::string& call) {
  std::lock_guard lock(mutex_);
  blocking_[call] = true;
}

void FakeMediaEngine::release(const std::string& call) {
  {
    std::lock_guard lock(mutex_);
    blocking_[call] = false;
  }
  changed_.notify_all();
}

bool FakeMediaEngine::wait_blocked(const std::string& call, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // True once some call of this name is waiting in enter; enter notifies changed_ when it starts
  // to wait.
  return changed_.wait_for(lock, timeout, [&] { return blocked_on_[call] > 0; });
}

std::vector<std::string> FakeMediaEngine::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeMediaEngine::load(FakeMedia media) {
  std::lock_guard lock(mutex_);
  // Each stream's own selected flag becomes its staged choice, and the destination size starts at
  // the media's video size.
  pending_selection_.clear();
  for (const auto& s : media.streams) pending_selection_.push_back(s.selected);
  destination_ = media.video_size;
  media_ = std::move(media);
}

void FakeMediaEngine::fire(MediaEngineEvent event, std::uint64_t param1, std::uint32_t param2) {
  {
    std::lock_guard lock(mutex_);
    fired_.push_back({event, param1, param2});
  }
  changed_.notify_all();
}

bool FakeMediaEngine::drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Waits until every fired event has been handed to the callback and the callback has returned.
  return changed_.wait_for(lock, timeout, [&] { return fired_.empty() && !delivering_; });
}

void FakeMediaEngine::set_error(std::optional<MediaError> error) {
  std::lock_guard lock(mutex_);
  error_ = error;
}
void FakeMediaEngine::set_ended(bool ended) {
  std::lock_guard lock(mutex_);
  ended_ = ended;
}
void FakeMediaEngine::set_buffered(std::vector<TimeRange> ranges) {
  std::lock_guard lock(mutex_);
  buffered_ = std::move(ranges);
}
void FakeMediaEngine::finish_seek() {
  std::lock_guard lock(mutex_);
  seeking_ = false;
}
std::unique_ptr<ByteStream> FakeMediaEngine::take_stream() {
  std::lock_guard lock(mutex_);
  return std::move(stream_);
}

HResult FakeMediaEngine::enter(const std::string& name, const std::string& logged) {
  std::unique_lock lock(mutex_);
  calls_.push_back(logged);
  // The call is logged before it can block, so calls() already shows a call that is waiting.
  if (blocking_[name]) {
    ++blocked_on_[name];
    changed_.notify_all();
    changed_.wait(lock, [&] { return !blocking_[name]; });
    --blocked_on_[name];
  }
  // After shutdown every call fails with kShutdown, including one just released from a block, and
  // no scripted result is used.
  if (shut_down_) return kShutdown;
  auto it = scripted_.find(name);
  if (it != scripted_.end() && !it->second.empty()) {
    auto& front = it->second.front();
    const HResult hr = front.hr;
    // An entry with a positive count is used that many times and then removed: with times 2 the
    // result comes back twice before the next entry or kOk takes over. An entry with a count of
    // zero or less is never removed and answers every later call.
    if (front.remaining > 0 && --front.remaining == 0) it->second.pop_front();
    return hr;
  }
  return kOk;
}

// Runs `body` under the lock when `enter` lets the call through.
#define ZELK_FAKE_CALL(name, logged)        \
  if (auto hr = enter(name, logged); !hr.ok()) return hr; \
  std::lock_guard lock(mutex_)
// Like ZELK_FAKE_CALL, but logs only the name and wraps a failure in std::unexpected for the
// queries. Both macros take the guard only after enter returns, because enter locks mutex_ itself;
// the guard then covers the rest of the method.
#define ZELK_FAKE_QUERY(name)                                                 \
  if (auto hr = enter(name, name); !hr.ok()) return std::unexpected(hr); \
  std::lock_guard lock(mutex_)

HResult FakeMediaEngine::set_source_from_byte_stream(std::unique_ptr<ByteStream> stream, std::string url) {
  ZELK_FAKE_CALL("set_source_from_byte_stream", fmt::format("set_source_from_byte_stream({})", url));
  // The stream is kept so a test can take it back through take_stream.
  stream_ = std::move(stream);
  return kOk;
}
HResult FakeMediaEngine::set_source(std::string url) {
  ZELK_FAKE_CALL("set_source", fmt::format("set_source({})", url));
  return kOk;
}
HResult FakeMediaEngine::play() {
  ZELK_FAKE_CALL("play", "play");
  paused_ = false;
  ended_ = false;
  return kOk;
}
HResult FakeMediaEngine::pause() {
  ZELK_FAKE_CALL("pause", "pause");
  paused_ = true;
  return kOk;
}
std::expected<bool, HResult> FakeMediaEngine::paused() {
  ZELK_FAKE_QUERY("paused");
  return paused_;
}
std::expected<bool, HResult> FakeMediaEngine::ended() {
  ZELK_FAKE_QUERY("ended");
  return ended_;
}
HResult FakeMediaEngine::set_current_time(double seconds, SeekMode mode) {
  ZELK_FAKE_CALL("set_current_time",
                 fmt::format("set_current_time({}, {})", seconds, mode == SeekMode::Exact ? "exact" : "approximate"));
  // The call is logged and counted before this check, so a NaN seek still appears in calls().
  if (!std::isfinite(seconds)) return kInvalidArg;
  // Negative times clamp to zero; seeking stays true until the test calls finish_seek.
  time_ = std::max(0.0, seconds);
  seeking_ = true;
  ended_ = false;
  return kOk;
}
std::expected<double, HResult> FakeMediaEngine::current_time() {
  ZELK_FAKE_QUERY("current_time");
  return time_;
}
std::expected<bool, HResult> FakeMediaEngine::seeking() {
  ZELK_FAKE_QUERY("seeking");
  return seeking_;
}
std::expected<double, HResult> FakeMediaEngine::duration() {
  ZELK_FAKE_QUERY("duration");
  // NaN until media has been loaded.
  return media_ ? media_->duration : std::nan("");
}
std::expected<ReadyState, HResult> FakeMediaEngine::ready_state() {
  ZELK_FAKE_QUERY("ready_state");
  // Reports enough data as soon as media is loaded; nothing else moves the ready state.
  return media_ ? ReadyState::HaveEnoughData : ReadyState::HaveNothing;
}
std::expected<std::vector<TimeRange>, HResult> FakeMediaEngine::buffered() {
  ZELK_FAKE_QUERY("buffered");
  return buffered_;
}
HResult FakeMediaEngine::set_playback_rate(double rate) {
  ZELK_FAKE_CALL("set_playback_rate", fmt::format("set_playback_rate({})", rate));
  if (!std::isfinite(rate) || rate <= 0.0) return kInvalidArg;
  rate_ = rate;
  return kOk;
}
std::expected<double, HResult> FakeMediaEngine::playback_rate() {
  ZELK_FAKE_QUERY("playback_rate");
  return rate_;
}
HResult FakeMediaEngine::set_volume(double volume) {
  ZELK_FAKE_CALL("set_volume", fmt::format("set_volume({})", volume));
  // NaN becomes silence and other values clamp into 0..1, so 1.5 is stored as 1.0.
  volume_ = std::isnan(volume) ? 0.0 : std::clamp(volume, 0.0, 1.0);
  return kOk;
}
std::expected<double, HResult> FakeMediaEngine::volume() {
  ZELK_FAKE_QUERY("volume");
  return volume_;
}
HResult FakeMediaEngine::set_muted(bool muted) {
  ZELK_FAKE_CALL("set_muted", fmt::format("set_muted({})", muted));
  muted_ = muted;
  return kOk;
}
std::expected<bool, HResult> FakeMediaEngine::muted() {
  ZELK_FAKE_QUERY("muted");
  return muted_;
}
std::expected<std::optional<MediaError>, HResult> FakeMediaEngine::error() {
  ZELK_FAKE_QUERY("error");
  return error_;
}
std::expected<VideoSize, HResult> FakeMediaEngine::native_video_size() {
  ZELK_FAKE_QUERY("native_video_size");
  if (!media_ || !media_->video_size) return std::unexpected(kInvalidRequest);
  return *media_->video_size;
}
HResult FakeMediaEngine::update_video_stream(std::int32_t width, std::int32_t height) {
  ZELK_FAKE_CALL("update_video_stream", fmt::format("update_video_stream({}, {})", width, height));
  // Negative dimensions become zero: -4 by 10 is stored as 0 by 10.
  destination_ = VideoSize{static_cast<std::uint32_t>(std::max(width, 0)), static_cast<std::uint32_t>(std::max(height, 0))};
  return kOk;
}
std::expected<VideoSize, HResult> FakeMediaEngine::destination_size() {
  ZELK_FAKE_QUERY("destination_size");
  if (!destination_) return std::unexpected(kInvalidRequest);
  return *destination_;
}
std::expected<std::uint32_t, HResult> FakeMediaEngine::stream_count() {
  ZELK_FAKE_QUERY("stream_count");
  if (!media_) return std::unexpected(kInvalidRequest);
  return static_cast<std::uint32_t>(media_->streams.size());
}
std::expected<StreamMajorType, HResult> FakeMediaEngine::stream_major_type(std::uint32_t index) {
  ZELK_FAKE_QUERY("stream_major_type");
  if (!media_) return std::unexpected(kInvalidRequest);
  if (index >= media_->streams.size()) return std::unexpected(kInvalidArg);
  return media_->streams[index].type;
}
std::expected<std::optional<std::string>, HResult> FakeMediaEngine::stream_language(std::uint32_t index) {
  ZELK_FAKE_QUERY("stream_language");
  if (!media_) return std::unexpected(kInvalidRequest);
  if (index >= media_->streams.size()) return std::unexpected(kInvalidArg);
  const auto& tag = media_->streams[index].language;
  // The tag is converted on each query, so the loaded media keeps its tag exactly as given.
  return tag ? two_letter_language(*tag) : std::nullopt;
}
std::expected<bool, HResult> FakeMediaEngine::stream_selected(std::uint32_t index) {
  ZELK_FAKE_QUERY("stream_selected");
  if (!media_) return std::unexpected(kInvalidRequest);
  if (index >= media_->streams.size()) return std::unexpected(kInvalidArg);
  return media_->streams[index].selected;
}
HResult FakeMediaEngine::set_stream_selection(std::uint32_t index, bool selected) {
  ZELK_FAKE_CALL("set_stream_selection", fmt::format("set_stream_selection({}, {})", index, selected));
  if (!media_) return kInvalidRequest;
  if (index >= media_->streams.size()) return kInvalidArg;
  // Only staged; the streams' selected flags change at apply_stream_selections.
  pending_selection_[index] = selected;
  return kOk;
}
HResult FakeMediaEngine::apply_stream_selections() {
  ZELK_FAKE_CALL("apply_stream_selections", "apply_stream_selections");
  if (!media_) return kInvalidRequest;
  // Every staged choice is copied at once, including ones never changed since load.
  for (std::size_t i = 0; i < media_->streams.size(); ++i) media_->streams[i].selected = pending_selection_[i];
  return kOk;
}
HResult FakeMediaEngine::shutdown() {
  ZELK_FAKE_CALL("shutdown", "shutdown");
  // Queued events are cleared, and with shut_down_ set every later call fails in enter.
  shut_down_ = true;
  fired_.clear();
  return kOk;
}

#undef ZELK_FAKE_CALL
#undef ZELK_FAKE_QUERY

}  // namespace zelk::media
