#include "zelk/playback_queue_plugin/queue_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "zelk/core/json/writer.hpp"
#include "zelk/playback_queue/events.hpp"
#include "zelk/playback_queue/records.hpp"
#include "zelk/playback_queue_plugin/preload.hpp"
#include "zelk/testing/http_server.hpp"
#include "zelk/testing/recording_sink.hpp"
#include "zelk/testing/temp_dirs.hpp"
#include "zelk/testing/virtual_clock.hpp"

namespace zelk::playback_queue_plugin {
namespace {

namespace pq = playback_queue;
using namespace std::chrono_literals;

pq::QueueEntry entry(const std::string& id, pq::PlayableKind kind = pq::PlayableKind::track,
                     std::optional<std::string> url = std::nullopt) {
  pq::QueueEntry e;
  e.id = id;
  e.item.kind = kind;
  e.item.media_id = "m-" + id;
  e.item.playback_url = std::move(url);
  e.card.title = id;
  return e;
}

pq::QueueEvent start_from(std::vector<pq::QueueEntry> entries) {
  return pq::StartFrom{std::nullopt, std::move(entries), std::nullopt};
}

// A runtime thread, a virtual throttle clock, a data directory, the events.
class QueueHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::TempDir::create("zelk-queue-");
    ASSERT_TRUE(made) << made.error();
    dir_.emplace(std::move(*made));
    thread_ = std::thread([this] { io_.run(); });
  }
  // Lets the runtime finish what is under way (the actor ends with its last
  // handle, a warm-up with its answer) rather than destroying it mid-flight.
  void TearDown() override {
    host_ = QueueHost{};
    work_.reset();
    thread_.join();
  }

  QueueHostServices services() {
    QueueHostServices s;
    s.emit = events_.callback();
    s.data_dir = dir_->path();
    s.now = [this] { return clock_.now(); };
    s.document.sync = false;
    // Counts whole saves; `fail_next_save_` stops one as a failure would.
    s.document.stop_at = [this](core::SaveStep step) {
      if (step != core::SaveStep::TmpWritten) return false;
      if (fail_next_save_.exchange(false)) return true;
      ++saves_;
      return false;
    };
    s.sync_repeat_one = [this](Repeat r) {
      std::lock_guard lock(mutex_);
      repeats_.push_back(r);
    };
    s.arm_timer = [this](std::chrono::milliseconds after, std::function<void()> fire) {
      auto cancelled = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard lock(mutex_);
      every_fire_.push_back(fire);
      timers_.push_back({clock_.now() + after, std::move(fire), cancelled});
      return std::function<void()>([cancelled] { *cancelled = true; });
    };
    return s;
  }

  // Fires the armed timers the virtual clock has reached, as a steady timer
  // would: a cancelled one never. Returns how many fired.
  int fire_due_timers() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(timers_, [&](ArmedTimer& t) {
        if (*t.cancelled) return true;
        if (t.at > clock_.now()) return false;
        due.push_back(std::move(t.fire));
        return true;
      });
    }
    for (auto& fire : due) fire();
    return static_cast<int>(due.size());
  }

  // Returns once the actor has taken its start (its clock reading included).
  void start() {
    host_ = spawn_queue_host(io_.get_executor(), services());
    (void)snapshot();
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future).get();
  }

  std::vector<QueueEffect> dispatch(QueueEvent e) {
    auto r = run(host_.request(std::move(e)));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<QueueEffect>{};
  }
  QueueSnapshot snapshot() {
    auto r = run(host_.snapshot());
    EXPECT_TRUE(r);
    return r ? *r : QueueSnapshot{};
  }
  void flush() { ASSERT_TRUE(run(host_.flush())); }

  std::optional<std::uint64_t> saved_revision() {
    std::ifstream in(dir_->path() / kQueueDocument);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto s = pq::read_queue_snapshot_text(text.str());
    EXPECT_TRUE(s) << s.error();
    return s ? std::optional(s->revision) : std::nullopt;
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  std::thread thread_;
  std::optional<testing::TempDir> dir_;
  testing::VirtualClock clock_;
  testing::RecordingEventSink events_;
  std::atomic<int> saves_{0};
  std::atomic<bool> fail_next_save_{false};
  std::mutex mutex_;
  std::vector<Repeat> repeats_;
  struct ArmedTimer {
    testing::VirtualClock::SteadyTime at;
    std::function<void()> fire;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  std::vector<ArmedTimer> timers_;  // guarded by mutex_
  // Each arm's fire in order, for a completion that lands after its cancel
  // (a steady timer that expired just before it was cancelled still completes).
  std::vector<std::function<void()>> every_fire_;  // guarded by mutex_
  QueueHost host_;
};

TEST_F(QueueHostTest, WritesOnTheLeadingEdgeAtMostOncePerWindow) {
  start();
  // Within the window of start-up: dirty, not written.
  dispatch(start_from({entry("a"), entry("b")}));
  EXPECT_EQ(saves_, 0);
  EXPECT_FALSE(saved_revision());

  clock_.advance(401ms);
  dispatch(pq::PlayNext{});
  EXPECT_EQ(saves_, 1);
  const auto first = saved_revision();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, snapshot().revision);

  // Exactly the window after the write: still inside it.
  clock_.advance(400ms);
  dispatch(pq::SetRepeat{Repeat::all});
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(saved_revision(), first);

  clock_.advance(1ms);
  dispatch(pq::SetRepeat{Repeat::off});
  EXPECT_EQ(saves_, 2);
  EXPECT_EQ(saved_revision(), snapshot().revision);

  // 100 ms later: dirty; Flush writes it, a second Flush has nothing to write.
  clock_.advance(100ms);
  dispatch(pq::SetRepeat{Repeat::one});
  EXPECT_EQ(saves_, 2);
  flush();
  EXPECT_EQ(saves_, 3);
  EXPECT_EQ(saved_revision(), snapshot().revision);
  flush();
  EXPECT_EQ(saves_, 3);
}

