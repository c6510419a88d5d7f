#pragma once
// What a native session runs on in the program: the FFmpeg engine and its preview stack, the
// engine event writers, the web view hole hand-off, audio tracks, and the range stream and URL
// path under the server trust. Tests build their own `SessionServices` instead.

#include <memory>

#include "zelk/native_player_edge/engine_session.hpp"
#include "zelk/native_player_edge/server_trust.hpp"

namespace zelk::native_player_edge {

[[nodiscard]] EngineFactory ffmpeg_engine_factory();
[[nodiscard]] EngineEventSeams engine_event_writers();
[[nodiscard]] CompositingSeams compositing_hand_off(const shell::AppHandle& app);
[[nodiscard]] AudioTrackOps audio_track_ops();
[[nodiscard]] RangeStreamSource range_stream_source(std::shared_ptr<ServerTrustSlot> trust);
// Crash dumps, the crash marker with its breadcrumb, the decode tier and URL redaction.
[[nodiscard]] DiagnosticsSeams session_diagnostics(const shell::AppHandle& app);
// Two FFmpeg preview engines per session, on the session's URL path under the server trust.
[[nodiscard]] PreviewStackBuilder ffmpeg_preview_stack(const shell::AppHandle& app,
                                                       std::shared_ptr<ServerTrustSlot> trust);
[[nodiscard]] SessionServices default_session_services(const shell::AppHandle& app,
                                                       std::shared_ptr<ServerTrustSlot> trust);

}  // namespace zelk::native_player_edge
