// The playback host actor's messages, and the engine it drives.

#include "zelk/native_player/host_actor.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "host_actor_internal.hpp"
#include "log.hpp"
#include "zelk/native_player/events.hpp"
#include "zelk/native_player/journal.hpp"
#include "zelk/native_player_edge/engine_session.hpp"

namespace zelk::native_player {

namespace pb = playback;
namespace asio = boost::asio;
namespace msg = host_message;

// ----- the engine -----

namespace {

// Maps the core's preview route to the edge's. `none`, and any value outside the listed cases,
// becomes `None`.
native_player_edge::PreviewSeekRoute edge_route(pb::PreviewRoute route) {
  switch (route) {
    case pb::PreviewRoute::iframe:
      return native_player_edge::PreviewSeekRoute::Iframe;
    case pb::PreviewRoute::main_tolerant:
      return native_player_edge::PreviewSeekRoute::MainTolerant;
    case pb::PreviewRoute::main_exact:
      return native_player_edge::PreviewSeekRoute::MainExact;
    case pb::PreviewRoute::none:
      break;
  }
  return native_player_edge::PreviewSeekRoute::None;
}

// Adapts `HostEngine` onto the shared `EngineSessions`. Each override forwards a single call and
// returns its reply unchanged.
class SessionsEngine final : public HostEngine {
 public:
  explicit SessionsEngine(std::shared_ptr<native_player_edge::EngineSessions> sessions)
      : sessions_(std::move(sessions)) {}

  HostReply load(const std::string& url, std::uint64_t start_ms) override {
    // Uses the blocking load. The host reaches it through `run_engine_call`, which runs it on the
    // blocking pool.
    return sessions_->load_blocking(url, start_ms);
  }
  HostReply destroy_player(bool restore_shell) override { return sessions_->destroy_player(restore_shell); }
  HostReply play() override { return sessions_->engine_play(); }
  HostReply pause() override { return sessions_->engine_pause(); }
  HostReply set_playback_rate(float rate) override { return sessions_->engine_set_playback_rate(rate); }
  HostReply set_audio_track(std::int32_t index) override { return sessions_->engine_set_audio_track(index); }
  HostReply commit_seek(std::uint64_t target_ms, std::uint64_t seek_id, std::uint64_t epoch,
                        std::string_view tolerance) override {
    return sessions_->engine_commit_seek(target_ms, seek_id, epoch, tolerance);
  }
  HostReply hold_preview_frame() override { return sessions_->hold_preview_frame(); }
  HostReply release_preview_frame() override { return sessions_->release_preview_frame(); }
  HostReply cancel_previews() override { return sessions_->cancel_preview(); }
  HostReply preview_seek(const std::optional<std::string>& iframe_url, std::uint64_t preview_id, std::uint64_t epoch,
                         std::uint64_t target_ms, pb::PreviewRoute route) override {
    // The argument order differs between the two interfaces: the preview id comes first and the
    // iframe URL last, and the route is converted by `edge_route`.
    return sessions_->route_preview_seek(preview_id, epoch, target_ms, edge_route(route), iframe_url);
  }
  void set_audio_only(bool audio_only) override { sessions_->set_audio_only(audio_only); }

