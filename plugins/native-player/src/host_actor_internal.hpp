#pragma once
// What the actor's message handling, its effect application and its server handlers share.
// The actor's strand only.

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelk/core/blocking.hpp"
#include "zelk/native_player/host_actor.hpp"
#include "zelk/native_player_edge/records.hpp"

namespace zelk::native_player::detail {

// The app's blocking pool; empty (run inline) when the app has none.
[[nodiscard]] boost::asio::any_io_executor blocking_pool(const shell::AppHandle& app);

// `f` on the blocking pool; a pool failure is the text the runtime gave.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_on_pool(const HostActor& actor,
                                                                                        F f) {
  co_return co_await core::run_blocking(blocking_pool(actor.app), std::move(f));
}

// An engine operation on the blocking pool; a pool failure is "engine call join: {}".
template <class F>
boost::asio::awaitable<HostReply> run_engine_call(const HostActor& actor, F f) {
  auto ran = co_await run_on_pool(actor, std::move(f));
  if (!ran) co_return std::unexpected(NativePlayerError::host(fmt::format("engine call join: {}", ran.error())));
  co_return std::move(*ran);
}

// One core step at the host's now, outside `host_dispatch_event` (no "coreEvent" entry).
[[nodiscard]] std::vector<playback::Effect> step_core(HostActor& actor, const playback::Event& event);

// "plugin:native-player:error"; a failure to send is ignored.
void emit_error_report(const shell::AppHandle& app, const native_player_edge::NativePlayerErrorPayload& report);

// The four effects that talk to the media server or route previews: done with their
// follow-up effects, or failed.
using HandlerOutcome = std::expected<std::vector<playback::Effect>, NativePlayerError>;
[[nodiscard]] boost::asio::awaitable<HandlerOutcome> handle_preview_seek(HostActor& actor, const HostServices& services,
                                                                         playback::effects::EnginePreviewSeek effect);
[[nodiscard]] HandlerOutcome handle_server_notify_seek(HostActor& actor, const HostServices& services,
                                                       const playback::effects::ServerNotifySeek& effect);
[[nodiscard]] boost::asio::awaitable<HandlerOutcome> handle_recover_prime(HostActor& actor, const HostServices& services,
                                                                          playback::effects::RecoverPrime effect);
[[nodiscard]] boost::asio::awaitable<HandlerOutcome> handle_fetch_keyframe_map(HostActor& actor,
                                                                               const HostServices& services);

}  // namespace zelk::native_player::detail
