#pragma once
// The preview engine: a second, muted media engine on a thread of its own that renders single
// frames for scrubbing previews into a hidden child window of its own.
//
// Threads: `spawn_preview_engine` starts the engine thread and waits for its set-up answer.
// After that the engine thread is the only caller of its media engine; commands reach it in
// order through one channel, from any thread. The media engine's notifications (on the
// engine's own thread) only wake the seek that waits for a frame, matched by its tick.
// Replies travel on per-command one-shot channels; a reply whose receiver has gone is dropped.
//
// A media engine takes one source, so a new URL gets a fresh engine from the factory.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "zelk/core/oneshot.hpp"
#include "zelk/media/media_engine.hpp"
#include "zelk/media/outputs.hpp"
#include "zelk/native_player_edge/error.hpp"
#include "zelk/native_player_edge/surface.hpp"

// Its own namespace: the session names its view of a preview stack with the same words.
namespace zelk::native_player_edge::preview {

enum class PreviewResultCode : std::uint8_t {
  Presented = 0,  // a frame was shown after the seek
  NotReady = 1,   // the source did not become ready in time
  NoFrame = 2,    // no frame in time after the seek
  Failed = 3,     // a call failed, the engine reported an error, or a newer seek replaced this one
};
// "presented", "timedOut" (codes 1 and 2) or "failed".
[[nodiscard]] std::string_view preview_outcome_name(PreviewResultCode code);

struct PreviewReply {
  PreviewResultCode code = PreviewResultCode::Failed;
  std::uint64_t landed_ms = 0;  // meaningful for Presented only
  friend bool operator==(const PreviewReply&, const PreviewReply&) = default;
};

struct PreviewState {
  std::uint64_t position_ms = 0;
  bool ready = false;  // the engine has the current frame's data
  friend bool operator==(const PreviewState&, const PreviewState&) = default;
};

struct PreviewSeek {
  core::OneShotSender<PreviewReply> reply;
  std::string url;
  std::uint64_t position_ms = 0;
};
struct PreviewPark {
  std::uint64_t target_ms = 0;
};
struct PreviewPause {};
struct PreviewQuery {
  core::OneShotSender<PreviewState> reply;
};
struct PreviewShutdown {};
using PreviewCommand = std::variant<PreviewSeek, PreviewPark, PreviewPause, PreviewQuery, PreviewShutdown>;

struct PreviewTimings {
  std::chrono::milliseconds ready_wait{5000};  // SetSource until the source has current data
  std::chrono::milliseconds ready_poll{20};
  std::chrono::milliseconds frame_wait{2000};  // seek until a frame is shown
  std::chrono::milliseconds join_wait{3000};   // shutdown until the thread has ended
  std::chrono::milliseconds query_wait{500};   // a diagnostic query of one preview
};

// Makes one muted-to-be media engine. Runs on the preview engine thread; `notify` and `frames`
// are what the engine must call (its notification and presentation threads). An error text
// fails the set-up (or the seek that needed a fresh engine).
using PreviewEngineFactory = std::function<std::expected<std::shared_ptr<media::MediaEngine>, std::string>(
    media::MediaEngineNotify notify, media::FrameOutput frames)>;

// The program's factory: the FFmpeg engine in its preview profile, reaching URLs through
// `opener` (the session's URL opener).
[[nodiscard]] PreviewEngineFactory ffmpeg_preview_engine_factory(media::UrlOpener opener);

struct PreviewEngineServices {
  VideoSurfaces* surfaces = nullptr;     // both must outlive the engine and its thread
  shell::WindowManager* windows = nullptr;  // where the surface's frames land
  PreviewEngineFactory factory;
  PreviewTimings timings{};
};

namespace detail {
struct PreviewChannel;
}

// The creator's handle. Move-only; used by one thread at a time. Dropping it shuts the engine
// down as `shutdown_preview_engine` does.
class PreviewEngine {
 public:
  PreviewEngine(PreviewEngine&& other) noexcept;
  PreviewEngine& operator=(PreviewEngine&& other) noexcept;
  PreviewEngine(const PreviewEngine&) = delete;
  PreviewEngine& operator=(const PreviewEngine&) = delete;
  ~PreviewEngine();

  // The hidden preview window; 0 once shut down.
  [[nodiscard]] shell::RawWindowHandle surface() const { return surface_; }

 private:
  friend std::expected<PreviewEngine, NativePlayerError> spawn_preview_engine(PreviewEngineServices services);
  friend std::expected<void, NativePlayerError> send_preview_command(PreviewEngine& engine, PreviewCommand command);
  friend void shutdown_preview_engine(PreviewEngine engine);
  PreviewEngine() = default;
  void shutdown();

  std::shared_ptr<detail::PreviewChannel> channel_;
  shell::RawWindowHandle surface_ = 0;
  std::thread thread_;  // taken at shutdown
  VideoSurfaces* surfaces_ = nullptr;
  std::chrono::milliseconds join_wait_{};
};

// Starts the engine thread and waits, without a limit, for its set-up. A failed set-up leaves
// no thread and no window behind.
[[nodiscard]] std::expected<PreviewEngine, NativePlayerError> spawn_preview_engine(PreviewEngineServices services);
// Fails with "preview engine thread is gone" once the thread's end of the channel is closed.
[[nodiscard]] std::expected<void, NativePlayerError> send_preview_command(PreviewEngine& engine,
                                                                          PreviewCommand command);
// Stops the thread, waits for it at most the join bound (leaving it behind after that, with an
// error line) and destroys its surface in every case.
void shutdown_preview_engine(PreviewEngine engine);

// `url` followed by "&t=" (when it has a "?") or "?t=", and `t` in decimal.
[[nodiscard]] std::string append_query_param(std::string_view url, std::uint64_t t);

// Seconds of media time to whole milliseconds: rounded, negative and NaN as 0, saturated.
[[nodiscard]] std::uint64_t media_seconds_to_ms(double seconds);

}  // namespace zelk::native_player_edge::preview
