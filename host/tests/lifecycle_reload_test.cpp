// Activation and reload with automatic rollback, on fixture plugins installed
// in a temporary application directory.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "plugins/lifecycle/reload.hpp"
#include "plugins/lifecycle/unload.hpp"
#include "support/lifecycle_env.hpp"
#include "zelk/plugin_store/install_dirs.hpp"

namespace zelk::host::test {
namespace {

// Adds a reload helper to LifecycleEnv, passing the test's registry, base() and app() to the
// reload lifecycle.
class ReloadTest : public LifecycleEnv {
 protected:
  ManifestResult reload(std::string id) {
    return run(reload_plugin_lifecycle(registry_, std::move(id), base(), app()));
  }
};

// The first activation of an installed plugin takes the first-install path. It emits one
// `plugin:reloaded` event with a null `tx_id` and an `ack_timeout_ms` of 12000.
TEST_F(ReloadTest, ActivationFromInstallDirTellsTheInterface) {
  install("fixture-good", fixtures::fixture_good, "1.2.3");
  auto manifest = activate("fixture-good");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->id, "fixture-good");
  EXPECT_EQ(manifest->version, "1.2.3");

  auto events = payloads("plugin:reloaded");
  ASSERT_EQ(events.size(), 1u);
  // Dumps are compared, so the event's key order matters as well as its values.
  EXPECT_EQ(events[0].dump(), (Json{{"plugin_id", "fixture-good"},
                                    {"manifest", plugin_api::to_json_value(*manifest)},
                                    {"tx_id", nullptr},
                                    {"ack_timeout_ms", 12000}})
                                  .dump());
  EXPECT_TRUE(logs_.contains("✅ Plugin 'fixture-good' activated in-place (first-install path)"));
  EXPECT_EQ(*invoke("fixture-good", "echo", Json{{"a", 1}}), (Json{{"a", 1}}));
}

// The caller's id names the plugin up to the load; the declared one after it.
TEST_F(ReloadTest, DeclaredIdWinsAfterTheLoad) {
  // The directory and the caller's id are "renamed", but the library inside declares
  // "fixture-good".
  const auto dir = install_dir("renamed");
  fs::create_directories(dir);
  fs::copy_file(fixtures::fixture_good, dir / "plugin.so");
  auto manifest = run(reload_plugin_from_install_dir(registry_, "renamed", dir, base(), app(), std::nullopt));
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->id, "fixture-good");
  // Log lines before the load use the caller's id "renamed", and the one after it uses the
  // declared id.
  EXPECT_TRUE(logs_.contains("🆕 Plugin 'renamed' — activating freshly installed bundle from " + dir.string()));
  EXPECT_TRUE(logs_.contains("  Located dylib for 'renamed': " + (dir / "plugin.so").string()));
  EXPECT_TRUE(logs_.contains("✅ Plugin 'fixture-good' activated in-place (first-install path)"));
  EXPECT_EQ(payloads("plugin:reloaded").at(0)["plugin_id"], "fixture-good");
  EXPECT_TRUE(is_registered("fixture-good"));
  // Only the declared id ends up registered.
  EXPECT_FALSE(is_registered("renamed"));
}

TEST_F(ReloadTest, ActivatingALoadedPluginReloadsIt) {
  install("fixture-good", fixtures::fixture_good, "1.2.3");
  ASSERT_TRUE(activate("fixture-good").has_value());
  // The install directory is not looked at on this path.
  auto again = run(activate_plugin(registry_, "fixture-good", "/nonexistent", base(), app()));
  ASSERT_TRUE(again.has_value()) << again.error();
  auto events = payloads("plugin:reloaded");
  ASSERT_EQ(events.size(), 2u);
  // The reload event has only `plugin_id` and `manifest`, with no `tx_id` or `ack_timeout_ms`,
  // unlike the first-install event.
  EXPECT_EQ(events[1].dump(),
            (Json{{"plugin_id", "fixture-good"}, {"manifest", plugin_api::to_json_value(*again)}}).dump());
  EXPECT_TRUE(logs_.contains("✅ Plugin 'fixture-good' hot-reloaded (ManualOrInstall)"));
}

