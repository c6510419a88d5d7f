#pragma once
// The playback host handle: how the rest of the program reaches the host actor.
//
// All state of a native playback session (the core, the held request, timers,
// the journal, the current media id) lives in `HostActor`, owned by one
// coroutine on a strand of its own that handles one `HostMessage` at a time in
// arrival order. Everything else holds a `PlaybackHostState`: a copyable handle
// around the sending end of the actor's unbounded channel. A send never blocks;
// it fails only once the actor has ended ("host actor stopped").
//
// Replies travel on one-shot channels. A reply that closes without a value
// ("lost": the actor ended, or dropped the message unanswered) becomes the
// operation's "dropped" error. Errors the actor puts into a reply pass through
// unchanged.
//
// Threading: the blocking operations (`start_session`, `stop_session`,
// `dispatch`, `trace_dump`) block their caller until the actor answers, so they
// must never run on a thread of the asynchronous runtime (the commands run them
// on the blocking pool). `engine_enqueue` suspends its coroutine instead.
// Everything on `PlaybackHostState` may be called from any thread. The timer
// functions and every `HostActor` member belong to the actor's strand.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "zelk/core/channel.hpp"
#include "zelk/core/oneshot.hpp"
#include "zelk/native_player/journal.hpp"
#include "zelk/native_player/requests.hpp"
#include "zelk/native_player_edge/error.hpp"
#include "zelk/playback/core.hpp"
#include "zelk/playback/records.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::native_player {

using native_player_edge::NativePlayerError;
using HostReply = std::expected<void, NativePlayerError>;

// The host's fixed tuning of the core, also used each time the actor re-creates it.
[[nodiscard]] playback::PlaybackTuning host_playback_tuning();

// ----- messages -----

namespace host_message {
struct StartSession {
  PlaybackSessionStartRequest request;
  core::OneShotSender<HostReply> reply;
};
struct StopSession {
  core::OneShotSender<HostReply> reply;
};
struct Dispatch {
  playback::Event event;
  core::OneShotSender<HostReply> reply;
};
struct IngestNative {
  std::string name;     // the native event's name
  std::string payload;  // its JSON as emitted
};
// No operation sends it; the actor answers with the core's current state.
struct UiState {
  core::OneShotSender<playback::UiState> reply;
};
struct TraceDump {
  core::OneShotSender<std::string> reply;
};
struct TimerElapsed {
  playback::PlaybackTimerId id = playback::PlaybackTimerId::progress;
  std::uint64_t token = 0;
};
struct SessionEnded {
  playback::SessionEndReason reason = playback::SessionEndReason::engine_ended;
};
// The playback queue's two texts, carried unchanged to the engine-level enqueue.
struct EngineEnqueue {
  std::string first;
  std::string second;
  core::OneShotSender<HostReply> reply;
};
struct LoadItem {
  std::string media_id;
};
struct SetRepeatOne {
  bool repeat_one = false;
};
}  // namespace host_message

using HostMessage =
    std::variant<host_message::StartSession, host_message::StopSession, host_message::Dispatch,
                 host_message::IngestNative, host_message::UiState, host_message::TraceDump,
                 host_message::TimerElapsed, host_message::SessionEnded, host_message::EngineEnqueue,
                 host_message::LoadItem, host_message::SetRepeatOne>;

// ----- the handle -----

struct PlaybackHostState {
  core::Sender<HostMessage> sender;

  // Blocking request and reply; lost replies give "host start_session dropped",
  // "host stop_session dropped", "host dispatch dropped".
  [[nodiscard]] HostReply start_session(PlaybackSessionStartRequest request) const;
  [[nodiscard]] HostReply stop_session() const;
  [[nodiscard]] HostReply dispatch(playback::Event event) const;
  // Blocking; "" when the send fails or the reply is lost (never an error).
  [[nodiscard]] std::string trace_dump() const;
  // Fire and forget; a failed send is dropped silently.
  void ingest_native_event(std::string_view name, std::string_view payload) const;
  // Suspends the awaiting coroutine (never blocks its thread); a lost reply gives
  // "enqueue reply dropped".
  [[nodiscard]] boost::asio::awaitable<HostReply> engine_enqueue(std::string first, std::string second) const;
  // One send; "host actor stopped" once the actor has ended (the message, with any reply
  // sender in it, is dropped). Nothing is queued for later or retried.
  [[nodiscard]] HostReply send_host_message(HostMessage message) const;
  // Ends the actor once the messages already queued are handled (at exit); every later send
  // fails with "host actor stopped". The actor's own sender would otherwise keep it waiting
  // for ever.
  void shut_down() const { sender.close(); }
};