TEST_F(QueueHostTest, SnapshotRequestsNeitherWriteNorCountAsChanges) {
  start();
  clock_.advance(500ms);
  (void)snapshot();
  flush();
  EXPECT_EQ(saves_, 0);
  EXPECT_TRUE(events_.named("plugin:playback-queue:snapshot").empty());
}

TEST_F(QueueHostTest, RestoreWritesAtOnceAndAFailedWriteStaysDirty) {
  start();
  clock_.advance(500ms);
  dispatch(start_from({entry("a")}));
  ASSERT_EQ(saves_, 1);

  QueueSnapshot restored;
  restored.entries = {entry("x"), entry("y")};
  restored.cursor = 1;
  restored.repeat = Repeat::one;
  restored.revision = 40;
  clock_.advance(10ms);
  ASSERT_TRUE(run(host_.restore(restored)));
  EXPECT_EQ(saves_, 2);
  EXPECT_EQ(saved_revision(), 40U);
  const auto last_snapshot = events_.named("plugin:playback-queue:snapshot").back();
  EXPECT_EQ(last_snapshot["revision"], 40);
  {
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(repeats_.empty());
    EXPECT_EQ(repeats_.back(), Repeat::one);
  }

  // The write fails: the queue stays dirty and the next Flush writes it.
  clock_.advance(500ms);
  fail_next_save_ = true;
  dispatch(pq::SetRepeat{Repeat::all});
  EXPECT_EQ(saves_, 2);
  EXPECT_EQ(saved_revision(), 40U);
  flush();
  EXPECT_EQ(saves_, 3);
  EXPECT_EQ(saved_revision(), 41U);
}

TEST_F(QueueHostTest, ARequestRightAfterStartAppliesToTheSavedQueue) {
  QueueSnapshot saved;
  saved.entries = {entry("a"), entry("b"), entry("c")};
  saved.cursor = 1;
  saved.repeat = Repeat::all;
  saved.revision = 7;
  ASSERT_TRUE(persist_queue_snapshot(dir_->path(), saved));

  host_ = spawn_queue_host(io_.get_executor(), services());
  const auto effects = dispatch(pq::PlayNext{});
  ASSERT_FALSE(effects.empty());
  const auto* moved = std::get_if<pq::EmitDelta>(&effects.front());
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(std::get<pq::CursorMoved>(moved->delta), (pq::CursorMoved{"c", 2, 8}));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(repeats_, std::vector<Repeat>{Repeat::all});  // once, at load
  }
}

TEST_F(QueueHostTest, AnUnreadableDocumentStartsEmptyAndIsMovedAside) {
  {
    std::ofstream out(dir_->path() / kQueueDocument);
    out << R"({"entries":[],"userQueue":[],"order":{"type":"Linear"},"repeat":"off","revision":3})";
  }
  start();
  EXPECT_EQ(snapshot(), QueueSnapshot{});
  bool moved_aside = false;
  for (const auto& f : std::filesystem::directory_iterator(dir_->path())) {
    moved_aside |= f.path().filename().string().rfind("playback-queue.json.corrupt-", 0) == 0;
  }
  EXPECT_TRUE(moved_aside);
}

