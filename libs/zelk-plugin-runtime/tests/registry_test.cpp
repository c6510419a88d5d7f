// The registry's tables: registration, lookup by (plugin, command), in-flight
// counting, unregistration, parking, lifecycle locks, load times; the unload
// drain and the exit shutdown.

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "registry_support.hpp"

namespace zelk::plugin_runtime::test {
namespace {

// Drives the plugin registry through its locked view and through the unload and exit coroutines,
// checking results, error texts and the order of log lines. Each test starts from RegistryEnv's
// registry, filled either with static plugins built from synchronous handlers or with the
// fixture_good library loaded from disk. Table queries go through the lock taken by
// lock_blocking() or co_await lock(). Acquired command guards raise a plugin's in-flight counter,
// and unload_plugin waits on that counter before it either shuts the plugin down and frees its
// library or parks it, after which the id refuses loads and unloads.
PluginCommand::SyncHandler returns(std::string text) {
  return [text](std::string_view) -> PluginCallResult { return text; };
}

// Adds no members; these tests use RegistryEnv's set-up as it stands.
class RegistryTest : public RegistryEnv {};

TEST_F(RegistryTest, CommandsAreFoundByPluginAndCommandPair) {
  ASSERT_TRUE(add_static("a", {sync_command("b:c", returns("1"))}));
  ASSERT_TRUE(add_static("a:b", {sync_command("x", returns("2"))}));
  auto locked = registry_->lock_blocking();
  // Both spell "plugin:a:b:c" when joined; only the exact pair matches.
  EXPECT_FALSE(locked->acquire_plugin_command("a:b", "c"));
  // "a" has no command named "b", so a shorter command name never matches by prefix either.
  EXPECT_FALSE(locked->acquire_plugin_command("a", "b"));
  auto found = locked->acquire_plugin_command("a", "b:c");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->plugin_id(), "a");
  EXPECT_EQ(found->command().name, "b:c");
  // Names are listed per plugin id, and an unknown id gives an empty list rather than an error.
  EXPECT_EQ(locked->registered_command_names("a"), std::vector<std::string>{"b:c"});
  EXPECT_EQ(locked->registered_command_names("a:b"), std::vector<std::string>{"x"});
  EXPECT_TRUE(locked->registered_command_names("nobody").empty());
  // Both ids are listed, so a colon inside an id neither merges two entries nor hides one.
  EXPECT_EQ(locked->loaded_plugin_ids(), (std::vector<std::string>{"a", "a:b"}));
}

TEST_F(RegistryTest, GuardsCountCallsAndUnregisteringHidesCommands) {
  const auto id = load(fixtures::fixture_good);
  ASSERT_EQ(id, "fixture-good");
  auto locked = registry_->lock_blocking();
  // Each guard acquired on any command of the plugin raises this one counter, so two guards on
  // "echo" and "slow" read 2.
  const auto counter = locked->find_plugin(id)->in_flight();
  auto first = locked->acquire_plugin_command(id, "echo");
  auto second = locked->acquire_plugin_command(id, "slow");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(counter->load(), 2u);

  // The removed entry comes back to the caller and still tracks the guards taken before removal,
  // even though lookups by id now fail.
  auto removed = locked->unregister_plugin(id);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(locked->acquire_plugin_command(id, "echo"));
  EXPECT_FALSE(locked->is_registered(id));
  EXPECT_TRUE(locked->registered_command_names(id).empty());
  // Calls that started before still count until they end.
  EXPECT_EQ(removed->in_flight_count(), 2u);
  first->release();
  first->release();  // a second release changes nothing
  EXPECT_EQ(removed->in_flight_count(), 1u);
  // Destroying the guard lowers the count just as release() did, taking it from 1 to 0.
  second.reset();
  EXPECT_EQ(removed->in_flight_count(), 0u);
  // A second unregister of the same id fails with this text, since the first one already removed
  // the entry.
  EXPECT_EQ(locked->unregister_plugin(id).error(), "Plugin not loaded: fixture-good");
}

TEST_F(RegistryTest, LoadedIdIsNeverReplaced) {
  ASSERT_TRUE(add_static("solo", {sync_command("v", returns("1"))}));
  // Registering the same id again fails instead of overwriting the first registration.
  auto again = add_static("solo", {sync_command("v", returns("2"))});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Plugin 'solo' is already loaded");
  // The handler returns the text "1" and invoke yields the number 1, so the handler's text is read
  // as JSON; getting 1 and not 2 shows the first registration is still in place.
  EXPECT_EQ(invoke("solo", "v").value(), 1);

  // A second load of a loaded library is refused and freed; the first keeps working.
  ASSERT_EQ(load(fixtures::fixture_good), "fixture-good");
  auto context = new_plugin_context(app(), app_data_dir_, services_);
  // Calls register_loaded_plugin with the same library path while holding the registry lock, the
  // same way a second load request would.
  auto second = run([](std::shared_ptr<SharedPluginRegistry> reg,
                       PluginContext ctx) -> boost::asio::awaitable<std::expected<std::string, plugin_api::PluginError>> {
    auto locked = co_await reg->lock();
    co_return co_await register_loaded_plugin(*locked, fixtures::fixture_good, std::move(ctx));
  }(registry_, context));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Plugin 'fixture-good' is already loaded");
  // The echo command returns its arguments unchanged, which shows the first loaded copy of the
  // library is still live.
  EXPECT_EQ(invoke("fixture-good", "echo", Json{{"still", "here"}}).value(), (Json{{"still", "here"}}));
}

TEST_F(RegistryTest, LaterCommandOfTheSameNameWins) {
  LogRecorder logs;
  // Both commands are registered under one name; the map keeps the later handler, so invoke
  // returns 2.
  ASSERT_TRUE(add_static("dup", {sync_command("same", returns("1")), sync_command("same", returns("2"))}));
  EXPECT_EQ(invoke("dup", "same").value(), 2);
  // The log counts and lists both registrations even though only one survives; the path is empty
  // for a static plugin, which leaves two spaces after "from".
  EXPECT_TRUE(logs.contains(R"(✅ Plugin 'dup' loaded from  (2 command(s) registered): ["same", "same"])"));
  auto locked = registry_->lock_blocking();
  // Only one name remains in the table after the duplicate replaced the first entry.
  EXPECT_EQ(locked->registered_command_names("dup"), std::vector<std::string>{"same"});
}

TEST_F(RegistryTest, StaticPluginStaysRegistered) {
  ASSERT_TRUE(add_static("built-in", {sync_command("v", returns("1"))}));
  auto locked = registry_->lock_blocking();
  // Unregistering a static plugin is refused, and the command on the next line is still found
  // afterwards.
  EXPECT_EQ(locked->unregister_plugin("built-in").error(),
            "Plugin 'built-in' is statically linked and cannot be unloaded at runtime");
  EXPECT_TRUE(locked->acquire_plugin_command("built-in", "v"));
  // A static plugin has no library path.
  EXPECT_FALSE(locked->plugin_library_path("built-in"));
}

TEST_F(RegistryTest, ParkedIdRefusesToLoadBeforeOpeningTheLibrary) {
  {
    auto locked = registry_->lock_blocking();
    // The id is parked before any plugin with that id was ever loaded.
    locked->mark_plugin_parked("fixture-good");
    EXPECT_EQ(locked->parked_plugin_ids(), std::vector<std::string>{"fixture-good"});
  }
  auto context = new_plugin_context(app(), app_data_dir_, services_);
  std::atomic<int> loads{0};
  auto refused = run([](std::shared_ptr<SharedPluginRegistry> reg, PluginContext ctx,
                        std::atomic<int>* count) -> boost::asio::awaitable<std::expected<std::string, plugin_api::PluginError>> {
    auto locked = co_await reg->lock();
    co_return co_await register_loaded_plugin(
        *locked, load_job_for(fixtures::fixture_good, std::move(ctx)),
        [count](const std::filesystem::path& a, const std::filesystem::path& b, PluginContext c) {
          ++*count;
          return load_plugin_library(a, b, std::move(c));
        });
  }(registry_, context, &loads));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Plugin 'fixture-good' library was parked after an unload drain timeout; restart the app to remount it "
            "(in-process remount is unsafe)");
  EXPECT_EQ(loads.load(), 0);
  EXPECT_TRUE(registry_->lock_blocking()->parked_library_error("other-plugin").has_value());
}

