/*
 * Exercises the handle returned by spawn_playback_host against a stub actor that writes each
 * message it receives into a shared, mutex-guarded log and answers requests with one fixed reply
 * or not at all. The fixture runs an io_context on its own thread, kept alive by a work guard
 * until TearDown, so that blocking handle calls made on the test thread are served by the actor.
 * Orders carried in LoadItem media ids make the stub arm or cancel timers or end itself. The tests
 * then compare replies, log lines and timer tokens with expected values. Media id parsing from
 * stream URLs and playlist payloads is checked on its own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "zelk/native_player/host_handle.hpp"
#include "zelk/shell/app.hpp"

namespace zelk::native_player {
namespace {

namespace pb = playback;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the stub actor saw, readable from the test thread.
struct StubLog {
  // Guards both vectors; `changed` is notified after every add so waiters can recheck their
  // condition.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;  // one line per message
  std::vector<std::string> elapsed;  // "{id}:{token}:{current|stale}"

  // Appends under the lock, then notifies after the lock is released so a woken waiter does not at
  // once block on the mutex.
  void add(std::vector<std::string>& to, std::string line) {
    {
      std::lock_guard lock(mutex);
      to.push_back(std::move(line));
    }
    changed.notify_all();
  }
  // Returns a copy taken under the lock, so the test thread can compare it while the actor thread
  // keeps appending.
  std::vector<std::string> snapshot(const std::vector<std::string>& of) {
    std::lock_guard lock(mutex);
    return of;
  }
  bool wait_elapsed(std::size_t count) {
    std::unique_lock lock(mutex);
    // Returns false if the 10 s timeout passes first, so a timer that never fires fails an ASSERT
    // instead of hanging the test.
    return changed.wait_for(lock, 10s, [&] { return elapsed.size() >= count; });
  }
};

// Joins each id=token pair with commas, in the container's iteration order; with no tokens the
// result is empty, which is why an idle actor dumps "tokens ".
std::string tokens_of(const HostActor& actor) {
  std::string out;
  for (const auto& [id, token] : actor.timer_tokens) {
    if (!out.empty()) out += ",";
    out += std::string(pb::json_name(id)) + "=" + std::to_string(token);
  }
  return out;
}

// A stand-in for the real actor: answers every request with `reply` (or drops it unanswered
// with `answer` false), and takes its orders from LoadItem ids.
struct Stub {
  // Shared so the fixture keeps reading the log after the Stub is moved into the host.
  std::shared_ptr<StubLog> log = std::make_shared<StubLog>();
  bool answer = true;
  HostReply reply;
  std::shared_ptr<core::OneShotReceiver<int>> gate;  // "stop" waits for it, then ends the actor

  // Called once per message; only the message kinds that carry a reply are answered, and
  // TraceDump's answer is the token list rather than `reply`.
  asio::awaitable<void> operator()(HostActor& actor, HostMessage message) {
    if (auto* start = std::get_if<host_message::StartSession>(&message)) {
      log->add(log->seen, "start " + start->request.playback_url);
      if (answer) start->reply.send(reply);
    } else if (auto* stop = std::get_if<host_message::StopSession>(&message)) {
      log->add(log->seen, "stop");
      if (answer) stop->reply.send(reply);
    } else if (auto* dispatch = std::get_if<host_message::Dispatch>(&message)) {
      log->add(log->seen, "dispatch " + std::to_string(dispatch->event.index()));
      if (answer) dispatch->reply.send(reply);
    } else if (auto* enqueue = std::get_if<host_message::EngineEnqueue>(&message)) {
      log->add(log->seen, "enqueue " + enqueue->first + " " + enqueue->second);
      if (answer) enqueue->reply.send(reply);
    } else if (auto* dump = std::get_if<host_message::TraceDump>(&message)) {
      // Not logged: tests use trace_dump as a barrier, and its answer shows the current timer
      // tokens.
      if (answer) dump->reply.send("tokens " + tokens_of(actor));
    } else if (auto* ingest = std::get_if<host_message::IngestNative>(&message)) {
      log->add(log->seen, "ingest " + ingest->name + " " + ingest->payload);
    } else if (auto* repeat = std::get_if<host_message::SetRepeatOne>(&message)) {
      log->add(log->seen, repeat->repeat_one ? "repeat-one" : "repeat-off");
    } else if (auto* fired = std::get_if<host_message::TimerElapsed>(&message)) {
      // Records whether the fired token still matches the actor's current token for that id, e.g.
      // "stepSettle:1:stale".
      log->add(log->elapsed, std::string(pb::json_name(fired->id)) + ":" + std::to_string(fired->token) + ":" +
                                 (timer_token_current(actor, fired->id, fired->token) ? "current" : "stale"));
    } else if (auto* item = std::get_if<host_message::LoadItem>(&message)) {
      const std::string& order = item->media_id;
      if (order == "arm-twice") {
        // Two arms of the same id in one message: the test expects token 2 and only one elapsed
        // message.
        arm_host_timer(actor, pb::PlaybackTimerId::confirm_ladder, 0);
        arm_host_timer(actor, pb::PlaybackTimerId::confirm_ladder, 0);
      } else if (order == "arm-progress") {
        arm_host_timer(actor, pb::PlaybackTimerId::progress, 1);
      } else if (order == "arm-long") {
        // 3,600,000 ms is one hour, so this timer cannot fire during the test and only
        // cancellation can end it.
        arm_host_timer(actor, pb::PlaybackTimerId::step_settle, 3'600'000);
      } else if (order == "cancel-all") {
        cancel_all_host_timers(actor);
      } else if (order == "stop") {
        // Holds the actor inside this message until the test opens the gate, so a message can be
        // queued behind it first.
        auto opened = co_await gate->receive();
        (void)opened;
        // Throwing out of the handler ends the actor; everything still queued is dropped.
        throw std::runtime_error("stub actor ends");
      } else {
        // Only unrecognised ids are logged, so order ids never appear in `seen`.
        log->add(log->seen, "load-item " + order);
      }
    }
    co_return;
  }
};

class HostHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The work guard keeps run() from returning while the actor is idle.
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The actor ends, its timers are aborted, and the runtime runs out of work.
    if (host_) host_->shut_down();
    // Once the guard is gone run() returns when no work remains, which lets join() finish.
    work_.reset();
    runner_.join();
  }

  // Copies the log pointer before the stub is moved away and keeps the handle in host_ so TearDown
  // can shut it down.
  PlaybackHostState spawn(Stub stub) {
    log_ = stub.log;
    host_ = spawn_playback_host(app_.handle(), std::move(stub));
    return *host_;
  }
  std::vector<std::string> seen() { return log_->snapshot(log_->seen); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  shell::App app_{io_.get_executor()};
  std::shared_ptr<StubLog> log_;
  std::optional<PlaybackHostState> host_;
  std::thread runner_;
};

// engine_enqueue returns a call to await rather than blocking; co_spawn with use_future runs it on
// the runtime and get() blocks the test thread until the reply arrives.
HostReply enqueue(asio::io_context& io, const PlaybackHostState& host, std::string a, std::string b) {
  auto call = host.engine_enqueue(std::move(a), std::move(b));
  return asio::co_spawn(io, std::move(call), asio::use_future).get();
}

// The actor handles messages in order, so once trace_dump answers, every earlier message has been
// logged.
TEST_F(HostHandleTest, RepliesPassThroughUnchanged) {
  Stub stub;
  stub.reply = std::unexpected(NativePlayerError::host("no session"));
  auto host = spawn(std::move(stub));

  PlaybackSessionStartRequest request;
  request.playback_url = "http://127.0.0.1/api/stream/abc";
  EXPECT_EQ(host.start_session(request), std::unexpected(NativePlayerError::host("no session")));
  // No session running: StopSession still goes out and its answer comes back.
  EXPECT_EQ(host.stop_session(), std::unexpected(NativePlayerError::host("no session")));
  // The stub logs the event's variant index; 3 is the index expected for PlayIntent.
  EXPECT_EQ(host.dispatch(pb::events::PlayIntent{}), std::unexpected(NativePlayerError::host("no session")));
  EXPECT_EQ(enqueue(io_, host, "next", "item"), std::unexpected(NativePlayerError::host("no session")));
  // Ingest and SetRepeatOne carry no reply, so only their log lines are checked.
  host.ingest_native_event("plugin:native-player:engine-event", R"({"kind":"x"})");
  ASSERT_TRUE(host.send_host_message(host_message::SetRepeatOne{true}));
  EXPECT_EQ(host.trace_dump(), "tokens ");  // answered after everything above

  EXPECT_EQ(seen(), (std::vector<std::string>{"start http://127.0.0.1/api/stream/abc", "stop", "dispatch 3",
                                              "enqueue next item",
                                              R"(ingest plugin:native-player:engine-event {"kind":"x"})",
                                              "repeat-one"}));
}

// With every reply dropped, each call maps the closed reply to a host error naming its operation,
// and display() prefixes "playback host: ".
TEST_F(HostHandleTest, LostRepliesNameTheirOperation) {
  Stub stub;
  stub.answer = false;
  auto host = spawn(std::move(stub));

  EXPECT_EQ(host.start_session({}), std::unexpected(NativePlayerError::host("host start_session dropped")));
  EXPECT_EQ(host.stop_session(), std::unexpected(NativePlayerError::host("host stop_session dropped")));
  EXPECT_EQ(host.dispatch(pb::events::PauseIntent{}), std::unexpected(NativePlayerError::host("host dispatch dropped")));
  // Enqueue reports its loss with its own wording, unlike the other calls.
  EXPECT_EQ(enqueue(io_, host, "a", "b"), std::unexpected(NativePlayerError::host("enqueue reply dropped")));
  // A lost trace dump comes back as an empty string, not an error.
  EXPECT_EQ(host.trace_dump(), "");
  EXPECT_EQ(host.stop_session().error().display(), "playback host: host stop_session dropped");
}

TEST_F(HostHandleTest, StoppedActorRefusesEverySend) {
  Stub stub;
  // Sender for the test, receiver handed to the stub through a shared pointer.
  auto [open_gate, gate] = core::make_oneshot<int>();
  stub.gate = std::make_shared<core::OneShotReceiver<int>>(std::move(gate));
  auto host = spawn(std::move(stub));

  // The actor now waits in the "stop" order; this call itself does not wait.
  on_queue_load_item(host, R"({"entry":{"item":{"mediaId":"stop"}}})");
  // Queued behind the message that ends the actor: dropped unanswered.
  auto [queued_reply, queued] = core::make_oneshot<HostReply>();
  ASSERT_TRUE(host.send_host_message(host_message::StopSession{std::move(queued_reply)}));
  // Opening the gate makes the stub throw, so the queued StopSession is never handled and its
  // reply channel reports closed.
  open_gate.send(1);
  EXPECT_EQ(queued.receive_blocking(10s), std::unexpected(core::OneShotError::closed));

  // After the actor ends, every send that expects a reply fails with the same error.
  const auto stopped = std::unexpected(NativePlayerError::host("host actor stopped"));
  EXPECT_EQ(host.start_session({}), stopped);
  EXPECT_EQ(host.stop_session(), stopped);
  EXPECT_EQ(host.dispatch(pb::events::PlayIntent{}), stopped);
  EXPECT_EQ(enqueue(io_, host, "a", "b"), stopped);
  EXPECT_EQ(host.send_host_message(host_message::LoadItem{"x"}), stopped);
  EXPECT_EQ(host.trace_dump(), "");
  EXPECT_EQ(host.stop_session().error().display(), "playback host: host actor stopped");
  host.ingest_native_event("plugin:native-player:engine-event", "{}");  // dropped without a word
  // Empty because the "stop" order is not logged and the queued StopSession never ran.
  EXPECT_TRUE(seen().empty());
}

// Worked tokens: arm-twice leaves confirmLadder at 2, arm-progress sets progress to 1, arm-long
// sets stepSettle to 1, and cancel-all raises each of the three by one.
TEST_F(HostHandleTest, TimerTokensAbortRearmedAndCancelledTimers) {
  auto host = spawn(Stub{});

  // Armed twice before it could fire: only the second task runs out.
  on_queue_load_item(host, R"({"entry":{"item":{"mediaId":"arm-twice"}}})");
  // Also waits until the LoadItem ahead of it has been handled.
  EXPECT_EQ(host.trace_dump(), "tokens confirmLadder=2");
  ASSERT_TRUE(log_->wait_elapsed(1));
  on_queue_load_item(host, R"({"entry":{"item":{"mediaId":"arm-progress"}}})");
  ASSERT_TRUE(log_->wait_elapsed(2));
  EXPECT_EQ(log_->snapshot(log_->elapsed), (std::vector<std::string>{"confirmLadder:2:current", "progress:1:current"}));

  // A long timer, then everything cancelled: every known id one higher, nothing fires, and a
  // stale elapsed message is told apart from a current one.
  on_queue_load_item(host, R"({"entry":{"item":{"mediaId":"arm-long"}}})");
  on_queue_load_item(host, R"({"entry":{"item":{"mediaId":"cancel-all"}}})");
  EXPECT_EQ(host.trace_dump(), "tokens confirmLadder=3,stepSettle=2,progress=2");
  // Sent by hand to mimic an elapsed message arriving after its timer was cancelled; token 1
  // predates the cancel, token 2 matches it.
  ASSERT_TRUE(host.send_host_message(host_message::TimerElapsed{pb::PlaybackTimerId::step_settle, 1}));
  ASSERT_TRUE(host.send_host_message(host_message::TimerElapsed{pb::PlaybackTimerId::step_settle, 2}));
  ASSERT_TRUE(log_->wait_elapsed(4));
  EXPECT_EQ(log_->snapshot(log_->elapsed),
            (std::vector<std::string>{"confirmLadder:2:current", "progress:1:current", "stepSettle:1:stale",
                                      "stepSettle:2:current"}));
}

// Only a string at entry.item.mediaId yields a LoadItem; wrong types, wrong nesting, arrays and
// unparsable text are ignored, and extra fields are accepted.
TEST_F(HostHandleTest, LoadItemPayloadShapes) {
  auto host = spawn(Stub{});
  for (const char* ignored : {
           R"({"entry":{"item":{"mediaId":42}}})",
           R"({"entry":{"item":{}}})",
           R"({"entry":{"mediaId":"x"}})",
           R"({"item":{"mediaId":"x"}})",
           R"({"entry":{"item":{"mediaId":null}}})",
           R"({"entry":[{"item":{"mediaId":"x"}}]})",
           R"([{"entry":{"item":{"mediaId":"x"}}}])",
           R"({"entry":{"item":{"mediaId":"x"}})",
           "",
       })
    on_queue_load_item(host, ignored);
  on_queue_load_item(host, R"({"entry":{"item":{"mediaId":"m-1","name":"x"},"index":2},"extra":true})");
  (void)host.trace_dump();  // everything sent before it has been handled
  EXPECT_EQ(seen(), (std::vector<std::string>{"load-item m-1"}));
}

// The id is the path segment after the first "/api/stream/", up to the next slash, with any query
// kept; an empty segment or a different path gives nullopt.
TEST(MediaIds, FromStreamUrlsAndPlaylistPayloads) {
  struct UrlCase {
    const char* url;
    std::optional<std::string> id;
  };
  for (const auto& [url, id] : {
           UrlCase{"http://h/api/stream/abc/file.mp4", "abc"},
           UrlCase{"http://h/api/stream/abc", "abc"},
           UrlCase{"http://h/api/stream/abc?t=1", "abc?t=1"},
           UrlCase{"http://h/x/api/stream/a/api/stream/b", "a"},
           UrlCase{"http://h/api/stream/", std::nullopt},
           UrlCase{"http://h/api/stream//x", std::nullopt},
           UrlCase{"http://h/api/hls/abc/direct", std::nullopt},
       })
    EXPECT_EQ(media_id_from_stream_url(url), id) << url;

  struct PayloadCase {
    const char* payload;
    std::optional<std::string> id;
  };
  // Only a string mediaId at the top level of an object is accepted.
  for (const auto& [payload, id] : {
           PayloadCase{R"({"mediaId":"x"})", "x"},
           PayloadCase{R"({"mediaId":42})", std::nullopt},
           PayloadCase{R"(["x"])", std::nullopt},
           PayloadCase{R"({"item":{"mediaId":"x"}})", std::nullopt},
           PayloadCase{"{", std::nullopt},
       })
    EXPECT_EQ(playlist_advanced_media_id(payload), id) << payload;
}

}  // namespace
}  // namespace zelk::native_player
