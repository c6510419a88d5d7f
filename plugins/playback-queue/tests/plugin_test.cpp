/*
 * Tests the plugin in a headless shell app. An optional first plugin registers a native player
 * host whose actor body records each SetRepeatOne value; then the queue plugin is added and
 * commands go through the runner. One test checks that repeat-one reaches the player from the
 * saved document at start-up and from each repeat change. The other checks that a player
 * registered after start-up misses the load but hears a later restore. Each test gets fresh XDG
 * dirs and a runtime with two workers and one blocking thread.
 */
#include "zelk/playback_queue_plugin/plugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelk/native_player/host_handle.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::playback_queue_plugin {
namespace {

namespace pq = playback_queue;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

// The repeat-one values a stand-in player host actor received, in order.
struct RepeatLog : std::enable_shared_from_this<RepeatLog> {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> values;

  // Records only SetRepeatOne and ignores every other message; the value is pushed under the mutex
  // and waiters are woken after the lock is released.
  native_player::HostActorBody body() {
    return [self = shared_from_this()](native_player::HostActor&,
                                       native_player::HostMessage message) -> asio::awaitable<void> {
      if (auto* repeat = std::get_if<native_player::host_message::SetRepeatOne>(&message)) {
        {
          std::lock_guard lock(self->mutex);
          self->values.push_back(repeat->repeat_one);
        }
        self->changed.notify_all();
      }
      co_return;
    };
  }
  // Waits until `count` values arrived and returns them.
  std::vector<bool> wait(std::size_t count) {
    std::unique_lock lock(mutex);
    // Gives up after 10 s and returns what arrived, so a missing value fails the EXPECT instead of
    // hanging the test.
    changed.wait_for(lock, 10s, [&] { return values.size() >= count; });
    return values;
  }
};

// One queue entry in the JSON shape read_queue_snapshot reads; the media id is "m-" plus the id.
ordered_json entry(const std::string& id) {
  return {{"id", id}, {"item", {{"kind", "track"}, {"mediaId", "m-" + id}}}, {"card", {{"title", id}}},
          {"origin", "context"}};
}

// A one-entry snapshot at cursor 0 with the given repeat and revision 4.
ordered_json snapshot_with(const std::string& repeat) {
  return {{"entries", {entry("a")}}, {"userQueue", ordered_json::array()}, {"cursor", 0},
          {"order", {{"type", "linear"}}}, {"repeat", repeat}, {"revision", 4}};
}

class QueuePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fresh XDG dirs per test, so the queue document of one test never leaks into the next.
    auto dirs = testing::TempXdgDirs::create();
    ASSERT_TRUE(dirs) << dirs.error();
    dirs_.emplace(std::move(*dirs));
    auto runtime = os::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
    ASSERT_TRUE(runtime) << runtime.error();
    runtime_ = std::move(*runtime);
  }
  // The player host is shut down before the runner and the app are destroyed.
  void TearDown() override {
    if (player_) player_->shut_down();
    runner_.reset();
    app_.reset();
  }

  // The queue plugin, after a plugin that registers the player host when `player_first`.
  void start(bool player_first) {
    shell::AppOptions options;
    // The app reads its environment from the temporary XDG dirs, so its data dir lies inside them.
    options.environment = dirs_->lookup();
    app_.emplace(runtime_->executor(), std::move(options));
    if (player_first) {
      auto setup = [this](const shell::AppHandle& app) -> std::expected<void, std::string> {
        register_player(app);
        return {};
      };
      ASSERT_TRUE(app_->add_plugin(shell::PluginBuilder("native-player").setup(setup).build()));
    }
    ASSERT_TRUE(app_->add_plugin(build_playback_queue_plugin()));
    runner_.emplace(*app_);
    // Commands are invoked only after the runner reports ready.
    ASSERT_TRUE(runner_->wait_ready());
  }
  void register_player(const shell::AppHandle& app) {
    // Also called after start-up through the runner's handle; registering the state is what lets
    // sync_repeat_one find the player.
    player_ = native_player::spawn_playback_host(app, log_->body());
    app.manage(std::make_shared<native_player::PlaybackHostState>(*player_));
  }
  void save_queue(const std::string& repeat) {
    auto snapshot = pq::read_queue_snapshot(snapshot_with(repeat));
    ASSERT_TRUE(snapshot);
    // Saved under data_home()/"zelk", where the test expects the app data dir to resolve under
    // these XDG dirs.
    ASSERT_TRUE(persist_queue_snapshot(dirs_->data_home() / "zelk", *snapshot));
  }
  shell::CommandResult invoke(const std::string& command, ordered_json args = ordered_json::object()) {
    // Commands are addressed as "plugin:playback-queue|" followed by the command name.
    return runner_->invoke(shell::InvokeRequest{"plugin:playback-queue|" + command, std::move(args)});
  }
  void set_repeat(const std::string& repeat) {
    // A setRepeat event; the reply must succeed, or the test stops at the assertion.
    auto reply = invoke("queue_dispatch", {{"event", {{"type", "setRepeat"}, {"repeat", repeat}}}});
    ASSERT_TRUE(reply) << reply.error();
  }

  std::optional<testing::TempXdgDirs> dirs_;
  std::unique_ptr<os::Runtime> runtime_;
  std::optional<shell::App> app_;
  std::optional<shell::HeadlessRunner> runner_;
  // Made with make_shared up front, so body() can call shared_from_this.
  std::shared_ptr<RepeatLog> log_ = std::make_shared<RepeatLog>();
  std::optional<native_player::PlaybackHostState> player_;
};

TEST_F(QueuePluginTest, TheSavedQueueAndEachRepeatChangeReachThePlayerHost) {
  save_queue("one");
  start(/*player_first=*/true);
  EXPECT_EQ(log_->wait(1), std::vector<bool>{true}) << "the loaded queue repeats one";

  set_repeat("all");
  set_repeat("one");
  set_repeat("off");
  // One value per change: the load gave true, then "all" gives false, "one" true and "off" false.
  EXPECT_EQ(log_->wait(4), (std::vector<bool>{true, false, true, false}));
}

TEST_F(QueuePluginTest, APlayerHostRegisteredAfterStartUpHearsTheNextRestore) {
  save_queue("one");
  start(/*player_first=*/false);
  // Answered after the start-up load, which had no player host to tell.
  ASSERT_TRUE(invoke("queue_snapshot"));
  register_player(runner_->handle());

  auto restored = invoke("queue_restore", {{"snapshot", snapshot_with("one")}});
  ASSERT_TRUE(restored) << restored.error();
  // The first value the late player hears comes from the restore, not from the start-up load.
  EXPECT_EQ(log_->wait(1), std::vector<bool>{true});
  set_repeat("all");
  // Changing "one" to "all" sends false as the second value.
  EXPECT_EQ(log_->wait(2), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace zelk::playback_queue_plugin