// Listener of "plugin:playback-queue:load-item": sends LoadItem with `entry.item.mediaId`
// when the payload has it as a string; anything else sends nothing. Any thread.
void on_queue_load_item(const PlaybackHostState& host, std::string_view payload);

// The text after the first "/api/stream/" up to the next "/" (a query stays part of it);
// none when absent or empty.
[[nodiscard]] std::optional<std::string> media_id_from_stream_url(std::string_view url);
// The payload's top-level string "mediaId"; none otherwise (unparsable text included).
[[nodiscard]] std::optional<std::string> playlist_advanced_media_id(std::string_view payload);

// ----- the actor's state -----

class HostTimerTask;

// Owned by the actor's coroutine; touched only on its strand.
// The preview routing last logged: delivery, route, and whether an i-frame URL was found.
struct PreviewRouteNote {
  playback::DeliveryKind delivery = playback::DeliveryKind::streamed;
  playback::PreviewRoute route = playback::PreviewRoute::iframe;
  bool iframe_url_found = false;
  friend bool operator==(const PreviewRouteNote&, const PreviewRouteNote&) = default;
};

struct HostActor {
  HostActor(shell::AppHandle app, core::Sender<HostMessage> self_sender,
            boost::asio::strand<boost::asio::any_io_executor> executor,
            HostJournal::Clock clock = &std::chrono::steady_clock::now);
  ~HostActor();
  HostActor(const HostActor&) = delete;
  HostActor& operator=(const HostActor&) = delete;

  HostJournal::Clock clock;  // the monotonic clock (tests give a virtual one)
  playback::PlaybackCore core;
  HostJournal journal;  // its time base is the session's clock base
  std::string session_id;  // "native-{unix ns}" from a session start; empty before
  std::optional<PlaybackSessionStartRequest> request;
  std::optional<std::string> media_id;
  // The queue's enqueue that arrived while no engine was attached.
  std::optional<std::pair<std::string, std::string>> pending_enqueue;
  bool engine_attached = false;
  // The last i-frame playlist lookup, which is tried at most every 750 ms.
  std::optional<std::chrono::steady_clock::time_point> iframe_probe_at;
  std::optional<PreviewRouteNote> last_preview_route;

  // Host timers: the last token issued per id (first token 1) and the running task per id.
  std::map<playback::PlaybackTimerId, std::uint64_t> timer_tokens;
  std::map<playback::PlaybackTimerId, std::shared_ptr<HostTimerTask>> timer_tasks;

  shell::AppHandle app;
  core::Sender<HostMessage> self_sender;  // keeps the channel open while the actor runs
  boost::asio::strand<boost::asio::any_io_executor> executor;  // the actor's strand
};

// The actor's handling of one message, on its strand; the next message waits until it
// finishes. An exception escaping it ends the actor (logged): later sends fail and queued
// messages are dropped, so their callers get their "dropped" errors.
using HostActorBody = std::function<boost::asio::awaitable<void>(HostActor&, HostMessage)>;

// Builds the actor's initial state (fresh core with the host tuning, empty journal whose time
// base is now, no session) and starts it detached on a new strand of the app's runtime.
// Once, at plugin set-up. Any thread.
[[nodiscard]] PlaybackHostState spawn_playback_host(const shell::AppHandle& app, HostActorBody body,
                                                    HostJournal::Clock clock = &std::chrono::steady_clock::now);

// ----- host timers (the actor's strand) -----

// Aborts the id's running task, if any; the new token is the old one plus 1 (1 for a new id).
std::uint64_t bump_timer_token(HostActor& actor, playback::PlaybackTimerId id);
// Arms the id's timer: after `delay_ms` TimerElapsed {id, new token} reaches the actor.
void arm_host_timer(HostActor& actor, playback::PlaybackTimerId id, std::uint64_t delay_ms);
// Bumps every known id: no timer runs afterwards and every elapsed message in flight is stale.
void cancel_all_host_timers(HostActor& actor);
// Whether a TimerElapsed carries the id's current token (a stale one is ignored).
[[nodiscard]] bool timer_token_current(const HostActor& actor, playback::PlaybackTimerId id, std::uint64_t token);

}  // namespace zelk::native_player
