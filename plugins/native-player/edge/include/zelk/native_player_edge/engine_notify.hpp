#pragma once
// The notification handler of a session's engine: what the engine reports becomes changes of
// `EngineShared`, engine events and follow-up work (audio-track discovery, the first-frame
// watchdog, the compositor dump, the surface-presented signal).
//
// Runs on the engine's notification thread, concurrently with the engine thread, the tick
// thread and the watchdogs; takes only short locks and never waits for the engine thread. A
// handler built for one generation ignores everything once the session's generation moved on.
// Failures inside are contained and logged; the engine always gets its answer.

#include <cstdint>
#include <memory>
#include <string_view>

#include "zelk/native_player_edge/engine_session.hpp"

namespace zelk::native_player_edge {

// "ERROR", "CANPLAY", ... for the handled codes, "other" for the rest.
[[nodiscard]] std::string_view engine_event_log_name(std::uint32_t code);
// "MF_MEDIA_ENGINE_ERR_NOERROR" ... "MF_MEDIA_ENGINE_ERR_ENCRYPTED", "MF_MEDIA_ENGINE_ERR_UNKNOWN" above.
[[nodiscard]] std::string_view engine_error_name(std::uint64_t code);

struct EngineNotify {
  EngineCommandSender commands;
  std::shared_ptr<EngineShared> shared;
  std::uint64_t generation = 0;
  EngineEventSeams events;
  std::function<void(std::string_view reason)> emit_surface_presented;
  std::function<void(std::string_view trigger)> auto_compositor_dump;
};

// Never throws.
void on_media_engine_event(EngineNotify& notify, std::uint32_t event, std::uint64_t param1, std::uint32_t param2) noexcept;

// The factory the engine thread uses to build its engine's handler.
[[nodiscard]] NotifyFactory engine_notify_factory(const SessionServices& services);

}  // namespace zelk::native_player_edge
