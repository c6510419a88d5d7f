// The effects that talk to the media server or decide how a scrub preview is drawn.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "host_actor_internal.hpp"
#include "log.hpp"
#include "zelk/http/http_client.hpp"
#include "zelk/native_player/journal.hpp"
#include "zelk/native_player/server_edge.hpp"
#include "zelk/native_player_edge/diagnostics.hpp"
#include "zelk/native_player_edge/preview_engine.hpp"

namespace zelk::native_player::detail {
namespace {

namespace pb = playback;
namespace fx = playback::effects;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The shortest time allowed between two i-frame playlist lookups; the last lookup time is kept on
// the actor in iframe_probe_at.
constexpr auto kIframeProbeSpacing = 750ms;

// A URL the interface or the server named is fetched only when it is http or https.
bool fetchable(const std::string& url) { return http::parse_http_url(url).has_value(); }

// Turns the server's seek answer into the core event, with its quantized time as source
// milliseconds.
pb::Event acked_event(const SeekResponse& ack) {
  return pb::events::ServerSeekAcked{ack.epoch, pb::SourceMs{ack.quantized_t_ms}, ack.splice};
}

// Looks the i-frame playlist up in the session JSON next to the keyframes URL, at most every
// 750 ms; a playlist found becomes the session's base.
asio::awaitable<void> resolve_iframe_playlist(HostActor& actor, const HostServices& services) {
  // Nothing is done for audio-only sessions or once a base is known. With no session at all, the
  // lookup goes on but finds no URL and only warns.
  if (actor.request && (actor.request->audio_only || actor.request->iframe_playlist_base)) co_return;
  const auto now = actor.clock();
  if (actor.iframe_probe_at && now - *actor.iframe_probe_at < kIframeProbeSpacing) co_return;
  // The probe time is stamped before the lookup, so a failed or empty lookup also waits out the
  // spacing. Example: a probe at 1000 ms holds off the next one until 1750 ms.
  actor.iframe_probe_at = now;
  std::optional<std::string> json_url;
  if (actor.request && actor.request->keyframes_url) json_url = session_json_url(*actor.request->keyframes_url);
  if (!json_url) {
    host_log()->warn(
        "[playback-host] cannot resolve the iframe playlist — no keyframes URL on the                  session; "
        "scrub previews will fall back to seeking the main engine");
    co_return;
  }
  auto lookup = [trust = services.trust, url = std::move(*json_url)]() mutable {
    return get_session_iframe_url(*trust, std::move(url));
  };
  // Three layers come back: the pool join, the server request, and whether session.json carried
  // the URL. Each layer is checked in turn below.
  auto found = co_await run_on_pool(actor, std::move(lookup));
  if (!found) {
    host_log()->warn("[playback-host] iframe playlist refresh join: {}", found.error());
    co_return;
  }
  if (!*found) {
    host_log()->warn("[playback-host] iframe playlist refresh failed: {}", found->error().display());
    co_return;
  }
  if (!**found) {
    host_log()->warn(
        "[playback-host] session.json carried no iFramePlaylistUrl — scrub                          previews will "
        "fall back to seeking the main engine");
    co_return;
  }
  // The session may have been replaced meanwhile only by a message, and none runs during this one.
  if (!actor.request) co_return;
  const std::string& url = ***found;
  // The result is stored only on the session, and later preview seeks build their URL from it.
  actor.request->iframe_playlist_base = url;
  host_log()->info("[playback-host] iframe playlist base ready: {}", native_player_edge::redact_url_for_log(url));
  actor.journal.push(journal_kind::session, iframe_base_detail(url));
}

void log_preview_route(HostActor& actor, const PreviewRouteNote& note) {
  // Routing is logged only when the note differs from the last one, so a long scrub does not
  // repeat the same line.
  if (actor.last_preview_route == note) return;
  actor.last_preview_route = note;
  const bool waiting = note.route == pb::PreviewRoute::iframe && !note.iframe_url_found;
  host_log()->info("[playback-host] preview routing via={} delivery={} iframePlaylist={}{}",
                   pb::display_name(note.route), debug_name(note.delivery),
                   note.iframe_url_found ? "present" : "absent",
                   waiting ? " — skipping iframe seek until playlist URL exists" : "");
}

// The commit notify's failure report, for the code the interface acts on.
void report_unconfirmed(const shell::AppHandle& app, const SeekNotifyError& error) {
  if (error.code == kSeekNotConfirmed) emit_error_report(app, seek_error_payload(error));
}

// Everything is taken by value, because the task runs on the runtime apart from the actor and
// reaches it only by message.
asio::awaitable<void> server_seek_notify_task(std::shared_ptr<ServerTrustSlot> trust, std::string url,
                                              shell::AppHandle app, core::Sender<HostMessage> actor,
                                              fx::ServerNotifySeek seek) {
  auto post = [trust, url = std::move(url), seek]() mutable {
    return post_seek(*trust, std::move(url), seek.epoch, seek.intent, seek.t, seek.mode);
  };
  auto answered = co_await core::run_blocking(blocking_pool(app), std::move(post));
  if (!answered) {
    host_log()->warn("[playback-host] seek notify join: {}", answered.error());
    co_return;
  }
  // The event starts as ServerError for the epoch and becomes an ack on success. Commit failures
  // are warned about and may be reported to the interface; scrub failures are only logged at debug
  // level.
  pb::Event event = pb::events::ServerError{seek.epoch};
  if (*answered) {
    event = acked_event(**answered);
  } else if (seek.intent == pb::SeekIntent::commit) {
    host_log()->warn("[playback-host] server seek notify failed: {}", answered->error().text());
    report_unconfirmed(app, answered->error());
  } else {
    host_log()->debug("[playback-host] scrub seek notify failed: {}", answered->error().text());
  }
  auto [reply, answer] = core::make_oneshot<HostReply>();
  // The answer goes back through Dispatch like any outside event, so the core handles it in turn
  // with the other messages. A stopped actor simply ends the task.
  if (!actor.send(host_message::Dispatch{std::move(event), std::move(reply)})) co_return;
  // The core judges the answer; whatever it makes of it is no concern of this task.
  auto got = co_await answer.receive();
  (void)got;
}

}  // namespace

asio::awaitable<HandlerOutcome> handle_preview_seek(HostActor& actor, const HostServices& services,
                                                    fx::EnginePreviewSeek effect) {
  auto route = effect.via;
  // With no session, the delivery counts as streamed.
  const auto delivery = actor.request ? actor.request->delivery : pb::DeliveryKind::streamed;
  // Audio-only sessions never look up an i-frame playlist, so their i-frame previews go to the
  // main engine instead.
  if (actor.request && route == pb::PreviewRoute::iframe && actor.request->audio_only)
    route = pb::PreviewRoute::main_tolerant;
  // Only streamed i-frame previews need the playlist. A missing base triggers a lookup, which is
  // itself limited by the probe spacing.
  const bool streamed_iframe = route == pb::PreviewRoute::iframe && delivery == pb::DeliveryKind::streamed;
  if (streamed_iframe && (!actor.request || !actor.request->iframe_playlist_base))
    co_await resolve_iframe_playlist(actor, services);
  std::optional<std::string> iframe_url;
  // The target time is added to the base as a query parameter. A base that is not http or https
  // gives no URL.
  if (actor.request && actor.request->iframe_playlist_base && fetchable(*actor.request->iframe_playlist_base))
    iframe_url = native_player_edge::preview::append_query_param(*actor.request->iframe_playlist_base, effect.target.ms);
  log_preview_route(actor, PreviewRouteNote{delivery, route, iframe_url.has_value()});
  // Without a URL, a streamed i-frame preview is not sent to the engine. The core is told at once
  // that it was deferred, and the effects that come back are returned.
  if (streamed_iframe && !iframe_url) {
    actor.journal.push(journal_kind::effect, preview_deferred_detail(effect.preview_id));
    co_return step_core(actor, pb::events::EnginePreviewSettled{effect.preview_id, effect.target,
                                                                pb::PreviewOutcome::deferred});
  }
  // iframe_url may be empty for other routes or for direct delivery; the engine gets it as an
  // optional.
  auto op = [engine = services.engine, iframe_url, effect, route] {
    return engine->preview_seek(iframe_url, effect.preview_id, effect.epoch, effect.target.ms, route);
  };
  auto ran = co_await run_engine_call(actor, std::move(op));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return std::vector<pb::Effect>{};
}

HandlerOutcome handle_server_notify_seek(HostActor& actor, const HostServices& services,
                                         const fx::ServerNotifySeek& effect) {
  // A missing notify URL is an error here that stops the effect list, whereas recover prime just
  // returns no effects.
  if (!actor.request || !actor.request->seek_notify_url)
    return std::unexpected(NativePlayerError::host("seek notify without url"));
  auto task = server_seek_notify_task(services.trust, *actor.request->seek_notify_url, actor.app, actor.self_sender,
                                      effect);
  asio::co_spawn(actor.app.runtime(), std::move(task), asio::detached);
  return std::vector<pb::Effect>{};
}

asio::awaitable<HandlerOutcome> handle_recover_prime(HostActor& actor, const HostServices& services,
                                                     fx::RecoverPrime effect) {
  // Without a notify URL there is nothing to prime, so it succeeds with no effects.
  if (!actor.request || !actor.request->seek_notify_url) co_return std::vector<pb::Effect>{};
  auto post = [trust = services.trust, url = *actor.request->seek_notify_url, effect,
               mode = actor.request->mode]() mutable {
    return post_seek(*trust, std::move(url), effect.epoch, pb::SeekIntent::commit, effect.t, mode);
  };
  // Awaited, unlike the seek notify: the answer is turned into a core event here, and the effects
  // it yields go back into the effect queue.
  auto answered = co_await run_on_pool(actor, std::move(post));
  if (!answered)
    co_return std::unexpected(NativePlayerError::host(fmt::format("recover prime join: {}", answered.error())));
  if (*answered) co_return step_core(actor, acked_event(**answered));
  host_log()->warn("[playback-host] recover prime failed: {}", answered->error().text());
  report_unconfirmed(actor.app, answered->error());
  // A failed prime still steps the core with ServerError, so the core hears of the outcome either
  // way.
  co_return step_core(actor, pb::events::ServerError{effect.epoch});
}

asio::awaitable<HandlerOutcome> handle_fetch_keyframe_map(HostActor& actor, const HostServices& services) {
  // With no session or no keyframes URL, nothing is fetched and no effects come back.
  if (!actor.request || !actor.request->keyframes_url) co_return std::vector<pb::Effect>{};
  auto fetch = [trust = services.trust, url = *actor.request->keyframes_url]() mutable {
    return get_keyframes(*trust, std::move(url));
  };
  auto fetched = co_await run_on_pool(actor, std::move(fetch));
  if (!fetched) co_return std::unexpected(NativePlayerError::host(fmt::format("keyframes join: {}", fetched.error())));
  // A failed fetch is logged and leaves the core's keyframe map as it was.
  if (!*fetched) {
    host_log()->warn("[playback-host] keyframe fetch failed: {}", fetched->error().display());
    co_return std::vector<pb::Effect>{};
  }
  // For streamed sessions, the i-frame lookup follows the keyframe fetch, before the map reaches
  // the core.
  if (actor.request && actor.request->delivery == pb::DeliveryKind::streamed)
    co_await resolve_iframe_playlist(actor, services);
  co_return step_core(actor, pb::events::KeyframeMapUpdated{std::move(**fetched)});
}

}  // namespace zelk::native_player::detail