TEST_F(ReloadTest, TwoActivationsTogetherLoadOnceThenReload) {
  install("fixture-good", fixtures::fixture_good, "1.2.3");
  // `use_future` turns each coroutine into a std::future, so both activations run on the runtime
  // at once.
  auto start = [&] {
    return boost::asio::co_spawn(runtime_->executor(),
                                 activate_plugin(registry_, "fixture-good", install_dir("fixture-good"), base(), app()),
                                 boost::asio::use_future);
  };
  auto first = start();
  auto second = start();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  // Exactly one fresh load and one hot reload: the second activation found the plugin already
  // loaded.
  EXPECT_EQ(logs_.matching("activating freshly installed bundle").size(), 1u);
  EXPECT_EQ(logs_.matching("hot-reloaded").size(), 1u);
  EXPECT_TRUE(is_registered("fixture-good"));
}

TEST_F(ReloadTest, AlreadyLoadedPluginIsNotReplacedByASecondLoad) {
  install("fixture-good", fixtures::fixture_good, "1.2.3");
  ASSERT_TRUE(activate("fixture-good").has_value());
  auto second = run(reload_plugin_from_install_dir(registry_, "fixture-good", install_dir("fixture-good"), base(),
                                                   app(), std::nullopt));
  ASSERT_FALSE(second.has_value());
  // Loading from the install directory again is refused, and the running instance is kept.
  EXPECT_EQ(second.error(), "load_plugin_from_library failed for 'fixture-good': Plugin 'fixture-good' is already loaded");
  EXPECT_EQ(*invoke("fixture-good", "echo", Json(7)), Json(7));
}

TEST_F(ReloadTest, ActivationRefusals) {
  const auto empty = install_dir("fixture-empty");
  fs::create_directories(empty);
  // A transaction id does not change the refusal for an empty directory.
  auto none = run(reload_plugin_from_install_dir(registry_, "fixture-empty", empty, base(), app(), "tx-1"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(),
            "No library found in install directory for plugin 'fixture-empty' (" + empty.string() + ")");

  auto not_loaded = reload("fixture-good");
  ASSERT_FALSE(not_loaded.has_value());
  // Reload only works on dynamically loaded plugins. This one was never activated, and no event is
  // sent.
  EXPECT_EQ(not_loaded.error(), "Plugin 'fixture-good' is not loaded or is a static plugin");
  EXPECT_TRUE(payloads("plugin:reloaded").empty());
}

TEST_F(ReloadTest, TransactionIdAndSendFailure) {
  install("fixture-good", fixtures::fixture_good, "1.2.3");
  auto with_tx = run(reload_plugin_from_install_dir(registry_, "fixture-good", install_dir("fixture-good"), base(),
                                                    app(), "tx-9"));
  ASSERT_TRUE(with_tx.has_value()) << with_tx.error();
  // A given transaction id reaches the event's `tx_id`.
  EXPECT_EQ(payloads("plugin:reloaded").at(0)["tx_id"], "tx-9");

  install("fixture-reload", fixtures::fixture_reload_a, "1.0.0");
  // The sink fails from here on, and is reset right after the activation.
  sink_->fail_with("interface gone");
  auto sent = activate("fixture-reload");
  sink_->fail_with(std::nullopt);
  ASSERT_FALSE(sent.has_value());
  // Only the event failed: the error is about sending, not about loading.
  EXPECT_EQ(sent.error(), "Failed to emit plugin:reloaded event: interface gone");
  // Loaded and answering all the same.
  EXPECT_EQ(*invoke("fixture-reload", "variant"), Json("a"));
}

// A failed post_init ends the activation with its text and unloads again,
// also under a lifecycle lock the caller already holds (no second lock).
TEST_F(ReloadTest, FailedPostInitEndsTheActivation) {
  // Each lock mode gets its own static plugin id, so the two runs don't touch each other's
  // registration.
  for (auto held : {LifecycleLock::NotHeld, LifecycleLock::Held}) {
    SCOPED_TRACE(static_cast<int>(held));
    const std::string id = held == LifecycleLock::Held ? "static-held" : "static-free";
    {
      auto locked = registry_->lock_blocking();
      // The callable in this static plugin fails with a Message "no config", which the activation
      // reports as its post_init failure.
      plugin_runtime::StaticPluginObject object{R"({"id":")" + id + R"(","name":"S","version":"1.0.0"})", [] {
        return plugin_runtime::PluginCallStatus(
            std::unexpected(plugin_runtime::PluginCallFailure{plugin_runtime::PluginCallFailure::Kind::Message, "no config"}));
      }, {}};
      ASSERT_TRUE(locked->register_static_plugin(id, std::move(object), {}).has_value());
    }
    auto finish = [&]() -> boost::asio::awaitable<ManifestResult> {
      std::optional<core::AsyncMutexGuard> guard;
      // In the Held case, the guard is taken before finish_plugin_activation and lives until it
      // returns.
      if (held == LifecycleLock::Held) guard.emplace(co_await lock_plugin_lifecycle(registry_, id));
      co_return co_await finish_plugin_activation(registry_, id, app(), held);
    };
    auto done = run(finish());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "post_init failed for '" + id + "': no config");
    EXPECT_TRUE(logs_.contains("❌ post_init failed for '" + id + "': no config"));
  }
}

