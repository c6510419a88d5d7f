/*
 * Builds the default SessionServices bundle that EngineSessions draws on, where each hook is a
 * small lambda wrapping a free function. It wires ffmpeg engines for playback and previews, range
 * byte streams for progressive HTTP sources, compositing hand-offs, event emitters and crash
 * diagnostics. default_session_services hands one ServerTrustSlot to the range stream, the preview
 * URL opener and services.trust. The lambdas that need the app capture the AppHandle by copy, so
 * the bundle holds its own handle rather than a reference to the caller's.
 */
#include "zelk/native_player_edge/session_services.hpp"

#include "zelk/media/ffmpeg_media_engine.hpp"
#include "zelk/native_player_edge/audio_tracks.hpp"
#include "zelk/native_player_edge/compositing.hpp"
#include "zelk/native_player_edge/capabilities.hpp"
#include "zelk/native_player_edge/crash_marker.hpp"
#include "zelk/native_player_edge/decode_policy.hpp"
#include "zelk/native_player_edge/diagnostics.hpp"
#include "zelk/native_player_edge/minidump.hpp"
#include "zelk/shell/paths.hpp"
#include "zelk/native_player_edge/engine_events.hpp"
#include "zelk/native_player_edge/preview_engine.hpp"
#include "zelk/native_player_edge/range_byte_stream.hpp"
#include "zelk/native_player_edge/retry_loader.hpp"
#include "zelk/native_player_edge/url_opener.hpp"