TEST(ParkedLibraryText, EachCallersForm) {
  const struct {
    ParkedTextForm form;
    const char* text;
  } cases[] = {
      {ParkedTextForm::Registry,
       "Plugin 'p' library was parked after an unload drain timeout; restart the app to remount it (in-process "
       "remount is unsafe)"},
      {ParkedTextForm::Remount,
       "Plugin 'p' library was parked after an unload drain timeout; restart the app to remount it"},
      {ParkedTextForm::Rollback,
       "Plugin 'p' library was parked after an unload drain timeout; restart the app before rolling back"},
      {ParkedTextForm::Unload, "Plugin 'p' library was parked after unload drain timeout; restart the app to remount it"},
  };
  // Each form gives its own ending; the Unload form also drops "an" before "unload drain timeout".
  for (const auto& c : cases) EXPECT_EQ(parked_library_text("p", c.form), c.text);
  // Without a form the text is the Registry form.
  EXPECT_EQ(parked_library_text("p"), cases[0].text);
}

TEST_F(RegistryTest, LifecycleLocksAndLoadTimesArePerPlugin) {
  auto locked = registry_->lock_blocking();
  const auto lock = locked->plugin_lifecycle_lock("p");
  // Asking again for the same id returns the same lock object, and another id gets a different
  // one.
  EXPECT_EQ(locked->plugin_lifecycle_lock("p"), lock);
  EXPECT_NE(locked->plugin_lifecycle_lock("q"), lock);

  // An id gets no load time until one is recorded for it.
  EXPECT_FALSE(locked->plugin_load_time("p"));
  locked->record_plugin_load_time("p");
  const auto first = locked->plugin_load_time("p");
  ASSERT_TRUE(first);
  // Sleeps so that the second recorded time is strictly later than the first; recording again
  // overwrites the earlier time.
  std::this_thread::sleep_for(2ms);
  locked->record_plugin_load_time("p");
  EXPECT_GT(*locked->plugin_load_time("p"), *first);
}

