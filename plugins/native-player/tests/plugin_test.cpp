/*
 * Runs the native-player plugin inside a headless shell app on a real runtime. PluginApp registers
 * the plugin with session services that build no engine, stores a BlockingPool as managed state
 * during setup, and drives everything through a HeadlessRunner. It shuts the playback host down
 * before the runner goes away. The tests check that host state and services exist once the app is
 * ready, that command routing matches names exactly, and, by counting threads in /proc/self/task,
 * that the route-watcher thread starts once per process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk/core/blocking.hpp"
#include "zelk/native_player/host_handle.hpp"
#include "zelk/native_player/plugin.hpp"
#include "zelk/native_player_edge/audio_sink.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"

namespace zelk::native_player {
namespace {

using nlohmann::ordered_json;

// No engine is made in these tests: the bare services keep set-up free of the FFmpeg side.
NativePlayerPluginOptions bare_options() {
  NativePlayerPluginOptions options;
  // The factory puts only the trust slot it is given into the services; every other member keeps
  // its default.
  options.session_services = [](const shell::AppHandle&, std::shared_ptr<native_player_edge::ServerTrustSlot> trust) {
    native_player_edge::SessionServices services;
    services.trust = std::move(trust);
    return services;
  };
  return options;
}

// One app with the plugin, run headless, as the program builds it.
struct PluginApp {
  explicit PluginApp(os::Runtime& runtime) : app(runtime.executor()) {
    EXPECT_TRUE(app.add_plugin(native_player_plugin_init(bare_options())));
    (void)app.set_setup([pool = runtime.blocking_executor()](const shell::AppHandle& handle) {
      handle.manage(std::make_shared<core::BlockingPool>(core::BlockingPool{pool}));
      return std::expected<void, std::string>{};
    });
    // The runner is made only after the plugin and setup are in place.
    runner.emplace(app);
  }
  ~PluginApp() {
    // The actor would otherwise outlive the app, waiting for messages on the runtime.
    if (auto host = handle().try_state<PlaybackHostState>()) host->shut_down();
    // Resetting the runner explicitly destroys it before the `app` member it was built on.
    runner.reset();
  }
  const shell::AppHandle& handle() const { return runner->handle(); }
  shell::CommandResult invoke(const std::string& command, ordered_json args = ordered_json::object()) const {
    // Commands are addressed as "plugin:native-player|" followed by the bare command name.
    return runner->invoke(shell::InvokeRequest{"plugin:native-player|" + command, std::move(args)});
  }

  shell::App app;
  std::optional<shell::HeadlessRunner> runner;
};

class NativePlayerPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two worker threads and two blocking threads; a failed creation stops the test with the
    // runtime's message.
    auto runtime = os::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
    ASSERT_TRUE(runtime) << runtime.error();
    runtime_ = std::move(*runtime);
  }
  std::unique_ptr<os::Runtime> runtime_;
};

// Counts this process's threads whose name, read from each task's comm file, equals `name`. This
// works only on Linux, and the kernel shortens comm names to 15 characters.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST_F(NativePlayerPluginTest, SetUpRegistersTheHostStateBeforeTheFirstCommand) {
  PluginApp plugin(*runtime_);
  ASSERT_TRUE(plugin.runner->wait_ready());
  EXPECT_TRUE(plugin.handle().try_state<PlaybackHostState>());
  auto services = plugin.handle().try_state<NativePlayerServices>();
  ASSERT_TRUE(services);
  EXPECT_TRUE(services->sessions);
  EXPECT_TRUE(services->trust);
  EXPECT_TRUE(services->diagnostics);

  // The first commands after start-up reach the actor, which answers them.
  auto stopped = plugin.invoke("playback_session_stop");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, ordered_json(nullptr));
  auto dump = plugin.invoke("playback_trace_dump");
  ASSERT_TRUE(dump) << dump.error();
  ASSERT_TRUE(dump->is_string());
  EXPECT_FALSE(dump->get<std::string>().empty());
}

TEST_F(NativePlayerPluginTest, OnlyTheExactCommandNameIsHandled) {
  PluginApp plugin(*runtime_);
  ASSERT_TRUE(plugin.runner->wait_ready());
  // Each name differs from a real command only by case, a trailing space, a missing or extra
  // suffix, or by being another command in upper case; all must miss the route.
  for (const std::string name : {"NATIVE_PLAYER_GET_STATE", "Native_player_get_state", "native_player_get_state ",
                                 "native_player_get", "native_player_get_states", "PLAYBACK_TRACE_DUMP"}) {
    SCOPED_TRACE(name);
    auto reply = plugin.invoke(name);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Command plugin:native-player|" + name + " not found");
  }
  // The listed name itself is the plugin's: without a session it answers the engine's refusal.
  auto state = plugin.invoke("native_player_get_state");
  ASSERT_FALSE(state);
  // The real name also fails here, but its error must come from the plugin rather than from the
  // router's "not found".
  EXPECT_EQ(state.error().find("not found"), std::string::npos) << state.error();
}

TEST_F(NativePlayerPluginTest, TheRouteWatcherStartsOncePerProcess) {
  {
    PluginApp first(*runtime_);
    ASSERT_TRUE(first.runner->wait_ready());
  }
  PluginApp second(*runtime_);
  ASSERT_TRUE(second.runner->wait_ready());
  EXPECT_EQ(threads_named(std::string(native_player_edge::kRouteWatcherThreadName)), 1u);
  // A later start returns false, and the thread count stays at one.
  EXPECT_FALSE(native_player_edge::start_route_watcher({})) << "a later start changes nothing";
  EXPECT_EQ(threads_named(std::string(native_player_edge::kRouteWatcherThreadName)), 1u);
}

}  // namespace
}  // namespace zelk::native_player