namespace zelk::native_player_edge {
namespace {

// The engine thread puts its own step name and variant in front of the text.
std::string bare_text(const NativePlayerError& error) {
  return error.kind() == NativePlayerError::Kind::Engine ? error.text() : error.display();
}

}  // namespace

// Each call of the returned factory moves the wiring's notify, opener and frame-output hooks into
// fresh options and builds a new FfmpegMediaEngine. The error branch of the expected is never
// taken here.
EngineFactory ffmpeg_engine_factory() {
  return [](EngineWiring wiring) -> std::expected<std::unique_ptr<media::MediaEngine>, std::string> {
    media::FfmpegEngineOptions options;
    options.notify = std::move(wiring.notify);
    options.opener = std::move(wiring.opener);
    options.frame_output = std::move(wiring.frames);
    return std::make_unique<media::FfmpegMediaEngine>(std::move(options));
  };
}

// Adapts each event seam to its global emit function. seek_settled always passes true as the last
// argument, and load_complete always passes true and nullopt for the two trailing values, so only
// load_ms varies.
EngineEventSeams engine_event_writers() {
  return {
      .engine_tick =
          [](const EngineSnapshotReply& s) {
            emit_engine_tick(s.position_ms, s.buffered, s.is_playing, s.is_buffering, s.ready_state, s.is_presenting,
                             s.playback_rate);
          },
      .engine_ended = [] { emit_engine_ended(); },
      .engine_error = [](bool recoverable, std::string_view code,
                         std::string_view message) { emit_engine_error(recoverable, code, message); },
      .engine_error_report =
          [](bool recoverable, std::string_view code, std::string_view message, std::uint32_t hr) {
            emit_engine_error_report(recoverable, code, message, hr);
          },
      .seek_settled = [](std::uint64_t seek_id, std::uint64_t epoch, std::uint64_t landed,
                         std::string_view mode) { emit_seek_settled(seek_id, epoch, landed, mode, true); },
      .load_complete = [](std::optional<std::uint64_t> load_ms) {
        // Only the load time comes from the engine; the other three arguments are fixed.
        emit_load_complete(true, load_ms, std::nullopt, std::nullopt);
      },
      .preview_settled = [](std::uint64_t preview_id, std::uint64_t landed,
                            std::string_view outcome) { emit_preview_settled(preview_id, landed, outcome); },
      .capabilities_reported = [](bool hls) { emit_capabilities_reported(hls); },
  };
}

CompositingSeams compositing_hand_off(const shell::AppHandle& app) {
  return {
      .begin_session = [app] { return begin_session(app); },
      .release_player_hole = [app] { return release_player_hole(app); },
      .emit_surface_presented = [](std::string_view reason) { emit_surface_presented(reason); },
      .clear_surface_presented_sticky = [] { clear_surface_presented(); },
      .compositing_status = [app] { return compositing_status(app); },
  };
}

// The track map is type-erased as shared_ptr<void>. select casts it back to AudioTrackMap
// unchecked, so it must only be handed a map that discover produced.
AudioTrackOps audio_track_ops() {
  return {
      .discover = [](media::MediaEngine& engine) -> std::expected<std::shared_ptr<void>, std::string> {
        auto map = discover_audio_tracks(engine);
        // Errors from either operation are flattened to display() text, because the seam carries a
        // plain string.
        if (!map) return std::unexpected(map.error().display());
        return std::shared_ptr<void>(std::make_shared<AudioTrackMap>(std::move(*map)));
      },
      .select = [](media::MediaEngine& engine, const std::shared_ptr<void>& map,
                   std::int32_t index) -> std::expected<void, std::string> {
        auto done = select_audio_track(*std::static_pointer_cast<AudioTrackMap>(map), engine, index);
        if (!done) return std::unexpected(done.error().display());
        return {};
      },
  };
}

RangeStreamSource range_stream_source(std::shared_ptr<ServerTrustSlot> trust) {
  return {
      // A local file is read from the file, whatever its name says.
      .is_range_stream_url = [](std::string_view url) {
        // A URL must pass both tests: a Progressive classification and the range-stream check.
        return classify_url_kind(url) == UrlKind::Progressive && is_range_stream_url(url);
      },
      .open_retry_stream = [trust = std::move(trust)](
                               std::string url) -> std::expected<std::unique_ptr<media::ByteStream>, std::string> {
        auto stream = open_range_byte_stream(trust, std::move(url));
        // Errors are reduced by bare_text before crossing the string-typed seam.
        if (!stream) return std::unexpected(bare_text(stream.error()));
        return std::move(*stream);
      },
  };
}

DiagnosticsSeams session_diagnostics(const shell::AppHandle& app) {
  return {
      .install_minidump_filter = [app] { install_minidump_filter(app.paths().app_data_dir()); },
      .redact_url_for_log = [](std::string_view url) { return redact_url_for_log(url); },
      .primary_adapter_description = [] { return primary_adapter_description(); },
      .decode_tier_for_adapter =
          [](const std::filesystem::path& dir, const std::optional<std::string>& adapter) {
            // Converted to an owned std::string, which is the type SessionStartFacts stores.
            return std::string(decode_tier_for_adapter(dir, adapter));
          },
      .arm_crash_marker =
          [](const std::filesystem::path& dir, const SessionStartFacts& facts) {
            // Copies the session facts field for field into the breadcrumb that the marker writes.
            arm_crash_marker(dir, SessionBreadcrumb{.pid = facts.pid,
                                                    .url_kind = facts.url_kind,
                                                    .started_at_unix_ms = facts.started_at_unix_ms,
                                                    .adapter_description = facts.adapter_description,
                                                    .decode_tier = facts.decode_tier});
          },
      .disarm_crash_marker = [](const std::filesystem::path& dir) { disarm_crash_marker(dir); },
      // The report needs the plugin's compositor diagnostics; the plugin fills this in.
      .auto_compositor_dump = {},
  };
}

PreviewStackBuilder ffmpeg_preview_stack(const shell::AppHandle& app, std::shared_ptr<ServerTrustSlot> trust) {
  // Each call builds a fresh preview stack on the given surfaces. Its engine factory opens URLs
  // through make_engine_url_opener with the session's source URL and trust slot. Timings are left
  // at their defaults.
  return [app, trust = std::move(trust)](VideoSurfaces& surfaces, const std::string& source_url) {
    // The previews reach their URLs as the session's engine does.
    return build_preview_stack(preview::PreviewEngineServices{
        .surfaces = &surfaces,
        .windows = &app.windows(),
        .factory = preview::ffmpeg_preview_engine_factory(make_engine_url_opener(source_url, trust)),
        .timings = {},
    });
  };
}

// Order matters: trust is copied into range_stream and the preview builder before it is moved into
// services.trust. Moving it first would hand those two a null slot.
SessionServices default_session_services(const shell::AppHandle& app, std::shared_ptr<ServerTrustSlot> trust) {
  SessionServices services;
  services.make_engine = ffmpeg_engine_factory();
  services.range_stream = range_stream_source(trust);
  services.build_preview_stack = ffmpeg_preview_stack(app, trust);
  services.trust = std::move(trust);
  services.audio_tracks = audio_track_ops();
  services.compositing = compositing_hand_off(app);
  services.events = engine_event_writers();
  services.diagnostics = session_diagnostics(app);
  return services;
}

}  // namespace zelk::native_player_edge
