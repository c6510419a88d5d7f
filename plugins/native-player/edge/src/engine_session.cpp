/*
 * Holds at most one live engine session in a locked slot and forwards UI requests to it. Most
 * methods go through with_session, which keeps the slot locked for the whole call and returns "no
 * active session" when the slot is empty. Commands reach the engine thread through
 * send_engine_command. The state and snapshot reads wait on a promise, each up to a timing taken
 * from services_. Bounds set while no session exists are stored in held_bounds_; the log line says
 * they are replayed when a session starts. Preview seeks are routed either to the preview stack or
 * to the main engine, depending on PreviewSeekRoute.
 */
#include "zelk/native_player_edge/engine_session.hpp"

#include <cmath>

#include "log.hpp"
#include "zelk/native_player_edge/sync_util.hpp"
#include "zelk/native_player_edge/watchdogs.hpp"

namespace zelk::native_player_edge {
namespace {

NativePlayerError no_active_session() { return NativePlayerError::engine("no active session"); }

}  // namespace

std::shared_ptr<EngineSessions> EngineSessions::create(shell::AppHandle app, std::shared_ptr<VideoSurfaces> surfaces,
                                                       SessionServices services) {
  // Built straight into a shared_ptr so that weak_from_this, used by preview_stack_seek, has an
  // owner to refer to.
  return std::shared_ptr<EngineSessions>(new EngineSessions(std::move(app), std::move(surfaces), std::move(services)));
}

EngineSessions::EngineSessions(shell::AppHandle app, std::shared_ptr<VideoSurfaces> surfaces, SessionServices services)
    : app_(std::move(app)), surfaces_(std::move(surfaces)), services_(std::move(services)) {}

EngineSessions::~EngineSessions() {
  // Takes lifecycle_ so that tearing down does not overlap other work that holds the same lock.
  std::lock_guard lifecycle(lifecycle_);
  destroy_session(false);
}

EngineSessions::SlotGuard EngineSessions::lock_slot() { return lock_recover(slot_); }

template <class Work>
auto EngineSessions::with_session(Work&& work) -> decltype(work(std::declval<EngineSession&>())) {
  auto slot = lock_slot();
  if (!*slot) return std::unexpected(no_active_session());
  return work(**slot);
}

std::expected<void, NativePlayerError> EngineSessions::queue(EngineCommand command) {
  return with_session([&](EngineSession& s) { return send_engine_command(s.commands, std::move(command)); });
}

std::expected<void, NativePlayerError> EngineSessions::set_bounds(SurfaceBounds bounds) {
  auto slot = lock_slot();
  if (*slot) {
    auto& s = **slot;
    // Resizes the main surface, places the preview surfaces, then tells the engine the size that
    // was actually applied. Negative sizes are clamped to 0 before the unsigned cast.
    const auto applied = surfaces_->apply_surface_bounds(s.surface, bounds, true);
    s.preview_stack->place_preview_surfaces(bounds);
    // An engine thread that has ended just misses the resize.
    (void)send_engine_command(s.commands, command::UpdateVideoStream{static_cast<std::uint32_t>(std::max(applied.width, 0)),
                                                                    static_cast<std::uint32_t>(std::max(applied.height, 0))});
    return {};
  }
  *lock_recover(held_bounds_) = bounds;
  edge_log()->info(
      "[native-player] linux set_bounds before session — holding {}x{} at ({},{}) for              replay at session "
      "start",
      bounds.width, bounds.height, bounds.x, bounds.y);
  return {};
}

std::expected<void, NativePlayerError> EngineSessions::engine_play() { return queue(command::Play{}); }
std::expected<void, NativePlayerError> EngineSessions::engine_pause() { return queue(command::Pause{}); }
std::expected<void, NativePlayerError> EngineSessions::engine_set_playback_rate(float rate) {
  return queue(command::SetPlaybackRate{rate});
}
std::expected<void, NativePlayerError> EngineSessions::engine_set_volume(float volume, bool muted) {
  return queue(command::SetVolume{.muted = muted, .volume = volume});
}
std::expected<void, NativePlayerError> EngineSessions::engine_set_audio_track(std::int32_t index) {
  return queue(command::SetAudioTrack{index});
}
std::expected<void, NativePlayerError> EngineSessions::engine_preview_seek_tolerant(std::uint64_t target_ms) {
  return queue(command::PreviewSeek{.tolerant = true, .target_ms = target_ms});
}
std::expected<void, NativePlayerError> EngineSessions::engine_preview_seek_exact(std::uint64_t target_ms) {
  return queue(command::PreviewSeek{.tolerant = false, .target_ms = target_ms});
}

std::expected<void, NativePlayerError> EngineSessions::engine_commit_seek(std::uint64_t target_ms,
                                                                          std::uint64_t seek_id, std::uint64_t epoch,
                                                                          std::string_view tolerance) {
  // Any tolerance string other than exactly "tolerant" gives an exact seek.
  const bool tolerant = tolerance == "tolerant";
  return with_session([&](EngineSession& s) {
    // overlay_held is read under the slot lock and carried in CommitSeek; on_seeked later uses it
    // to decide whether to wait for the landing.
    const bool overlay_held = s.preview_stack->overlay_held();
    if (overlay_held) s.preview_stack->prepare_previews_for_commit(target_ms);
    return send_engine_command(s.commands, command::CommitSeek{.tolerant = tolerant,
                                                               .overlay_held = overlay_held,
                                                               .target_ms = target_ms,
                                                               .seek_id = seek_id,
                                                               .epoch = epoch});
  });
}

std::expected<void, NativePlayerError> EngineSessions::preview_stack_seek(std::uint64_t preview_id,
                                                                          std::uint64_t target_ms,
                                                                          const std::string& iframe_url,
                                                                          std::uint64_t epoch) {
  // dispatch_preview_seek may return no ticket, in which case there is nothing to wait for.
  auto ticket = with_session([&](EngineSession& s) -> std::expected<std::optional<PreviewTicket>, NativePlayerError> {
    return s.preview_stack->dispatch_preview_seek(preview_id, target_ms, iframe_url, epoch);
  });
  if (!ticket) return std::unexpected(ticket.error());
  // Started after the slot lock is released; the waiter takes it again to settle.
  if (*ticket) spawn_preview_settle_waiter(weak_from_this(), std::move(**ticket));
  return {};
}

std::expected<void, NativePlayerError> EngineSessions::route_preview_seek(std::uint64_t preview_id,
                                                                          std::uint64_t epoch, std::uint64_t target_ms,
                                                                          PreviewSeekRoute route,
                                                                          const std::optional<std::string>& iframe_url) {
  // An Iframe route without a URL falls back to a tolerant seek on the main engine; None does
  // nothing and reports success.
  switch (route) {
    case PreviewSeekRoute::Iframe:
      if (iframe_url) return preview_stack_seek(preview_id, target_ms, *iframe_url, epoch);
      return engine_preview_seek_tolerant(target_ms);
    case PreviewSeekRoute::MainTolerant: return engine_preview_seek_tolerant(target_ms);
    case PreviewSeekRoute::MainExact: return engine_preview_seek_exact(target_ms);
    case PreviewSeekRoute::None: return {};
  }
  return {};
}

std::expected<void, NativePlayerError> EngineSessions::hold_preview_frame() {
  return with_session([](EngineSession& s) -> std::expected<void, NativePlayerError> {
    s.preview_stack->park_visible_preview();
    return {};
  });
}

std::expected<void, NativePlayerError> EngineSessions::release_preview_frame() {
  return with_session([](EngineSession& s) -> std::expected<void, NativePlayerError> {
    (void)s.preview_stack->release_preview_overlay();
    return {};
  });
}

std::expected<void, NativePlayerError> EngineSessions::cancel_preview() {
  return with_session([](EngineSession& s) -> std::expected<void, NativePlayerError> {
    s.preview_stack->cancel_requests();
    return {};
  });
}

std::expected<std::optional<PreviewSettled>, NativePlayerError> EngineSessions::deliver_preview_outcome(
    PreviewSlot slot, std::uint64_t token, std::uint64_t preview_id, PreviewReply reply) {
  return with_session([&](EngineSession& s) -> std::expected<std::optional<PreviewSettled>, NativePlayerError> {
    return s.preview_stack->on_preview_settled(slot, token, preview_id, reply);
  });
}

std::expected<NativePlayerState, NativePlayerError> EngineSessions::get_engine_state() {
  return with_session([&](EngineSession& s) -> std::expected<NativePlayerState, NativePlayerError> {
    // The promise is shared with the engine thread. A reply that does not arrive within state_wait
    // gives a timeout error naming the work in flight, and a promise dropped without a value shows
    // up as future_error.
    auto reply = std::make_shared<std::promise<NativePlayerState>>();
    auto answer = reply->get_future();
    if (auto sent = send_engine_command(s.commands, command::GetFullState{std::move(reply)}); !sent)
      return std::unexpected(sent.error());
    const auto wait = services_.timings.state_wait;
    if (answer.wait_for(wait) != std::future_status::ready)
      return std::unexpected(NativePlayerError::engine(fmt::format(
          "engine thread did not answer the state request within {} (inside: {})", short_duration(wait),
          describe_in_flight(*s.shared))));
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return std::unexpected(NativePlayerError::engine("engine thread dropped reply channel"));
    }
  });
}

