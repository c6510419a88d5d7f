// Unload with drain and parking, on fixture plugins installed in a temporary
// application directory.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "plugins/lifecycle/reload.hpp"
#include "plugins/lifecycle/unload.hpp"
#include "support/lifecycle_env.hpp"

namespace zelk::host::test {
namespace {

// Tests the unload lifecycle of an installed fixture plugin. Unloading waits for in-flight
// commands to drain, then calls shutdown and drops the library. When a command outlives the drain,
// the library is parked instead and can never be loaded again in that process. Each UnloadTest
// installs and activates fixture-good. It can put a "slow" command in flight on the runtime
// executor before unloading, and then compares the lifecycle log lines, picked by the prefixes in
// this list, with the exact expected sequence. Concurrent unloads and unloads of unknown or
// built-in plugins are expected to succeed without a second shutdown.
const std::vector<std::string> kUnloadLines = {"⏳ Waiting for", "  All in-flight commands drained", "🛑 Calling shutdown()",
                                               "🗑️ Dropping library", "✅ Plugin 'fixture-good' fully unloaded",
                                               "Refusing to dlclose"};

class UnloadTest : public LifecycleEnv {
 protected:
  // Runs before every test, so each test starts with fixture-good registered.
  void SetUp() override {
    install("fixture-good", fixtures::fixture_good, "1.2.3");
    ASSERT_TRUE(activate("fixture-good").has_value());
  }

  UnloadResult unload(std::string id = "fixture-good") {
    // Runs the unload coroutine to completion and returns its result.
    return run(unload_plugin_lifecycle(registry_, app(), std::move(id)));
  }

  // Starts the fixture's "slow" command and waits until it is in flight.
  std::future<plugin_runtime::InvokeAnswer> start_slow(int ms) {
    // use_future lets the command run on the runtime while the test thread goes on to unload.
    // Waiting for an in-flight count of one ensures the unload sees it.
    auto future = boost::asio::co_spawn(
        runtime_->executor(),
        plugin_runtime::invoke_plugin_command(registry_, access_, app(), "fixture-good", "slow", Json(ms)),
        boost::asio::use_future);
    EXPECT_TRUE(eventually([&] { return in_flight("fixture-good") == 1u; }));
    return future;
  }
};

TEST_F(UnloadTest, NothingInFlightLogsTheThreeLinesInOrder) {
  ASSERT_TRUE(unload().has_value());
  // With nothing in flight there are no waiting or drained lines, only the three final steps.
  EXPECT_EQ(logs_.starting_with(kUnloadLines),
            (std::vector<std::string>{"🛑 Calling shutdown() on plugin 'fixture-good'",
                                      "🗑️ Dropping library for plugin 'fixture-good' (dlclose/FreeLibrary)",
                                      "✅ Plugin 'fixture-good' fully unloaded"}));
  EXPECT_FALSE(is_registered("fixture-good"));
  // The plugin's bus entries are cleared once, and later calls to it fail.
  EXPECT_EQ(bus_->cleared(), std::vector<std::string>{"fixture-good"});
  EXPECT_FALSE(invoke("fixture-good", "echo", Json(1)).has_value());
}

TEST_F(UnloadTest, SlowCommandIsDrainedBeforeShutdown) {
  // 150 ms ends inside the drain, so the unload waits for it and then completes.
  auto slow = start_slow(150);
  ASSERT_TRUE(unload().has_value());
  EXPECT_EQ(logs_.starting_with(kUnloadLines),
            (std::vector<std::string>{"⏳ Waiting for 1 in-flight command(s) to finish before unloading 'fixture-good'",
                                      "  All in-flight commands drained for 'fixture-good'",
                                      "🛑 Calling shutdown() on plugin 'fixture-good'",
                                      "🗑️ Dropping library for plugin 'fixture-good' (dlclose/FreeLibrary)",
                                      "✅ Plugin 'fixture-good' fully unloaded"}));
  // The drained command still delivers its own result.
  auto answer = slow.get();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, (Json{{"slept", 150}}));
}

TEST_F(UnloadTest, CommandOutlivingTheDeadlineParksTheLibrary) {
  // 900 ms outlives the drain, so the unload is expected to park the library instead of closing
  // it.
  auto slow = start_slow(900);
  auto unloaded = unload();
  ASSERT_FALSE(unloaded.has_value());
  EXPECT_EQ(unloaded.error(),
            "Plugin 'fixture-good' library was parked after unload drain timeout; restart the app to remount it");
  const std::string detail =
      "1 command(s) still in flight after drain timeout; library parked for process lifetime (restart required to "
      "remount)";
  EXPECT_TRUE(logs_.contains("Refusing to dlclose plugin 'fixture-good' — " + detail));
  // Parking skips shutdown entirely.
  EXPECT_FALSE(logs_.contains("🛑 Calling shutdown()"));
  auto incidents = payloads("plugin:incident");
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["kind"], "PLUGIN_LIBRARY_PARKED");
  EXPECT_EQ(incidents[0]["detail"], detail);
  EXPECT_TRUE(is_parked("fixture-good"));
  // The bus entries are cleared even when the library is parked.
  EXPECT_EQ(bus_->cleared(), std::vector<std::string>{"fixture-good"});

  // The parked library still runs its command to the end.
  auto answer = slow.get();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, (Json{{"slept", 900}}));

  // Nothing loads it again in this process; a second unload has nothing to do.
  auto again = activate("fixture-good");
  // Activating again is refused while the library stays parked.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(),
            "Plugin 'fixture-good' library was parked after an unload drain timeout; restart the app to remount it");
  // A second unload finds nothing loaded and succeeds.
  EXPECT_TRUE(unload().has_value());
}

TEST_F(UnloadTest, NothingToUnloadSucceeds) {
  // An unknown id succeeds without doing anything, while fixture-good is really unloaded.
  for (const char* id : {"not-loaded", "fixture-good"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(unload(id).has_value());
  }
  // The second round finds fixture-good gone already.
  EXPECT_TRUE(unload().has_value());
  // Across the three unloads, only one logged a full unload.
  EXPECT_EQ(logs_.matching("fully unloaded").size(), 1u);
}

TEST_F(UnloadTest, BuiltInPluginStaysLoaded) {
  {
    auto locked = registry_->lock_blocking();
    // A static plugin is registered from its manifest JSON alone.
    ASSERT_TRUE(locked->register_static_plugin(
        "built-in", plugin_runtime::StaticPluginObject{R"({"id":"built-in","name":"B","version":"1.0.0"})", {}, {}}, {}));
  }
  // Unloading a built-in plugin reports success but leaves it registered.
  EXPECT_TRUE(unload("built-in").has_value());
  EXPECT_TRUE(is_registered("built-in"));
}

TEST_F(UnloadTest, TwoUnloadsTogetherRunOneAfterTheOther) {
  auto slow = start_slow(100);
  // Both unloads are spawned together while the slow command is in flight.
  auto first = boost::asio::co_spawn(runtime_->executor(), unload_plugin_lifecycle(registry_, app(), "fixture-good"),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime_->executor(), unload_plugin_lifecycle(registry_, app(), "fixture-good"),
                                      boost::asio::use_future);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  // Only one of the two ran shutdown; the other found the work done and also succeeded.
  EXPECT_EQ(logs_.matching("🛑 Calling shutdown()").size(), 1u);
  EXPECT_TRUE(slow.get().has_value());
}

}  // namespace
}  // namespace zelk::host::test
