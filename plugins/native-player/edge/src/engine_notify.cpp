/*
 * Turns the numeric callbacks of the media engine into changes to shared session state and into
 * outgoing events. engine_notify_factory captures the session's event, compositing and diagnostics
 * callbacks. It returns a factory that binds them to a command sender, the EngineShared state and
 * a generation number. Every event goes through on_media_engine_event, which contains exceptions,
 * and then handle, which drops events whose generation no longer matches shared->generation, so a
 * replaced session's engine cannot change the new one. The handlers share EngineShared fields:
 * load_started_at and canplay_at time the load, pending_seek carries a seek to SEEKED, and
 * awaiting_landing with landing_target_ms waits until time updates come near the target.
 */
#include "zelk/native_player_edge/engine_notify.hpp"

#include <thread>

#include "log.hpp"
#include "zelk/media/hresult.hpp"
#include "zelk/native_player_edge/decode_policy.hpp"
#include "zelk/native_player_edge/watchdogs.hpp"

namespace zelk::native_player_edge {
namespace {

// Raw event codes from the engine; engine_event_log_name uses the same constants.
constexpr std::uint32_t kError = 5, kStalled = 7, kLoadedMetadata = 10, kCanPlay = 14, kSeeked = 17, kTimeUpdate = 18,
                        kEnded = 19, kBufferingStarted = 1005, kBufferingEnded = 1006, kFirstFrameReady = 1009;
// A position within 500 ms of the landing target counts as landed.
constexpr std::uint64_t kLandingToleranceMs = 500;

// Formats as "Some(n)" or "None" for log lines.
std::string optional_ms(std::optional<std::uint64_t> ms) { return ms ? fmt::format("Some({})", *ms) : "None"; }

// nullopt when the lock fails or no load start time was recorded.
std::optional<std::uint64_t> load_ms(EngineShared& shared) {
  auto guard = shared.load_started_at.lock();
  if (!guard || !**guard) return std::nullopt;
  return elapsed_ms(***guard, shared.clock.now());
}

void on_error(EngineNotify& n, std::uint64_t param1, std::uint32_t param2) {
  const auto name = engine_error_name(param1);
  const auto hr = media::hresult_hex(media::HResult{param2});
  const auto message = fmt::format("Media Foundation error {} (hr={})", name, hr);
  if (edge_log()->should_log(spdlog::level::warn))
    edge_log()->warn("[native-player] linux MF error code={} hr={}", param1, hr);
  if (n.auto_compositor_dump) n.auto_compositor_dump("mf-error");
  // Device removed or hung is the one case reported as recoverable, and its code becomes
  // GPU_DEVICE_LOST instead of the engine's error name.
  const bool device_lost = param2 == media::kDeviceRemoved.value || param2 == media::kDeviceHung.value;
  if (device_lost)
    edge_log()->error("[native-player] linux DXGI TDR/device-removed detected (hr={}) — emitting recoverable engineError",
                      hr);
  const std::string_view code = device_lost ? std::string_view("GPU_DEVICE_LOST") : name;
  // NOERROR and ABORTED go to engine_error only. Fatal names go to engine_error_report, which also
  // carries the raw hr and emits an error payload.
  if (!is_fatal_engine_error(name)) {
    if (n.events.engine_error) n.events.engine_error(device_lost, code, message);
  } else if (n.events.engine_error_report) {
    n.events.engine_error_report(device_lost, code, message, param2);
  }
}

void on_canplay(EngineNotify& n) {
  auto& shared = *n.shared;
  // Records the time of the first CANPLAY only; later ones leave it as it is.
  if (auto guard = shared.canplay_at.lock(); guard && !**guard) **guard = shared.clock.now();
  if (!shared.surface_presented.load()) {
    // Runs on a detached thread for each CANPLAY that arrives before a surface is presented. The
    // thread holds its own shared_ptr, so EngineShared stays alive while it runs.
    std::thread([shared = n.shared, generation = n.generation, emit = n.emit_surface_presented] {
      first_frame_watchdog(shared, generation, emit);
    }).detach();
  }
  // exchange makes the rest of this handler run once per session, even if CANPLAY repeats.
  if (shared.canplay_seen.exchange(true)) return;
  const auto ms = load_ms(shared);
  edge_log()->info("[native-player] linux CANPLAY (first-frame-ready) at loadMs={}", optional_ms(ms));
  if (n.events.load_complete) n.events.load_complete(ms);
  if (n.events.capabilities_reported) n.events.capabilities_reported(shared.hls_source.load());
  (void)n.commands.send(command::DiscoverAudioTracks{});
}

void on_seeked(EngineNotify& n) {
  auto& shared = *n.shared;
  std::optional<PendingSeek> seek;
  {
    auto guard = shared.pending_seek.lock();
    if (!guard) return;
    // The pending seek is taken and cleared under the lock, so a second SEEKED for the same seek
    // finds nothing and returns below.
    seek = std::exchange(**guard, std::nullopt);
  }
  if (!seek) return;
  edge_log()->info(
      "[native-player] linux seek clocks: time-to-SEEKED={}ms target={}ms mode={} seek_id={} (gate: p95 APPROXIMATE "
      "on LAN /direct <~400ms before flipping progressive to main-only)",
      elapsed_ms(seek->started_at, shared.clock.now()), seek->target_ms, seek->mode, seek->seek_id);
  // The landed position reported is the seek target, not a measured position.
  if (n.events.seek_settled) n.events.seek_settled(seek->seek_id, seek->epoch, seek->target_ms, seek->mode);
  // Only seeks that held the preview overlay wait for the playhead to reach the target.
  if (seek->overlay_held) {
    shared.landing_target_ms.store(seek->target_ms);
    shared.awaiting_landing.store(true);
  }
}

void on_time_update(EngineShared& shared) {
  if (shared.awaiting_landing.load()) {
    const auto position = shared.last_position_ms.load(), target = shared.landing_target_ms.load();
    // Absolute distance computed without unsigned underflow. With target 10000, position 10200
    // gives 200 and clears the wait; 9400 gives 600 and keeps waiting.
    const auto distance = position > target ? position - target : target - position;
    if (distance > kLandingToleranceMs) return;
  }
  // Also reached when nothing was awaited; storing false again changes nothing.
  shared.awaiting_landing.store(false);
}

void on_first_frame(EngineNotify& n) {
  auto& shared = *n.shared;
  if (!shared.first_frame_seen.exchange(true))
    edge_log()->info(
        "[native-player] linux FIRSTFRAMEREADY (surface presented) at loadMs={} — compositing hole may now be revealed",
        optional_ms(load_ms(shared)));
  // surface_presented is also read by the CANPLAY path, and the exchange lets only the first
  // setter emit the presented event.
  if (!shared.surface_presented.exchange(true) && n.emit_surface_presented)
    n.emit_surface_presented("firstFrameReady");
}

void handle(EngineNotify& n, std::uint32_t event, std::uint64_t param1, std::uint32_t param2) {
  if (edge_log()->should_log(spdlog::level::debug))
    edge_log()->debug("[native-player] linux MF event {} ({}) param1={} param2={}", engine_event_log_name(event), event,
                      param1, param2);
  // A generation mismatch means this callback belongs to a session that has been replaced.
  if (n.generation != n.shared->generation.load()) {
    edge_log()->trace("[native-player] linux MF event={} ignored (stale session generation)", event);
    return;
  }
  switch (event) {
    case kError: on_error(n, param1, param2); break;
    case kStalled:
      edge_log()->info(
          "[native-player] linux MF STALLED (fetch-level) — not forwarded; the playhead probe owns stall detection");
      break;
    // Recognised so it is not logged by the default branch, but no action is needed.
    case kLoadedMetadata: break;
    case kCanPlay: on_canplay(n); break;
    case kSeeked: on_seeked(n); break;
    case kTimeUpdate: on_time_update(*n.shared); break;
    case kEnded:
      if (n.events.engine_ended) n.events.engine_ended();
      break;
    case kBufferingStarted: n.shared->buffering.store(true); break;
    case kBufferingEnded: n.shared->buffering.store(false); break;
    case kFirstFrameReady: on_first_frame(n); break;
    default:
      edge_log()->trace("[native-player] linux MF event={} param1={} param2={}", event, param1, param2);
      break;
  }
}

}  // namespace

// Codes 8, 12, 13 and 16 are named for logs only; handle has no case for them.
std::string_view engine_event_log_name(std::uint32_t code) {
  switch (code) {
    case kError: return "ERROR";
    case kStalled: return "STALLED";
    case 8: return "PLAY";
    case kLoadedMetadata: return "LOADEDMETADATA";
    case 12: return "WAITING";
    case 13: return "PLAYING";
    case kCanPlay: return "CANPLAY";
    case 16: return "SEEKING";
    case kSeeked: return "SEEKED";
    case kTimeUpdate: return "TIMEUPDATE";
    case kEnded: return "ENDED";
    case kBufferingStarted: return "BUFFERINGSTARTED";
    case kBufferingEnded: return "BUFFERINGENDED";
    case kFirstFrameReady: return "FIRSTFRAMEREADY";
    default: return "other";
  }
}

std::string_view engine_error_name(std::uint64_t code) {
  static constexpr std::string_view kNames[] = {
      "MF_MEDIA_ENGINE_ERR_NOERROR", "MF_MEDIA_ENGINE_ERR_ABORTED",           "MF_MEDIA_ENGINE_ERR_NETWORK",
      "MF_MEDIA_ENGINE_ERR_DECODE",  "MF_MEDIA_ENGINE_ERR_SRC_NOT_SUPPORTED", "MF_MEDIA_ENGINE_ERR_ENCRYPTED"};
  // The code indexes the table: 3 gives MF_MEDIA_ENGINE_ERR_DECODE, and 6 or more gives UNKNOWN.
  return code < std::size(kNames) ? kNames[code] : "MF_MEDIA_ENGINE_ERR_UNKNOWN";
}

void on_media_engine_event(EngineNotify& notify, std::uint32_t event, std::uint64_t param1,
                           std::uint32_t param2) noexcept {
  // The function is noexcept, so an exception escaping it would end the process. The inner try
  // also covers a logger that throws.
  try {
    handle(notify, event, param1, param2);
  } catch (...) {
    try {
      edge_log()->error(
          "[native-player] linux EventNotify panicked (event={}) — contained; session may be inconsistent", event);
    } catch (...) {
    }
  }
}

NotifyFactory engine_notify_factory(const SessionServices& services) {
  return [events = services.events, emit = services.compositing.emit_surface_presented,
          dump = services.diagnostics.auto_compositor_dump](EngineCommandSender commands,
                                                            std::shared_ptr<EngineShared> shared,
                                                            std::uint64_t generation) -> media::MediaEngineNotify {
    // The EngineNotify lives in a shared_ptr captured by the returned callback, so every copy of
    // that callback shares one instance.
    auto notify = std::make_shared<EngineNotify>(
        EngineNotify{std::move(commands), std::move(shared), generation, events, emit, dump});
    return [notify](media::MediaEngineEvent event, std::uint64_t param1, std::uint32_t param2) {
      on_media_engine_event(*notify, static_cast<std::uint32_t>(event), param1, param2);
    };
  };
}

}  // namespace zelk::native_player_edge