TEST_F(QueueHostTest, EffectsGoOutAsEventsAndEveryDispatchEndsWithTheCurrentSnapshot) {
  std::vector<std::string> warmed;
  auto s = services();
  s.preload = [&warmed](const std::string& url) { warmed.push_back(url); };
  host_ = spawn_queue_host(io_.get_executor(), std::move(s));

  const auto effects = dispatch(start_from({entry("a"), entry("b", pq::PlayableKind::track, "http://127.0.0.1:1/b"),
                                            entry("c")}));
  EXPECT_FALSE(effects.empty());
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : events_.events()) out.push_back(e.name);
    return out;
  }();
  EXPECT_EQ(names, (std::vector<std::string>{"plugin:playback-queue:snapshot", "plugin:playback-queue:delta",
                                             "plugin:playback-queue:load-item", "plugin:playback-queue:preload-next",
                                             "plugin:playback-queue:snapshot"}));
  EXPECT_EQ(warmed, std::vector<std::string>{"http://127.0.0.1:1/b"});
  const auto load = events_.named("plugin:playback-queue:load-item").front();
  EXPECT_EQ(load["type"], "loadItem");
  EXPECT_EQ(load["entry"]["id"], "a");
  EXPECT_EQ(events_.named("plugin:playback-queue:delta").front()["type"], "cursorMoved");

  // No effects at all: still the current snapshot, and dirty.
  events_.clear();
  EXPECT_TRUE(dispatch(pq::JumpTo{"nope"}).empty());
  EXPECT_EQ(events_.named("plugin:playback-queue:snapshot").size(), 1U);
  flush();
  EXPECT_EQ(saves_, 1);
}

// A save stopped at each of its steps, as a kill would stop it: the next
// start reads the old queue or the new one, never none.
TEST_F(QueueHostTest, ASaveCutOffAtAnyStepLeavesTheOldOrTheNewQueue) {
  for (auto step : {core::SaveStep::TmpWritten, core::SaveStep::TmpSynced, core::SaveStep::BackupRefreshed,
                    core::SaveStep::Renamed}) {
    SCOPED_TRACE(static_cast<int>(step));
    const auto dir = dir_->path() / ("cut" + std::to_string(static_cast<int>(step)));
    QueueSnapshot old_queue;
    old_queue.entries = {entry("old")};
    old_queue.revision = 1;
    ASSERT_TRUE(persist_queue_snapshot(dir, old_queue));
    QueueSnapshot new_queue;
    new_queue.entries = {entry("new")};
    new_queue.revision = 2;
    core::DocumentOptions cut;
    cut.stop_at = [step](core::SaveStep at) { return at == step; };
    (void)persist_queue_snapshot(dir, new_queue, cut);

    const auto loaded = load_queue_snapshot(dir);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(*loaded == old_queue || *loaded == new_queue) << "revision " << loaded->revision;
    if (step == core::SaveStep::Renamed) {
      EXPECT_EQ(*loaded, new_queue);
    }
  }
}

// A photo's dwell timer on the virtual clock. Each fire sends its timerFired
// before the snapshot request that follows it, so the cursor shows every
// timerFired the actor took.
TEST_F(QueueHostTest, ReArmingReplacesTheTimerAndCancellingStopsIt) {
  start();
  const auto photo = pq::PlayableKind::photo;
  dispatch(start_from({entry("p1", photo), entry("p2", photo), entry("t3"), entry("t4")}));

  // Re-armed 3 s in: the first timer's time passes without a fire.
  clock_.advance(3s);
  dispatch(pq::JumpTo{"p2"});
  clock_.advance(2500ms);
  EXPECT_EQ(fire_due_timers(), 0);
  EXPECT_EQ(snapshot().cursor, 1U);
  // The replaced timer's completion arriving late is not a timerFired either.
  std::function<void()> first_fire;
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(every_fire_.size(), 2U);
    first_fire = every_fire_.front();
  }
  first_fire();
  EXPECT_EQ(snapshot().cursor, 1U);
  clock_.advance(2500ms);
  EXPECT_EQ(fire_due_timers(), 1);
  EXPECT_EQ(snapshot().cursor, 2U);
  clock_.advance(1h);
  EXPECT_EQ(fire_due_timers(), 0);
  EXPECT_EQ(snapshot().cursor, 2U);

  // Moving to a track cancels the photo's timer.
  dispatch(pq::JumpTo{"p1"});
  dispatch(pq::JumpTo{"t4"});
  clock_.advance(1h);
  EXPECT_EQ(fire_due_timers(), 0);
  EXPECT_EQ(snapshot().cursor, 3U);

  // So does a restore, even onto a photo.
  dispatch(pq::JumpTo{"p2"});
  QueueSnapshot on_photo = snapshot();
  ASSERT_TRUE(run(host_.restore(on_photo)));
  clock_.advance(1h);
  EXPECT_EQ(fire_due_timers(), 0);
  EXPECT_EQ(snapshot().cursor, 1U);
  EXPECT_TRUE(events_.named("plugin:playback-queue:ended").empty());
}

}  // namespace
}  // namespace zelk::playback_queue_plugin

