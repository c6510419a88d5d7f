/*
 * Gives the rest of the plugin a handle that talks to one host actor through a message channel,
 * and it also starts that actor. PlaybackHostState wraps the sender and turns each call into a
 * HostMessage. The blocking calls also carry a one-shot reply channel and wait on it.
 * spawn_playback_host builds the actor on a strand of the app runtime, with a loop that awaits
 * each message's handler before it reads the next, so handlers never overlap. Host timers are
 * coroutines on the same strand that send TimerElapsed back to the actor. A token for each id,
 * bumped on every arm or cancel, lets a superseded timer be told apart from the current one.
 */
#include "zelk/native_player/host_handle.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.hpp"
#include "zelk/core/blocking.hpp"
#include "zelk/core/json/parser.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::native_player {

namespace pb = playback;
namespace asio = boost::asio;

namespace {

NativePlayerError host_error(std::string text) { return NativePlayerError::host(std::move(text)); }

// Request and reply for the blocking operations: send, then wait for the one-shot.
template <class MakeMessage>
HostReply ask_blocking(const PlaybackHostState& host, MakeMessage make, const char* dropped) {
  // The reply sender travels inside the message and the receiver stays here. A failed send returns
  // its error without waiting.
  auto [reply, answer] = core::make_oneshot<HostReply>();
  if (auto sent = host.send_host_message(make(std::move(reply))); !sent) return sent;
  // This blocks the calling thread until the actor answers. Called on the actor's own strand, it
  // would wait on the same loop that has to answer.
  auto got = answer.receive_blocking();
  // An empty receive means the reply sender was dropped without an answer; it is reported with the
  // caller's text.
  if (!got) return std::unexpected(host_error(dropped));
  return std::move(*got);
}

}  // namespace

pb::PlaybackTuning host_playback_tuning() {
  // The tuning values are fixed and positional, in the field order of PlaybackTuning. The core
  // built in HostActor's constructor takes them.
  return pb::PlaybackTuning{48, 200, 800, 2500, 6000, 12000, 15000, 2000, 250, 2};
}

// ----- the handle -----

HostReply PlaybackHostState::send_host_message(HostMessage message) const {
  // A refused send means the inbox is gone, and it is reported as a stopped actor.
  if (!sender.send(std::move(message))) return std::unexpected(host_error("host actor stopped"));
  return {};
}

HostReply PlaybackHostState::start_session(PlaybackSessionStartRequest request) const {
  // request is captured by reference. It is moved only when ask_blocking calls make, which happens
  // before ask_blocking returns.
  return ask_blocking(
      *this,
      [&](core::OneShotSender<HostReply> reply) {
        return HostMessage{host_message::StartSession{std::move(request), std::move(reply)}};
      },
      "host start_session dropped");
}

HostReply PlaybackHostState::stop_session() const {
  return ask_blocking(
      *this,
      [](core::OneShotSender<HostReply> reply) { return HostMessage{host_message::StopSession{std::move(reply)}}; },
      "host stop_session dropped");
}

HostReply PlaybackHostState::dispatch(pb::Event event) const {
  return ask_blocking(
      *this,
      [&](core::OneShotSender<HostReply> reply) {
        return HostMessage{host_message::Dispatch{std::move(event), std::move(reply)}};
      },
      "host dispatch dropped");
}

std::string PlaybackHostState::trace_dump() const {
  auto [reply, answer] = core::make_oneshot<std::string>();
  // Both a failed send and a dropped reply give an empty string, so no error reaches the caller.
  if (!send_host_message(host_message::TraceDump{std::move(reply)})) return "";
  auto got = answer.receive_blocking();
  return got ? std::move(*got) : std::string();
}

// Fire and forget: the name and payload are copied into owned strings, and a stopped actor drops
// them silently.
void PlaybackHostState::ingest_native_event(std::string_view name, std::string_view payload) const {
  (void)send_host_message(host_message::IngestNative{std::string(name), std::string(payload)});
}

// Awaits the reply instead of blocking, so it fits inside a coroutine. A dropped reply becomes a
// host error.
asio::awaitable<HostReply> PlaybackHostState::engine_enqueue(std::string first, std::string second) const {
  auto [reply, answer] = core::make_oneshot<HostReply>();
  HostReply sent =
      send_host_message(host_message::EngineEnqueue{std::move(first), std::move(second), std::move(reply)});
  if (!sent) co_return sent;
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(host_error("enqueue reply dropped"));
  co_return std::move(*got);
}

// Wants an object whose entry.item.mediaId is a string. Unparsable JSON, a missing level or a
// non-string id drops the payload without a log.
void on_queue_load_item(const PlaybackHostState& host, std::string_view payload) {
  auto parsed = core::json::parse(payload);
  if (!parsed) return;
  const core::json::Value* entry = parsed->is_object() ? parsed->find("entry") : nullptr;
  const core::json::Value* item = entry && entry->is_object() ? entry->find("item") : nullptr;
  const core::json::Value* media_id = item && item->is_object() ? item->find("mediaId") : nullptr;
  if (!media_id || !media_id->is_string()) return;
  (void)host.send_host_message(host_message::LoadItem{media_id->text});
}