TEST_F(ReloadTest, ReloadRunsTheNewPayload) {
  install("fixture-reload", fixtures::fixture_reload_a, "1.0.0");
  ASSERT_TRUE(activate("fixture-reload").has_value());
  EXPECT_EQ(*invoke("fixture-reload", "variant"), Json("a"));
  // Overwriting the library in the install directory is all a reload needs to pick up variant b.
  fs::copy_file(fixtures::fixture_reload_b, install_dir("fixture-reload") / "plugin.so",
                fs::copy_options::overwrite_existing);
  auto reloaded = reload("fixture-reload");
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error();
  EXPECT_EQ(*invoke("fixture-reload", "variant"), Json("b"));
}

TEST_F(ReloadTest, CorruptFreshLibraryRollsBackToPrevious) {
  // The last argument installs version 1 as the previous version, which makes rollback possible.
  install("fixture-recover", fixtures::fixture_recover_v2, "2.0.0", fixtures::fixture_recover_v1);
  ASSERT_TRUE(activate("fixture-recover").has_value());
  EXPECT_EQ(*invoke("fixture-recover", "version"), Json("2.0.0"));
  // Plain text at the library path, so the reload's load fails.
  write_text(install_dir("fixture-recover") / "plugin.so", "this is not a shared library");

  auto reloaded = reload("fixture-recover");
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error();
  // The reload still succeeds, but with the rolled-back manifest 1.0.0.
  EXPECT_EQ(reloaded->version, "1.0.0");
  EXPECT_EQ(logs_.matching("❌ Reload failed for 'fixture-recover': ").size(), 1u);
  EXPECT_TRUE(logs_.contains("— attempting rollback"));
  auto incidents = payloads("plugin:incident");
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["kind"], "PLUGIN_ROLLBACK");
  EXPECT_EQ(incidents[0]["detail"], "Auto rollback after reload failure");
  EXPECT_EQ(payloads("plugin:reloaded").back()["manifest"]["version"], "1.0.0");

  auto stored = record("fixture-recover");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->version, "1.0.0");
  // The rollback uses up the previous version, so the record has none left, and its health is
  // Healthy.
  EXPECT_FALSE(stored->paths.previous.has_value());
  EXPECT_EQ(stored->health.status, ps::PluginHealthStatus::Healthy);
  EXPECT_EQ(*invoke("fixture-recover", "version"), Json("1.0.0"));
}

TEST_F(ReloadTest, CorruptFreshLibraryWithoutPreviousFails) {
  install("fixture-recover", fixtures::fixture_recover_v2, "2.0.0");
  ASSERT_TRUE(activate("fixture-recover").has_value());
  write_text(install_dir("fixture-recover") / "plugin.so", "garbage");

  // With no previous version, both the reload and the rollback fail, and the error joins the two
  // reasons.
  auto reloaded = reload("fixture-recover");
  ASSERT_FALSE(reloaded.has_value());
  EXPECT_TRUE(reloaded.error().starts_with("Reload failed (")) << reloaded.error();
  EXPECT_TRUE(reloaded.error().ends_with(") and rollback failed: No previous version available to roll back to"))
      << reloaded.error();
  // The failed reload leaves the plugin unregistered. No rollback incident is sent, and the record
  // still says 2.0.0.
  EXPECT_FALSE(is_registered("fixture-recover"));
  EXPECT_TRUE(payloads("plugin:incident").empty());
  EXPECT_EQ(record("fixture-recover")->version, "2.0.0");
}

}  // namespace
}  // namespace zelk::host::test