TEST_F(RegistryTest, MetadataAndLibraryPathOfALoadedPlugin) {
  const auto id = load(fixtures::fixture_good);
  auto locked = registry_->lock_blocking();
  // The metadata comes from the loaded fixture library, whose version is 1.2.3.
  auto metadata = locked->loaded_plugin_metadata(id);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->version, "1.2.3");
  // The map holds one entry because only one plugin is loaded in this test.
  EXPECT_EQ(locked->loaded_plugin_metadata_map().size(), 1u);
  // The stored library path is the path that was given to load.
  EXPECT_EQ(locked->plugin_library_path(id), std::filesystem::path(fixtures::fixture_good));
  EXPECT_FALSE(locked->loaded_plugin_metadata("nobody"));
}

// ---- unload drain -----------------------------------------------------------

class DrainTest : public RegistryEnv {
 protected:
  // Takes short_timings() by default; ParkingTest passes its own timings with a shorter drain
  // limit.
  explicit DrainTest(Timings timings = short_timings()) : RegistryEnv(timings) {}

  std::expected<UnloadOutcome, std::string> unload(std::string id) {
    return run(unload_plugin(registry_, app(), std::move(id)));
  }

  // Starts an invocation in the background; wait on the future.
  std::future<InvokeAnswer> invoke_later(std::string plugin, std::string command, Json args) {
    // Runs the invocation on the runtime's executor and returns a future, so the test thread can
    // unload while the call is still running and read its result afterwards.
    return boost::asio::co_spawn(
        runtime_->executor(),
        invoke_plugin_command(registry_, nullptr, app(), std::move(plugin), std::move(command), std::move(args)),
        boost::asio::use_future);
  }

  // Polls every 2 ms for up to 5 s, then asserts, so a call that never starts fails the test with
  // the count actually seen.
  void wait_for_in_flight(std::string_view id, std::uint64_t count) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (in_flight(id) != count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(in_flight(id), count);
  }
};