 private:
  std::shared_ptr<native_player_edge::EngineSessions> sessions_;
};

}  // namespace

std::shared_ptr<HostEngine> host_engine_over(std::shared_ptr<native_player_edge::EngineSessions> sessions) {
  return std::make_shared<SessionsEngine>(std::move(sessions));
}

// Always unavailable. `load_item` depends on this failure to fall back to asking the interface for
// a new session.
HostReply engine_switch_item(std::string /*media_id*/) { return std::unexpected(NativePlayerError::unavailable()); }
// Accepted and ignored: a success with no effect.
HostReply engine_set_repeat_one(bool /*repeat_one*/) { return {}; }
HostReply engine_enqueue_next(std::string /*first*/, std::string /*second*/) {
  return std::unexpected(NativePlayerError::unavailable());
}

namespace detail {

// The executor is empty when the app holds no `BlockingPool` state.
asio::any_io_executor blocking_pool(const shell::AppHandle& app) {
  auto pool = app.try_state<core::BlockingPool>();
  return pool ? pool->executor : asio::any_io_executor{};
}

}  // namespace detail

// ----- the messages -----

namespace {

// Builds "native-" followed by the nanoseconds since the clock's epoch, with a negative count
// clamped to 0. For example, a count of 42 gives "native-42".
std::string new_session_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return "native-" + std::to_string(ns < 0 ? 0 : ns);
}

// Copies the request's load fields into a core `Load` event, wrapping the start position as
// `UiMs`.
pb::Event load_event(const PlaybackSessionStartRequest& request) {
  pb::events::Load load;
  load.timeline = request.timeline;
  load.delivery = request.delivery;
  load.mode = request.mode;
  load.autoplay = request.autoplay;
  load.start = pb::UiMs{request.start_ms};
  load.epoch_seed = request.epoch_seed;
  load.slow_source = request.slow_source;
  return load;
}

// Timers, request, core and journal of a new session, whose load has not run yet.
void reset_for_session(HostActor& actor, const HostServices& services, const PlaybackSessionStartRequest& request) {
  // Timers are cancelled first, so a timer from the previous session cannot fire into the fresh
  // core built below.
  cancel_all_host_timers(actor);
  actor.journal.clear();
  actor.journal.forget_ui_phase();
  actor.journal.push(journal_kind::session,
                     session_start_detail(request.playback_url, request.delivery, request.mode, request.epoch_seed,
                                          request.start_ms, request.audio_only));
  actor.request = request;
  services.engine->set_audio_only(request.audio_only);
  actor.session_id = new_session_id();
  actor.journal.reset_time_base();
  actor.iframe_probe_at.reset();
  // A new core with the host tuning replaces the old one, so no state carries over from the
  // previous session.
  actor.core = pb::playback_core_new(host_playback_tuning());
  host_log()->info("[playback-host] session start: delivery={} slow_source={} (slow widens the confirm ladder to {}s)",
                   debug_name(request.delivery), request.slow_source, 300);
}

asio::awaitable<HostReply> start_session(HostActor& actor, const HostServices& services,
                                         PlaybackSessionStartRequest request) {
  // Order of a start: reset host state, step the core with `Load`, apply its effects, and only
  // then load the engine on the pool. If the effects fail, the engine is never loaded and
  // `engine_attached` is not set.
  reset_for_session(actor, services, request);
  auto effects = detail::step_core(actor, load_event(request));
  auto applied = co_await apply_host_effects(actor, services, std::move(effects));
  if (!applied) co_return applied;
  auto op = [engine = services.engine, url = request.playback_url, start = request.start_ms] {
    return engine->load(url, start);
  };
  auto loaded = co_await detail::run_engine_call(actor, std::move(op));
  if (!loaded) co_return loaded;
  // Set only after a successful load. `stop_session` reads it to decide whether a player needs
  // destroying.
  actor.engine_attached = true;
  // If the URL yields no media id, `media_id` keeps its earlier value.
  if (auto id = media_id_from_stream_url(request.playback_url)) actor.media_id = std::move(*id);
  co_return HostReply{};
}

asio::awaitable<HostReply> stop_session(HostActor& actor, const HostServices& services) {
  // Host state is reset on every stop, even when no engine was attached.
  cancel_all_host_timers(actor);
  actor.request.reset();
  services.engine->set_audio_only(false);
  actor.iframe_probe_at.reset();
  actor.core = pb::playback_core_new(host_playback_tuning());
  // With no engine attached, the stop succeeds without any engine call.
  if (!actor.engine_attached) co_return HostReply{};
  actor.engine_attached = false;
  actor.media_id.reset();
  actor.pending_enqueue.reset();
  // The player is destroyed with the web view shell restored.
  auto op = [engine = services.engine] { return engine->destroy_player(true); };
  co_return co_await detail::run_engine_call(actor, std::move(op));
}

asio::awaitable<void> ingest_native(HostActor& actor, const HostServices& services, const msg::IngestNative& in) {
  // A playlist advance updates the current media id before the event reaches the core.
  if (in.name == playlist_advanced_event_name) {
    if (auto id = playlist_advanced_media_id(in.payload)) actor.media_id = std::move(*id);
  }
  // Every native event is journaled, including those that produce no core event.
  auto note = native_ingest_note(in.name, in.payload);
  actor.journal.push(note.kind, std::move(note.detail));
  auto event = event_from_native(in.name, in.payload);
  // Only the engine event and playlist advance become core events; any other name is journaled and
  // dropped.
  if (!event) co_return;
  auto dispatched = co_await host_dispatch_event(actor, services, std::move(*event));
  // No reply is owed for native input, so a dispatch failure is only logged.
  if (!dispatched) host_log()->warn("[playback-host] native ingest dispatch failed: {}", dispatched.error().display());
}

asio::awaitable<void> timer_elapsed(HostActor& actor, const HostServices& services, const msg::TimerElapsed& fired) {
  // A timer whose id and token are no longer current is dropped, so cancelled or replaced timers
  // never reach the core.
  if (!timer_token_current(actor, fired.id, fired.token)) co_return;
  auto dispatched = co_await host_dispatch_event(actor, services, pb::events::TimerFired{fired.id});
  if (!dispatched) host_log()->warn("[playback-host] timer dispatch failed: {}", dispatched.error().display());
}

asio::awaitable<void> load_item(HostActor& actor, const msg::LoadItem& item) {
  // Nothing happens when the item is already current or no engine is attached.
  if (actor.media_id && *actor.media_id == item.media_id) co_return;
  if (!actor.engine_attached) co_return;
  auto op = [id = item.media_id] { return engine_switch_item(id); };
  // With `engine_switch_item` always unavailable, control continues to the needs-session event
  // with the item's media id.
  auto switched = co_await detail::run_engine_call(actor, std::move(op));
  if (switched) {
    actor.media_id = item.media_id;
    co_return;
  }
  // No switch in place here: the interface starts a new session for the item.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["mediaId"] = item.media_id;
  (void)actor.app.emit("plugin:native-player:needs-session", payload);
}

asio::awaitable<void> set_repeat_one(HostActor& actor, bool repeat_one) {
  auto op = [repeat_one] { return engine_set_repeat_one(repeat_one); };
  // Failure is only logged; the message has no reply.
  auto set = co_await detail::run_engine_call(actor, std::move(op));
  if (!set) host_log()->warn("[playback-host] set_repeat_one failed: {}", set.error().display());
}

// The dump includes the session's request only while a session is active.
std::string trace_dump(const HostActor& actor) {
  std::optional<nlohmann::ordered_json> session;
  if (actor.request) session = trace_session_json(*actor.request);
  return build_trace_dump(actor.core, actor.journal, std::move(session));
}

// Picks the handler by the message's alternative. Start, stop, dispatch, UI state, trace dump and
// enqueue send their reply once the work finishes. Ingest, timer, load item and repeat-one send
// none, and a session end only emits an event.
asio::awaitable<void> handle(HostActor& actor, const HostServices& services, HostMessage message) {
  if (auto* start = std::get_if<msg::StartSession>(&message)) {
    auto reply = co_await start_session(actor, services, std::move(start->request));
    start->reply.send(std::move(reply));
  } else if (auto* stop = std::get_if<msg::StopSession>(&message)) {
    auto reply = co_await stop_session(actor, services);
    stop->reply.send(std::move(reply));
  } else if (auto* dispatch = std::get_if<msg::Dispatch>(&message)) {
    auto reply = co_await host_dispatch_event(actor, services, std::move(dispatch->event));
    dispatch->reply.send(std::move(reply));
  } else if (auto* ingest = std::get_if<msg::IngestNative>(&message)) {
    co_await ingest_native(actor, services, *ingest);
  } else if (auto* ui = std::get_if<msg::UiState>(&message)) {
    // Answered from the core at once, with no engine call.
    ui->reply.send(pb::playback_core_ui_state(actor.core));
  } else if (auto* dump = std::get_if<msg::TraceDump>(&message)) {
    dump->reply.send(trace_dump(actor));
  } else if (auto* fired = std::get_if<msg::TimerElapsed>(&message)) {
    co_await timer_elapsed(actor, services, *fired);
  } else if (std::holds_alternative<msg::SessionEnded>(message)) {
    (void)actor.app.emit("plugin:native-player:session-ended", session_ended_payload(pb::SessionEndReason::engine_ended));
  } else if (auto* enqueue = std::get_if<msg::EngineEnqueue>(&message)) {
    // The two queued ids are passed together to `host_enqueue_pending`.
    auto reply = co_await host_enqueue_pending(actor, services, {std::move(enqueue->first), std::move(enqueue->second)});
    enqueue->reply.send(std::move(reply));
  } else if (auto* item = std::get_if<msg::LoadItem>(&message)) {
    co_await load_item(actor, *item);
  } else if (auto* repeat = std::get_if<msg::SetRepeatOne>(&message)) {
    co_await set_repeat_one(actor, repeat->repeat_one);
  }
}

// The services live as long as the frame.
asio::awaitable<void> handle_owned(std::shared_ptr<const HostServices> services, HostActor& actor,
                                   HostMessage message) {
  // `handle` takes the services by reference. The shared pointer held as this frame's parameter is
  // what keeps them valid across its suspensions.
  co_await handle(actor, *services, std::move(message));
}

}  // namespace

// Fills in an empty trust slot when none was given. The services then become one shared, const
// object that every message's frame holds.
HostActorBody playback_host_actor(HostServices services) {
  if (!services.trust) services.trust = std::make_shared<native_player_edge::ServerTrustSlot>();
  auto shared = std::make_shared<const HostServices>(std::move(services));
  return [shared](HostActor& actor, HostMessage message) { return handle_owned(shared, actor, std::move(message)); };
}

}  // namespace zelk::native_player