// Takes the path segment right after the marker. Example: "/api/stream/abc/master.m3u8" gives
// "abc", while "/api/stream/" or "/api/stream//x" gives none.
std::optional<std::string> media_id_from_stream_url(std::string_view url) {
  constexpr std::string_view marker = "/api/stream/";
  const auto at = url.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(at + marker.size());
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Reads the top-level mediaId. A missing, non-string or unparsable value gives none.
std::optional<std::string> playlist_advanced_media_id(std::string_view payload) {
  auto parsed = core::json::parse(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const core::json::Value* media_id = parsed->find("mediaId");
  if (!media_id || !media_id->is_string()) return std::nullopt;
  return media_id->text;
}

// ----- timers -----

// One armed host timer. Aborting it on the actor's strand is final: a task that has not
// reached its wait yet sees the flag, one that is waiting is woken and sends nothing.
class HostTimerTask {
 public:
  // The timer runs on the executor passed in; arm_host_timer passes the actor's strand.
  explicit HostTimerTask(const asio::any_io_executor& executor) : timer_(executor) {}
  void abort() {
    // The flag covers a wait that has already finished but not yet resumed, because cancel cannot
    // reach it then.
    aborted_ = true;
    timer_.cancel();
  }

  static asio::awaitable<void> run(std::shared_ptr<HostTimerTask> task, core::Sender<HostMessage> actor,
                                   pb::PlaybackTimerId id, std::uint64_t token, std::uint64_t delay_ms) {
    // The task keeps itself alive through its shared_ptr argument, so removing it from timer_tasks
    // does not destroy the timer under a running wait.
    if (task->aborted_) co_return;
    task->timer_.expires_after(std::chrono::milliseconds(delay_ms));
    boost::system::error_code error;
    co_await task->timer_.async_wait(asio::redirect_error(asio::use_awaitable, error));
    // Cancellation arrives as an error code, not an exception. Either an error or the flag ends
    // the task without sending.
    if (error || task->aborted_) co_return;
    // The actor may have ended meanwhile; then nothing listens.
    (void)actor.send(host_message::TimerElapsed{id, token});
  }

 private:
  asio::steady_timer timer_;
  bool aborted_ = false;  // the actor's strand only
};

// Aborts and forgets the running task for the id, then returns the next token, which starts at 1
// for an id not seen before. Example: the first arm moves the token from 0 to 1, and a cancel
// moves it to 2, so a TimerElapsed carrying 1 no longer matches.
std::uint64_t bump_timer_token(HostActor& actor, pb::PlaybackTimerId id) {
  if (auto running = actor.timer_tasks.find(id); running != actor.timer_tasks.end()) {
    running->second->abort();
    actor.timer_tasks.erase(running);
  }
  auto [slot, fresh] = actor.timer_tokens.try_emplace(id, 0);
  return ++slot->second;
}

void arm_host_timer(HostActor& actor, pb::PlaybackTimerId id, std::uint64_t delay_ms) {
  const std::uint64_t token = bump_timer_token(actor, id);
  auto task = std::make_shared<HostTimerTask>(actor.executor);
  // Replaces the id's entry; the old task was already aborted by the bump.
  actor.timer_tasks[id] = task;
  auto body = HostTimerTask::run(task, actor.self_sender, id, token, delay_ms);
  // Detached: the task's only output is the TimerElapsed message, whose token can be checked with
  // timer_token_current.
  asio::co_spawn(actor.executor, std::move(body), asio::detached);
}

void cancel_all_host_timers(HostActor& actor) {
  // Bumping each known id aborts every running task and makes every token stale. The ids keep
  // their entries, so their tokens keep counting upward.
  for (auto& [id, token] : actor.timer_tokens) (void)bump_timer_token(actor, id);
}

// True only for the latest token of the id. An id that was never armed has no token and matches
// nothing.
bool timer_token_current(const HostActor& actor, pb::PlaybackTimerId id, std::uint64_t token) {
  const auto found = actor.timer_tokens.find(id);
  return found != actor.timer_tokens.end() && found->second == token;
}

// ----- the actor -----

HostActor::HostActor(shell::AppHandle app_handle, core::Sender<HostMessage> self,
                     asio::strand<asio::any_io_executor> strand, HostJournal::Clock clock_source)
    : clock(std::move(clock_source)),
      core(pb::playback_core_new(host_playback_tuning())),
      journal(clock),
      app(std::move(app_handle)),
      self_sender(std::move(self)),
      executor(std::move(strand)) {}

HostActor::~HostActor() {
  // Timers still waiting would keep the runtime busy for nothing once the actor is gone.
  for (auto& [id, task] : timer_tasks) task->abort();
}

namespace {

// The loop owns the actor and destroys it when it returns. Each handler is awaited to completion
// before the next receive, so messages are handled one at a time, in the order received. An empty
// receive ends the loop.
asio::awaitable<void> playback_host_actor_loop(std::unique_ptr<HostActor> actor, core::Receiver<HostMessage> inbox,
                                               HostActorBody body) {
  for (;;) {
    std::optional<HostMessage> message = co_await inbox.receive();
    if (!message) co_return;
    auto step = body(*actor, std::move(*message));
    co_await std::move(step);
  }
}

}  // namespace

// The actor gets a copy of the sender as self_sender for timers and follow-up messages, and the
// returned handle keeps another copy.
PlaybackHostState spawn_playback_host(const shell::AppHandle& app, HostActorBody body, HostJournal::Clock clock) {
  auto [sender, inbox] = core::make_channel<HostMessage>();
  auto strand = asio::make_strand(app.runtime());
  auto actor = std::make_unique<HostActor>(app, sender, strand, std::move(clock));
  auto loop = playback_host_actor_loop(std::move(actor), std::move(inbox), std::move(body));
  // An exception escaping a handler ends the loop, which destroys the actor; the exception is only
  // logged.
  asio::co_spawn(strand, std::move(loop), [](std::exception_ptr error) {
    if (error) host_log()->error("[playback-host] host actor stopped: {}", core::exception_text(error));
  });
  return PlaybackHostState{std::move(sender)};
}

}  // namespace zelk::native_player