TEST_F(DrainTest, IdlePluginIsShutDownAndFreed) {
  const auto id = load(fixtures::fixture_good);
  // A bus handler and capability 3 are added so the test can check that unload removes both.
  bus_->subscribe_plugin_handler(id, "x:y", [](const Json&) -> std::expected<void, std::string> { return {}; });
  capabilities_->register_capability(PluginCapabilityInfo{id, std::nullopt, std::nullopt, 3});
  LogRecorder logs;
  ASSERT_EQ(unload(id), UnloadOutcome::Unloaded);

  // With nothing in flight the drain neither waits nor logs that it drained.
  EXPECT_EQ(logs.index_of("⏳ Waiting"), -1);
  EXPECT_EQ(logs.index_of("All in-flight commands drained"), -1);
  const auto shutdown = logs.index_of("🛑 Calling shutdown() on plugin 'fixture-good'");
  const auto dropping = logs.index_of("🗑️ Dropping library for plugin 'fixture-good' (dlclose/FreeLibrary)");
  const auto done = logs.index_of("✅ Plugin 'fixture-good' fully unloaded");
  // Shutdown is called first, the library is dropped next and the plugin is reported fully
  // unloaded last.
  ASSERT_GE(shutdown, 0);
  EXPECT_LT(shutdown, dropping);
  EXPECT_LT(dropping, done);
  EXPECT_TRUE(logs.contains("fixture-good shutting down"));
  EXPECT_TRUE(bus_->handlers().empty());
  EXPECT_FALSE(capabilities_->find_capability(3));
  // Once the plugin is unloaded, a second unload fails because the id is no longer loaded.
  EXPECT_EQ(unload(id).error(), "Plugin not loaded: fixture-good");
  // The id is free again.
  EXPECT_EQ(load(fixtures::fixture_good), "fixture-good");
}

TEST_F(DrainTest, UnloadWaitsForARunningCommand) {
  const auto id = load(fixtures::fixture_good);
  // The "slow" command sleeps for the given number of milliseconds and answers {"slept": n}.
  auto running = invoke_later(id, "slow", 800);
  // Waits until the call holds its guard; otherwise unload could find the plugin idle and skip the
  // drain this test checks.
  wait_for_in_flight(id, 1);
  LogRecorder logs;
  // short_timings must let an 800 ms call finish inside its drain limit; otherwise this unload
  // would park.
  ASSERT_EQ(unload(id), UnloadOutcome::Unloaded);
  EXPECT_EQ(running.get().value(), (Json{{"slept", 800}}));

  const auto waiting = logs.index_of("⏳ Waiting for 1 in-flight command(s) to finish before unloading 'fixture-good'");
  const auto drained = logs.index_of("  All in-flight commands drained for 'fixture-good'");
  const auto shutdown = logs.index_of("🛑 Calling shutdown() on plugin 'fixture-good'");
  ASSERT_GE(waiting, 0);
  EXPECT_LT(waiting, drained);
  EXPECT_LT(drained, shutdown);
}

TEST_F(DrainTest, LibraryWhoseHandlersCannotBeClearedIsParked) {
  const auto id = load(fixtures::fixture_good);
  LogRecorder logs;
  // Without an app the plugin's event handlers cannot be cleared, so the library is parked and
  // shutdown() is never called.
  ASSERT_EQ(run(unload_plugin(registry_, std::nullopt, id)), UnloadOutcome::Parked);
  EXPECT_TRUE(logs.contains("finish_unload called without AppHandle"));
  EXPECT_TRUE(logs.contains("Refusing to dlclose plugin 'fixture-good' — event handlers could not be cleared"));
  EXPECT_FALSE(logs.contains("Calling shutdown()"));
  EXPECT_TRUE(registry_->lock_blocking()->is_parked(id));
}

class ParkingTest : public DrainTest {
 protected:
  static Timings parking_timings() {
    auto t = short_timings();
    // A drain limit of 100 ms is shorter than the 700 ms command below, so the drain times out.
    t.drain_limit = 100ms;
    return t;
  }
  ParkingTest() : DrainTest(parking_timings()) {}
};