std::expected<std::pair<nlohmann::ordered_json, nlohmann::ordered_json>, NativePlayerError>
EngineSessions::debug_snapshot() {
  using Result = std::expected<std::pair<nlohmann::ordered_json, nlohmann::ordered_json>, NativePlayerError>;
  return with_session([&](EngineSession& s) -> Result {
    // Window, placeholder and landing state are read before waiting on the engine, so they are
    // reported even when the engine does not answer.
    const auto window = surfaces_->describe_window(s.surface);
    const bool placeholder = surfaces_->surface_is_placeholder_size(s.surface);
    const bool awaiting = s.shared->awaiting_landing.load();

    // A failed snapshot does not fail the call; it becomes the engineThread* fields of the report.
    std::expected<EngineSnapshotReply, NativePlayerError> snapshot;
    auto reply = std::make_shared<std::promise<EngineSnapshotReply>>();
    auto answer = reply->get_future();
    const auto wait = services_.timings.snapshot_wait;
    if (auto sent = send_engine_command(s.commands, command::GetSnapshot{std::move(reply)}); !sent) {
      snapshot = std::unexpected(sent.error());
    } else {
      // The same "did not reply" error is used for a timeout and for a dropped reply channel.
      const auto late = NativePlayerError::engine(fmt::format("engine thread did not reply within {}", short_duration(wait)));
      if (answer.wait_for(wait) != std::future_status::ready) {
        snapshot = std::unexpected(late);
      } else {
        try {
          snapshot = answer.get();
        } catch (const std::future_error&) {
          snapshot = std::unexpected(late);
        }
      }
    }

    nlohmann::ordered_json engine = nlohmann::ordered_json::object();
    if (snapshot) {
      engine["engineThreadResponsive"] = true;
      engine["positionMs"] = snapshot->position_ms;
      engine["isPlaying"] = snapshot->is_playing;
      engine["isBuffering"] = snapshot->is_buffering;
      // A ready state of 2 or more is reported as ready.
      engine["isReady"] = snapshot->ready_state >= 2;
      // A non-finite rate is written as null, since JSON cannot hold NaN or infinity.
      engine["playbackRate"] = std::isfinite(snapshot->playback_rate) ? nlohmann::ordered_json(snapshot->playback_rate)
                                                                      : nlohmann::ordered_json(nullptr);
    } else {
      const auto wedged = describe_in_flight(*s.shared);
      const auto error = snapshot.error().display();
      edge_log()->error(
          "[native-player] linux debug_snapshot: engine thread unresponsive — {}                      (wedged inside: "
          "{})",
          error, wedged);
      engine["engineThreadResponsive"] = false;
      engine["engineThreadWedgedInside"] = wedged;
      engine["engineThreadError"] = error;
    }
    engine["mainAwaitingFirstFrameSinceReveal"] = awaiting;
    engine["mainSurface"] = window;
    engine["mainSurfacePlaceholderSized"] = placeholder;
    return std::pair{std::move(engine), s.preview_stack->debug_json()};
  });
}

bool EngineSessions::has_active_session() { return lock_slot()->has_value(); }

void EngineSessions::clear_held_bounds() { lock_recover(held_bounds_)->reset(); }

std::optional<EngineSessions::LiveSession> EngineSessions::live_session() {
  auto slot = lock_slot();
  if (!*slot) return std::nullopt;
  // The generation and surface are copied while the slot is locked; they can be out of date by the
  // time the caller uses them.
  return LiveSession{(*slot)->shared->generation.load(), (*slot)->surface};
}

}  // namespace zelk::native_player_edge
