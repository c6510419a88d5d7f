#pragma once
// The player's side of the web-view hole: the hole is asked for when a session begins and given
// back when it ends, the phase of that hand-off is kept for diagnostics, and the interface hears
// once per hole session that the first frame is on the surface (so it may reveal the video).
//
// The hole itself belongs to the app's managed `webview_compositing::HoleArbiter` (owner
// "player"); without one, opening and the live read-back fail with the shell's
// "state not managed".
//
// State is process-wide: the phase (under its own mutex, held only to read or write it) and the
// sticky surface-presented flag (one atomic exchange). Every entry may be called from any
// thread; the arbiter calls, which wait for the main thread, run outside the phase lock.

#include <cstdint>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk/native_player_edge/error.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::native_player_edge {

enum class CompositingPhase : std::uint8_t { Resting = 0, HoleOpening = 1, HoleOpen = 2, HoleClosing = 3 };
// "Resting", "HoleOpening", "HoleOpen", "HoleClosing".
[[nodiscard]] std::string_view phase_name(CompositingPhase phase);

[[nodiscard]] CompositingPhase compositing_phase();
[[nodiscard]] bool surface_presented_sticky();

// Before a session's engine thread starts (audio-only too). A failed open leaves the phase
// Resting and is returned; the load goes on.
[[nodiscard]] std::expected<void, NativePlayerError> begin_session(const shell::AppHandle& app);
// After the session's surface is gone, or when a load fails after `begin_session`. The phase
// ends Resting whatever the arbiter answers.
[[nodiscard]] std::expected<void, NativePlayerError> release_player_hole(const shell::AppHandle& app);
// A session destroyed without giving the hole back still ends its surface-presented signal.
void clear_surface_presented();

// {"phase", "surfacePresentedSticky", "liveBackgroundTransparent", "liveReadbackError"}: the
// read-back's answer, or null and its error text.
[[nodiscard]] nlohmann::ordered_json compositing_status(const shell::AppHandle& app);

// At most one plugin:native-player:surface-presented {"reason": reason} per hole session
// (reasons "firstFrameReady", "canplayFallback"); with no sink installed it is lost, and the
// session still counts as signalled.
void emit_surface_presented(std::string_view reason);

}  // namespace zelk::native_player_edge