TEST_F(ParkingTest, CommandPastTheDrainLimitParksTheLibrary) {
  const auto id = load(fixtures::fixture_good);
  bus_->subscribe_plugin_handler(id, "x:y", [](const Json&) -> std::expected<void, std::string> { return {}; });
  auto running = invoke_later(id, "slow", 700);
  wait_for_in_flight(id, 1);
  LogRecorder logs;
  ASSERT_EQ(unload(id), UnloadOutcome::Parked);

  const std::string detail =
      "1 command(s) still in flight after drain timeout; library parked for process lifetime (restart required to "
      "remount)";
  EXPECT_TRUE(logs.contains("Refusing to dlclose plugin 'fixture-good' — " + detail));
  // The same detail text appears in the refusal log line, the incident log line and the incident
  // payload.
  EXPECT_TRUE(logs.contains("📋 Plugin incident: kind=PLUGIN_LIBRARY_PARKED plugin=fixture-good detail=" + detail));
  EXPECT_FALSE(logs.contains("Calling shutdown()"));
  EXPECT_FALSE(logs.contains("fixture-good shutting down"));
  // Exactly one incident event goes to the interface for the park.
  const auto incidents = payloads("plugin:incident");
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["kind"], "PLUGIN_LIBRARY_PARKED");
  EXPECT_EQ(incidents[0]["pluginId"], "fixture-good");
  EXPECT_EQ(incidents[0]["detail"], detail);
  // Bus handlers are cleared even though the library is parked, because an app was passed to the
  // unload.
  EXPECT_TRUE(bus_->handlers().empty());

  // The parked library is still mapped: the running call finishes normally.
  EXPECT_EQ(running.get().value(), (Json{{"slept", 700}}));

  auto locked = registry_->lock_blocking();
  EXPECT_TRUE(locked->is_parked(id));
  // The held lock is dropped before unload runs against the same registry.
  locked.unlock();
  EXPECT_EQ(unload(id).error(),
            "Plugin 'fixture-good' library was parked after unload drain timeout; restart the app to remount it");
  auto context = new_plugin_context(app(), app_data_dir_, services_);
  auto again = run([](std::shared_ptr<SharedPluginRegistry> reg,
                      PluginContext ctx) -> boost::asio::awaitable<std::expected<std::string, plugin_api::PluginError>> {
    auto guard = co_await reg->lock();
    co_return co_await register_loaded_plugin(*guard, fixtures::fixture_good, std::move(ctx));
  }(registry_, context));
  ASSERT_FALSE(again);
  // Loading the library again is refused with the default Registry form.
  EXPECT_EQ(again.error().message, parked_library_text("fixture-good"));
}

// ---- shutdown at exit -------------------------------------------------------

TEST_F(RegistryTest, ShutdownAllCallsEveryPluginAndKeepsThemLoaded) {
  std::vector<std::string> called;
  std::mutex mutex;
  // Builds a static plugin object whose shutdown records its id under the mutex and then runs the
  // given body; called and mutex are captured by reference, id and body by value.
  auto object = [&](std::string id, std::function<PluginCallStatus()> body) {
    auto o = static_object(id);
    o.shutdown = [&, id, body] {
      std::lock_guard lock(mutex);
      called.push_back(id);
      return body();
    };
    return o;
  };
  {
    auto locked = registry_->lock_blocking();
    ASSERT_TRUE(locked->register_static_plugin("ok", object("ok", [] { return PluginCallStatus{}; }), {}));
    // The second plugin's shutdown reports a failure; the third throws.
    ASSERT_TRUE(locked->register_static_plugin(
        "fails", object("fails", [] {
          return PluginCallStatus(std::unexpected(PluginCallFailure{PluginCallFailure::Kind::Plugin, "no"}));
        }),
        {}));
    ASSERT_TRUE(locked->register_static_plugin(
        "throws", object("throws", []() -> PluginCallStatus { throw std::runtime_error("boom"); }), {}));
  }
  LogRecorder logs;
  // Passes no app, which matters for what the assertions at the end check.
  shutdown_all_plugins_on_exit(*registry_, nullptr);
  // All three shutdowns run even though one of them fails and one throws.
  EXPECT_EQ(called.size(), 3u);
  EXPECT_TRUE(logs.contains("🛑 Shutting down all plugins..."));
  EXPECT_TRUE(logs.contains("  Shutting down plugin: ok"));
  EXPECT_TRUE(logs.contains("    ❌ Failed to shutdown plugin fails: Plugin error: no"));
  EXPECT_TRUE(logs.contains("    ❌ Plugin 'throws' shutdown() panicked: boom"));
  // The closing success line is logged even though two of the shutdowns went wrong.
  EXPECT_TRUE(logs.contains("✅ All plugins shut down successfully"));
  // Unregistered; without an app their host-side traces cannot be cleared, so they stay loaded.
  auto locked = registry_->lock_blocking();
  EXPECT_TRUE(locked->plugins().empty());
  // All three plugins are parked.
  EXPECT_EQ(locked->parked_plugin_ids().size(), 3u);
}

}  // namespace
}  // namespace zelk::plugin_runtime::test