namespace zelk::playback_queue_plugin {
namespace {

TEST(Preload, OneGetPerAddressAndOnlyOverHttp) {
  auto server = testing::LoopbackHttpServer::start();
  ASSERT_TRUE(server) << server.error();
  (*server)->route("GET", "/stream", [](const testing::HttpRequest&) {
    return testing::HttpResponse::text(200, std::string(std::size_t{4} << 20, 'x'), "video/mp4");
  });
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  {
    auto preload = make_preload(io.get_executor(), std::chrono::seconds(5));
    preload("ftp://127.0.0.1/stream");
    preload("file:///etc/passwd");
    preload((*server)->url() + "/stream");
    ASSERT_TRUE((*server)->wait_for_requests(1, std::chrono::seconds(10)));
    // The skipped schemes sent nothing; the GET came alone.
    const auto requests = (*server)->requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/stream");
  }
  work.reset();
  runner.join();
}

// A peer that answers one GET with a head announcing a large body and holds the body back until
// the client hangs up or 10 s pass (then it pushes the body until the client goes away); it
// tells how much of the body it handed over.
class BodyPushingPeer {
 public:
  static constexpr std::size_t kBody = std::size_t{256} << 20;

  BodyPushingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BodyPushingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  struct Outcome {
    std::string request;
    std::size_t body_sent = 0;
    bool peer_closed = false;  // a write failed because the client went away
  };
  std::future<Outcome> outcome() { return promise_.get_future(); }

 private:
  void serve() {
    Outcome outcome;
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) {
      promise_.set_value(outcome);
      return;
    }
    timeval limit{10, 0};  // a client that never lets go fails the test instead of hanging it
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    while (outcome.request.find("\r\n\r\n") == std::string::npos) {
      const auto got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      outcome.request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    ::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
    // Hold the body back: a client that wants only the head hangs up without waiting for it.
    if (::recv(connection, buffer, sizeof buffer, 0) == 0) {
      outcome.peer_closed = true;
      ::close(connection);
      promise_.set_value(outcome);
      return;
    }
    const std::string block(std::size_t{64} << 10, 'x');
    while (outcome.body_sent < kBody) {
      const auto sent = ::send(connection, block.data(), block.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        outcome.peer_closed = errno == EPIPE || errno == ECONNRESET;
        break;
      }
      outcome.body_sent += static_cast<std::size_t>(sent);
    }
    ::close(connection);
    promise_.set_value(outcome);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::promise<Outcome> promise_;
};

TEST(Preload, TheBodyIsAbandonedOnceTheHeadArrives) {
  BodyPushingPeer peer;
  ASSERT_NE(peer.port(), 0);
  auto outcome = peer.outcome();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  {
    auto preload = make_preload(io.get_executor(), std::chrono::seconds(20));
    preload("http://127.0.0.1:" + std::to_string(peer.port()) + "/stream");
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  const auto seen = outcome.get();
  EXPECT_TRUE(seen.request.starts_with("GET /stream HTTP/1.1\r\n")) << seen.request;
  // The client hung up on the head alone: not one byte of the body went out.
  EXPECT_TRUE(seen.peer_closed);
  EXPECT_EQ(seen.body_sent, 0U);
  work.reset();
  runner.join();
}

TEST_F(QueueHostTest, APreloadToADeadPortStillEmitsItsEvent) {
  auto s = services();
  s.preload = make_preload(io_.get_executor(), std::chrono::seconds(2));
  host_ = spawn_queue_host(io_.get_executor(), std::move(s));
  dispatch(start_from({entry("a"), entry("b", pq::PlayableKind::track, "http://127.0.0.1:1/b")}));
  const auto preloads = events_.named("plugin:playback-queue:preload-next");
  ASSERT_EQ(preloads.size(), 1U);
  EXPECT_EQ(preloads[0]["entry"]["id"], "b");
}

}  // namespace
}  // namespace zelk::playback_queue_plugin
