/*
 * Registers the native player's shell commands and turns each call's arguments into work on the
 * player services or on the playback host actor. The four host commands (session start and stop,
 * dispatch, trace dump) read their argument on the command's task and then run the host operation
 * on the blocking pool through `on_host`. Every other command is a synchronous body that `on_task`
 * runs directly on the command's own task. Most bodies get the "services" state through
 * `services_of`, then map a void result to a JSON null or to the error's display text. Features
 * this platform lacks either only check their request or answer unavailable.
 */
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "zelk/core/blocking.hpp"
#include "zelk/core/json/parser.hpp"
#include "zelk/native_player/events.hpp"
#include "zelk/native_player/host_handle.hpp"
#include "zelk/native_player/plugin.hpp"
#include "zelk/native_player/requests.hpp"
#include "zelk/native_player_edge/capabilities.hpp"
#include "zelk/native_player_edge/codec_provisioning.hpp"
#include "zelk/native_player_edge/records.hpp"
#include "zelk/native_player_edge/runtime.hpp"
#include "zelk/os/text.hpp"
#include "zelk/render_engine/audio_analysis.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::native_player {
namespace {

namespace edge = native_player_edge;
using Json = nlohmann::ordered_json;
using shell::CommandResult;
using shell::Invoke;

// Size of each log line in `log_report`. For example, an 8000-byte report is logged as three
// pieces starting at 0, 3500 and 7000, and the last piece holds 1000 bytes.
constexpr std::size_t kReportPieceBytes = 3500;
// Matched with `starts_with`, so any trigger beginning with these characters only logs the report,
// for example "log-only-resize".
constexpr std::string_view kLogOnlyPrefix = "log-only";

// The success reply of every setter-style command: a JSON null with no payload.
CommandResult null_reply() { return Json(nullptr); }
// Errors cross the command boundary only as their display text.
CommandResult failure(const NativePlayerError& error) { return std::unexpected(error.display()); }
// Turns a void engine or service result into null on success, or the error's text on failure.
CommandResult reply_of(const std::expected<void, NativePlayerError>& done) {
  return done ? null_reply() : failure(done.error());
}
// The edge writes its records as text; the reply is the same JSON as a value.
CommandResult reply_from_text(std::string_view text) {
  // A parse error is returned as the command's error text unchanged.
  auto parsed = core::json::parse_ordered(text);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(*parsed);
}

// A lookup failure is passed through as is. Services that exist but lack sessions, trust or
// diagnostics are refused with the "not managed" text plus the command name, so later code can
// dereference all three.
std::expected<std::shared_ptr<NativePlayerServices>, std::string> services_of(const Invoke& call) {
  auto services = call.state_arg<NativePlayerServices>("services");
  if (services && (!(*services)->sessions || !(*services)->trust || !(*services)->diagnostics))
    return std::unexpected(shell::state_not_managed_text("services") + " on command `" + call.command() + "`");
  return services;
}

// Reads the one argument, then hands it with the services to `act`.
template <class Request, class Act>
CommandResult with_request(const Invoke& call, std::string_view key, Act act) {
  // The argument is read before the services are looked up, so a malformed request is reported
  // even when the services are missing.
  auto request = read_command_arg<Request>(call, key);
  if (!request) return std::unexpected(request.error());
  auto services = services_of(call);
  if (!services) return std::unexpected(services.error());
  // The first `*` unwraps the expected and the second dereferences the shared pointer, so `act`
  // receives the services themselves.
  return act(**services, *request);
}

template <class Act>
CommandResult with_services(const Invoke& call, Act act) {
  auto services = services_of(call);
  if (!services) return std::unexpected(services.error());
  return act(**services);
}

// ----- the host actor's four, on the blocking pool -----

// The host operations block their thread until the actor answers, so they wait on the blocking
// pool: on a runtime worker they could starve the actor's own strand.
template <class Op>
boost::asio::awaitable<CommandResult> on_host(Invoke call, Op op) {
  // Both the host state and the blocking pool must be present. If either is missing, the command
  // fails without running `op`.
  auto host = call.state_arg<PlaybackHostState>("host");
  if (!host) co_return std::unexpected(host.error());
  auto pool = call.state_arg<core::BlockingPool>("blocking");
  if (!pool) co_return std::unexpected(pool.error());
  // The lambda is mutable because `op` may move out of what it captured, as the start and dispatch
  // operations do with their request or event.
  auto job = [host = **host, op = std::move(op)]() mutable { return op(host); };
  auto done = co_await core::run_blocking((*pool)->executor, std::move(job));
  // Only a failure of the pool itself reaches this line, and it is reported as a host error. The
  // operation's own error is already inside `*done`.
  if (!done) co_return failure(NativePlayerError::host(fmt::format("blocking task join: {}", done.error())));
  co_return std::move(*done);
}

// The request is parsed on the command's task before the hop to the pool, so a bad request never
// reaches the host.
boost::asio::awaitable<CommandResult> cmd_playback_session_start(Invoke call) {
  auto request = read_command_arg<PlaybackSessionStartRequest>(call, "request");
  if (!request) co_return std::unexpected(request.error());
  auto op = [request = std::move(*request)](const PlaybackHostState& host) mutable {
    return reply_of(host.start_session(std::move(request)));
  };
  // `on_host` takes the call by value, so its coroutine frame owns the moved call; `call` must not
  // be used after this line.
  auto pending = on_host(std::move(call), std::move(op));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<CommandResult> cmd_playback_session_stop(Invoke call) {
  auto op = [](const PlaybackHostState& host) { return reply_of(host.stop_session()); };
  auto pending = on_host(std::move(call), std::move(op));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<CommandResult> cmd_playback_dispatch(Invoke call) {
  // Decoded through the ordered-JSON overload of `decode_event`; a decode error becomes the
  // command's error text.
  auto event = call.arg<playback::Event>("event", [](const Json& value) { return decode_event(value); });
  if (!event) co_return std::unexpected(event.error());
  auto op = [event = std::move(*event)](const PlaybackHostState& host) mutable {
    return reply_of(host.dispatch(std::move(event)));
  };
  auto pending = on_host(std::move(call), std::move(op));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<CommandResult> cmd_playback_trace_dump(Invoke call) {
  // The dump is text and is returned as a JSON string value.
  auto op = [](const PlaybackHostState& host) -> CommandResult { return Json(host.trace_dump()); };
  auto pending = on_host(std::move(call), std::move(op));
  co_return co_await std::move(pending);
}

// ----- the rest, on the command's own task -----

template <CommandResult (*Body)(const Invoke&)>
boost::asio::awaitable<CommandResult> on_task(Invoke call) {
  co_return Body(call);
}

// Clearing ignores the pin and token. Setting passes all three from the request.
CommandResult cmd_set_server_trust(const Invoke& call) {
  return with_request<NativePlayerServerTrustRequest>(call, "request", [](NativePlayerServices& s, auto& request) {
    // Without an origin there is nothing to trust; the pin and token go with it.
    if (!request.origin)
      s.trust->clear_server_trust();
    else
      s.trust->set_server_trust(*request.origin, request.cert_sha256, request.token);
    return null_reply();
  });
}

CommandResult cmd_destroy(const Invoke& call) {
  auto request = call.optional_arg<NativePlayerDestroyRequest>("request", read_request<NativePlayerDestroyRequest>);
  if (!request) return std::unexpected(request.error());
  // A missing request means restore the web view shell. For example, no request gives true, and a
  // request with the flag false gives false.
  const bool restore = !*request || (*request)->restore_web_view_shell;
  return with_services(call,
                       [restore](NativePlayerServices& s) { return reply_of(s.sessions->destroy_player(restore)); });
}

CommandResult cmd_open_codec_store_page(const Invoke& call) {
  // The codec name is a required string; a missing or non-string value fails before the store page
  // is opened.
  auto codec = call.arg<std::string>("codec", shell::read::string);
  if (!codec) return std::unexpected(codec.error());
  return reply_of(edge::open_codec_store_page(*codec));
}

CommandResult cmd_probe_capabilities(const Invoke&) {
  // Capabilities are probed again on every call. The edge writes the record as text, and
  // `reply_from_text` parses it back into JSON.
  return reply_from_text(edge::write_json(edge::to_record(edge::probe_capabilities())));
}

CommandResult cmd_set_diagnostics(const Invoke& call) {
  return with_request<NativePlayerDiagnosticsRequest>(call, "request", [](NativePlayerServices& s, auto& request) {
    s.diagnostics->set_auto_compositor_dumps(request.auto_compositor_dumps);
    return null_reply();
  });
}

// Cut by bytes, so a character split at a cut shows as replacement characters on both sides.
void log_report(std::string_view report) {
  const auto& log = host_log();
  // Checking the level first skips the UTF-8 conversion of every piece when info logging is off.
  if (!log->should_log(spdlog::level::info)) return;
  for (std::size_t at = 0; at < report.size(); at += kReportPieceBytes)
    log->info("[ZelkPlaybackDiag] {}", os::to_utf8_lossy(report.substr(at, kReportPieceBytes)));
}

CommandResult cmd_debug_compositor(const Invoke& call) {
  auto trigger = call.optional_arg<std::string>("trigger", shell::read::string);
  if (!trigger) return std::unexpected(trigger.error());
  auto report = call.optional_arg<std::string>("report", shell::read::string);
  if (!report) return std::unexpected(report.error());
  if (*report) log_report(**report);
  // A missing trigger is named "invoke".
  const std::string name = trigger->value_or("invoke");
  // The interface only wants its report in the log; no snapshot is worth taking.
  if (name.starts_with(kLogOnlyPrefix)) return Json("{}");
  return with_services(call, [&name](NativePlayerServices& s) -> CommandResult {
    // The diagnostics text is returned as a JSON string, not parsed into an object.
    auto text = s.diagnostics->debug_compositor(name);
    if (!text) return failure(text.error());
    return Json(std::move(*text));
  });
}

CommandResult cmd_generate_thumbnails(const Invoke& call) {
  auto request = read_command_arg<NativeThumbnailRequest>(call, "request");
  if (!request) return std::unexpected(request.error());
  // A bad request or a missing app data directory still fails. Only after both checks pass does
  // the null reply stand for "no thumbnails".
  if (!call.app().paths().app_data_dir()) return failure(NativePlayerError::shell("unknown path"));
  // No thumbnail generator exists on this platform; the interface falls back to its own.
  return null_reply();
}

CommandResult cmd_set_audio_track(const Invoke& call) {
  return with_request<NativePlayerAudioTrackRequest>(call, "request", [](NativePlayerServices& s, auto& request) {
    return reply_of(s.sessions->engine_set_audio_track(request.index));
  });
}

CommandResult cmd_set_volume(const Invoke& call) {
  return with_request<NativePlayerVolumeRequest>(call, "request", [](NativePlayerServices& s, auto& request) {
    return reply_of(s.sessions->engine_set_volume(request.volume, request.muted));
  });
}

CommandResult cmd_set_playback_rate(const Invoke& call) {
  return with_request<NativePlayerRateRequest>(call, "request", [](NativePlayerServices& s, auto& request) {
    return reply_of(s.sessions->engine_set_playback_rate(request.rate));
  });
}

CommandResult cmd_set_bounds(const Invoke& call) {
  return with_request<NativePlayerBounds>(call, "bounds", [](NativePlayerServices& s, auto& bounds) {
    // The bounds are passed positionally as x, y, width, height.
    return reply_of(s.sessions->set_bounds({bounds.x, bounds.y, bounds.width, bounds.height}));
  });
}

CommandResult cmd_get_state(const Invoke& call) {
  return with_services(call, [](NativePlayerServices& s) -> CommandResult {
    auto state = s.sessions->get_engine_state();
    if (!state) return failure(state.error());
    return reply_from_text(edge::write_json(*state));
  });
}

CommandResult cmd_get_spectrum_snapshot(const Invoke& call) {
  // The spectrum store is optional state. Without it, a default snapshot is returned, so this
  // command does not fail on a missing store.
  const auto store = call.app().try_state<render_engine::SpectrumStore>();
  const auto snapshot = store ? store->read() : render_engine::SpectrumSnapshot{};
  return edge::to_json(edge::clone_spectrum_snapshot(snapshot));
}

// Features this platform lacks: the request is still read, so a bad one is refused as such.
template <class Request>
CommandResult parsed_only(const Invoke& call) {
  // Only the request's shape is checked; nothing else happens and the reply is null.
  auto request = read_command_arg<Request>(call, "request");
  if (!request) return std::unexpected(request.error());
  return null_reply();
}

template <class... Request>
CommandResult unavailable(const Invoke& call) {
  // At most one request type is accepted. With none, no argument is read at all.
  static_assert(sizeof...(Request) <= 1);
  if constexpr (sizeof...(Request) == 1) {
    auto request = read_command_arg<Request...>(call, "request");
    // A malformed request is reported as such, before the unavailable error.
    if (!request) return std::unexpected(request.error());
  }
  return failure(NativePlayerError::unavailable());
}

}  // namespace

// Maps each command name to its handler. The four host commands are already coroutines and are
// registered directly; every other body is wrapped in `on_task`.
shell::CommandSet native_player_commands() {
  shell::CommandSet set;
  set.add_async("native_player_set_server_trust", on_task<cmd_set_server_trust>);
  set.add_async("playback_dispatch", cmd_playback_dispatch);
  set.add_async("playback_session_stop", cmd_playback_session_stop);
  set.add_async("playback_session_start", cmd_playback_session_start);
  set.add_async("native_player_cancel_thumbnails", on_task<parsed_only<NativeThumbnailCancelRequest>>);
  set.add_async("native_player_generate_thumbnails", on_task<cmd_generate_thumbnails>);
  set.add_async("native_player_open_codec_store_page", on_task<cmd_open_codec_store_page>);
  set.add_async("native_player_probe_capabilities", on_task<cmd_probe_capabilities>);
  set.add_async("native_player_set_diagnostics", on_task<cmd_set_diagnostics>);
  set.add_async("native_player_debug_compositor", on_task<cmd_debug_compositor>);
  set.add_async("native_player_destroy", on_task<cmd_destroy>);
  set.add_async("playback_trace_dump", cmd_playback_trace_dump);
  set.add_async("native_player_set_audio_track", on_task<cmd_set_audio_track>);
  set.add_async("native_player_get_spectrum_snapshot", on_task<cmd_get_spectrum_snapshot>);
  set.add_async("native_player_get_state", on_task<cmd_get_state>);
  set.add_async("native_player_set_bounds", on_task<cmd_set_bounds>);
  set.add_async("native_player_pip_set_auto", on_task<parsed_only<NativePlayerPipAutoRequest>>);
  set.add_async("native_player_pip_stop", on_task<unavailable<>>);
  set.add_async("native_player_pip_start", on_task<unavailable<>>);
  set.add_async("native_player_haptic_tick", on_task<unavailable<NativePlayerHapticRequest>>);
  set.add_async("native_player_set_ambient_glow", on_task<parsed_only<NativePlayerAmbientGlowRequest>>);
  set.add_async("native_player_set_zoom_preview", on_task<unavailable<NativePlayerZoomPreviewRequest>>);
  set.add_async("native_player_set_video_zoom", on_task<unavailable<NativePlayerZoomRequest>>);
  set.add_async("native_player_set_volume", on_task<cmd_set_volume>);
  set.add_async("native_player_set_playback_rate", on_task<cmd_set_playback_rate>);
  return set;
}

}  // namespace zelk::native_player
