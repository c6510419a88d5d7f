#pragma once
// The small threads that watch a session: each sleeps on the session's `WatchdogClock`, looks
// at the session and logs a diagnosis or steps in. They identify their session by its
// generation and stop quietly once it changed; they take the slot's lock only briefly, never
// while sleeping, and are never joined. The tick thread turns engine snapshots into engineTick.

#include <cstdint>
#include <future>
#include <memory>

#include "zelk/native_player_edge/engine_session.hpp"
#include "zelk/os/threads.hpp"

namespace zelk::native_player_edge {

// One check, `transparency_delay` after the load, of the web view's background.
void transparency_watchdog(std::weak_ptr<EngineSessions> sessions, std::uint64_t generation);
// One check, `first_frame_deadline` after CANPLAY: reveals on the fallback when no first frame
// came, unless the session's generation has changed meanwhile.
void first_frame_watchdog(std::shared_ptr<EngineShared> shared, std::uint64_t generation,
                          std::function<void(std::string_view reason)> emit_surface_presented);
// The tick thread: a snapshot every `tick_interval` until the engine thread stops answering.
void position_logger(EngineCommandSender commands, EngineEventSeams events, Timings timings, WatchdogClock clock);
// One check, `placeholder_delay` after the load, that the surface received real bounds.
void placeholder_size_check(std::weak_ptr<EngineSessions> sessions, std::uint64_t generation);
// Reports a call in flight for `inflight_report_after` or longer, once per call; ends when the
// generation changes.
void inflight_watchdog(std::shared_ptr<EngineShared> shared, std::uint64_t generation);
// Waits for a preview request's reply, hands it to the preview stack and publishes what counts.
void preview_settle_waiter(std::weak_ptr<EngineSessions> sessions, PreviewTicket ticket);
// Starts `preview_settle_waiter` on a detached thread.
void spawn_preview_settle_waiter(std::weak_ptr<EngineSessions> sessions, PreviewTicket ticket);
// Joins `thread`, then signals `done`.
void join_signal_worker(os::NamedThread thread, std::promise<void> done);

}  // namespace zelk::native_player_edge
