/*
 * Tracks the player's side of the web view hole through a process-wide phase and a sticky
 * surface-presented flag. `begin_session` moves Resting to HoleOpening to HoleOpen through the
 * app's `HoleArbiter`, and goes back to Resting on failure; `release_player_hole` passes through
 * HoleClosing to Resting whether or not the close succeeds. Both clear the flag, so
 * `emit_surface_presented` sends its event at most once per session. `compositing_status` reports
 * the phase, the flag and a live transparency probe.
 */
#include "zelk/native_player_edge/compositing.hpp"

#include <atomic>
#include <utility>
#include <string>

#include "log.hpp"
#include "zelk/core/json/writer.hpp"
#include "zelk/core/poisonable_mutex.hpp"
#include "zelk/native_player_edge/engine_events.hpp"
#include "zelk/native_player_edge/sync_util.hpp"
#include "zelk/webview_compositing/hole_arbiter.hpp"

namespace zelk::native_player_edge {
namespace {

using webview_compositing::HoleArbiter;
using webview_compositing::HoleOwner;

struct CompositingState {
  // Starts at Resting, the phase that every failed or finished session returns to.
  core::PoisonableMutex<CompositingPhase> phase{CompositingPhase::Resting};
  std::atomic<bool> surface_presented{false};
};

CompositingState& state() {
  static CompositingState* const s = new CompositingState;  // process-wide; outlives late threads
  return *s;
}

void set_phase(CompositingPhase phase) { *lock_recover(state().phase) = phase; }

// Runs `call` on the app's arbiter, or answers the shell's error when there is none.
template <class Call>
auto with_arbiter(const shell::AppHandle& app, Call call) -> decltype(call(std::declval<HoleArbiter&>())) {
  // When the app has no arbiter state, the shell's error is returned as the call's own error type,
  // so callers handle both failures the same way.
  auto arbiter = app.state<HoleArbiter>();
  if (!arbiter) return std::unexpected(arbiter.error());
  return call(**arbiter);
}

}  // namespace

std::string_view phase_name(CompositingPhase phase) {
  switch (phase) {
    case CompositingPhase::Resting: return "Resting";
    case CompositingPhase::HoleOpening: return "HoleOpening";
    case CompositingPhase::HoleOpen: return "HoleOpen";
    case CompositingPhase::HoleClosing: return "HoleClosing";
  }
  return "Resting";
}

CompositingPhase compositing_phase() { return *lock_recover(state().phase); }

bool surface_presented_sticky() { return state().surface_presented.load(); }

void clear_surface_presented() { state().surface_presented.store(false); }

std::expected<void, NativePlayerError> begin_session(const shell::AppHandle& app) {
  clear_surface_presented();
  set_phase(CompositingPhase::HoleOpening);
  auto opened = with_arbiter(app, [&](HoleArbiter& a) { return a.open_hole(app, HoleOwner::Player); });
  if (!opened) {
    set_phase(CompositingPhase::Resting);
    edge_log()->warn("[native-player] linux compositing: HoleOpening failed: {}", opened.error());
    return std::unexpected(NativePlayerError::engine(opened.error()));
  }
  set_phase(CompositingPhase::HoleOpen);
  edge_log()->info("[native-player] linux compositing: HoleOpen (requested from arbiter)");
  return {};
}

std::expected<void, NativePlayerError> release_player_hole(const shell::AppHandle& app) {
  clear_surface_presented();
  set_phase(CompositingPhase::HoleClosing);
  auto closed = with_arbiter(app, [&](HoleArbiter& a) { return a.close_hole(app, HoleOwner::Player); });
  // Resting is set before the result is checked, so a failed close still leaves the phase at
  // Resting.
  set_phase(CompositingPhase::Resting);
  if (!closed) return std::unexpected(NativePlayerError::engine(closed.error()));
  edge_log()->info("[native-player] linux compositing: Resting (released to arbiter)");
  return {};
}

nlohmann::ordered_json compositing_status(const shell::AppHandle& app) {
  const CompositingPhase phase = compositing_phase();
  // May wait for the main thread, so never under the phase lock.
  const auto live = with_arbiter(app, [&](HoleArbiter& a) { return a.probe_webview_transparency(app); });
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["phase"] = phase_name(phase);
  status["surfacePresentedSticky"] = surface_presented_sticky();
  if (live) {
    status["liveBackgroundTransparent"] = *live;
    status["liveReadbackError"] = nullptr;
  } else {
    status["liveBackgroundTransparent"] = nullptr;
    status["liveReadbackError"] = live.error();
  }
  return status;
}

void emit_surface_presented(std::string_view reason) {
  // exchange returns the previous value, so repeated or concurrent calls emit only once until
  // `clear_surface_presented` resets the flag.
  if (state().surface_presented.exchange(true)) return;
  edge_log()->info("[native-player] linux compositing: surface-presented ({}) — CSS reveal may open", reason);
  // The reason is JSON-escaped into the payload; a reason of first-frame gives
  // {"reason":"first-frame"}.
  std::string payload = R"({"reason":)";
  core::json::append_string(payload, reason);
  payload += '}';
  event_sink().emit(kSurfacePresentedEventName, payload);
}

}  // namespace zelk::native_player_edge
