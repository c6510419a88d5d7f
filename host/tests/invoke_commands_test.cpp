// The app command invoke_plugin_command in a headless app: its shared state,
// its arguments, and the real store's refusals ahead of the registry.

#include "plugins/commands.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/plugin_fixtures.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
namespace ps = plugin_store;

// Each test gets a headless app with the plugin commands, a registry holding the static plugin
// "echoer", and a runner. A plugin store is shared only by tests that make one.
class InvokeCommandTest : public ::testing::Test {
 protected:
  InvokeCommandTest() {
    shell::CommandSet table;
    add_plugins_commands(table);
    // The command table has to be in the app before `runner_` is created at the end of the
    // constructor.
    EXPECT_TRUE(app_.add_commands(std::move(table)));
    app_.handle().manage(registry_);
    // The guard is released explicitly before the runner starts, so no registry lock is held while
    // invocations can arrive.
    auto locked = registry_->lock_blocking();
    auto echo = std::make_shared<plugin_runtime::PluginCommand>();
    echo->name = "echo";
    // The command returns its argument text unchanged, so an answer equals the `args` that were
    // sent.
    echo->sync = [](std::string_view args) -> plugin_runtime::PluginCallResult { return std::string(args); };
    EXPECT_TRUE(locked->register_static_plugin(
        "echoer", plugin_runtime::StaticPluginObject{R"({"id":"echoer","name":"E","version":"1.0.0"})", {}, {}}, {echo}));
    locked.unlock();
    runner_.emplace(app_);
  }

  // Registers "echoer" in a fresh store and quarantines it there before sharing it. The registry's
  // copy stays loaded, so any refusal comes from the store.
  void manage_store() {
    auto store = test::open_store(temp_.path() / "data");
    ASSERT_TRUE(store) << store.error();
    ps::PluginRegistration registration;
    registration.id = "echoer";
    registration.name = "E";
    registration.version = "1.0.0";
    registration.active = temp_.path() / "data" / "plugins" / "echoer";
    ASSERT_TRUE(ps::register_plugin_in_store(*store, registration));
    // Quarantine is written before the store is shared, so the first invocation already sees it.
    ASSERT_TRUE(ps::quarantine_plugin_in_store(*store, "echoer", ps::QuarantineReason::RuntimePanic, "boom"));
    store_ = std::make_shared<ps::SharedPluginStore>(std::move(*store));
    app_.handle().manage(store_);
  }

  shell::CommandResult invoke(ordered_json args) {
    return runner_->invoke(shell::InvokeRequest{"invoke_plugin_command", std::move(args)});
  }

  // Declared before `app_` and `registry_`, whose initializers use `temp_` and `runtime_`. Members
  // initialize in declaration order, so moving these lines below would read uninitialized members.
  testing::TempDir temp_ = std::move(*testing::TempDir::create("zelk-invoke-cmd-"));
  // Two worker threads and two blocking threads.
  std::unique_ptr<os::Runtime> runtime_ = std::move(*os::Runtime::create(os::RuntimeOptions{2, 2}));
  static shell::AppOptions options(const std::filesystem::path& root) {
    shell::AppOptions o;
    // Only XDG_DATA_HOME and HOME are answered, both under the temporary root. Every other
    // variable reads as unset, so the app never sees the real user's directories.
    o.environment = [root](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return (root / "xdg").string();
      if (name == "HOME") return root.string();
      return std::nullopt;
    };
    return o;
  }

  shell::App app_{runtime_->executor(), options(temp_.path())};
  std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry_ =
      plugin_runtime::new_plugin_registry(plugin_runtime::RegistryOptions{nullptr, runtime_->blocking_executor(), {}});
  std::shared_ptr<ps::SharedPluginStore> store_;
  // An optional, so the runner is built last in the constructor body and destroyed first.
  std::optional<shell::HeadlessRunner> runner_;  // started once the commands are in
};

TEST_F(InvokeCommandTest, RefusedUntilTheStoreIsShared) {
  auto answer = invoke({{"pluginId", "echoer"}, {"command", "echo"}, {"args", 1}});
  ASSERT_FALSE(answer);
  // With no store shared at all, the command fails, and the message names `registryState`.
  EXPECT_THAT(answer.error(), HasSubstr("registryState"));
}

TEST_F(InvokeCommandTest, ArgumentsAndAnswers) {
  // An empty store has no quarantine, so the refusals tested here come from argument parsing and
  // the registry.
  auto empty = test::open_store(temp_.path() / "empty");
  ASSERT_TRUE(empty) << empty.error();
  app_.handle().manage(std::make_shared<ps::SharedPluginStore>(std::move(*empty)));

  auto echoed = invoke({{"pluginId", "echoer"}, {"command", "echo"}, {"args", {{"b", 1}, {"a", 2}}}});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->dump(), R"({"b":1,"a":2})");

  // Leaving out `command` fails argument parsing before any plugin lookup.
  auto missing = invoke({{"pluginId", "echoer"}, {"args", 1}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("invalid args `command` for command `invoke_plugin_command`"));

  // An unknown plugin id is reported as a serialized not-found record in the error text.
  EXPECT_EQ(invoke({{"pluginId", "nobody"}, {"command", "echo"}, {"args", nullptr}}).error(),
            R"J({"code":"not-found","message":"Command not found: echo (plugin: nobody)"})J");
}

TEST_F(InvokeCommandTest, QuarantineInTheStoreWinsOverPendingRestart) {
  manage_store();
  // Although the registry still has "echoer" loaded, the store's quarantine answers first.
  EXPECT_EQ(invoke({{"pluginId", "echoer"}, {"command", "echo"}, {"args", 1}}).error(),
            R"J({"code":"blocked","message":"Plugin 'echoer' is quarantined","reason":"quarantined","pluginId":"echoer"})J");
}

// A store held by someone else (a save in progress) is waited for off the
// runtime, and its refusal still comes first; a poisoned one answers the lock error.
TEST_F(InvokeCommandTest, ABusyStoreIsWaitedForAndAPoisonedOneRefuses) {
  manage_store();
  // The guard is moved out of the inner scope, so the store stays locked after `locked` is gone.
  std::optional<ps::SharedPluginStore::Guard> held;
  {
    auto locked = store_->lock();
    ASSERT_TRUE(locked);
    held.emplace(std::move(*locked));
  }
  // The lock is released after 100 ms. The invoke below must wait for it instead of failing at
  // once.
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    held.reset();
  });
  const auto waited = invoke({{"pluginId", "echoer"}, {"command", "echo"}, {"args", 1}});
  // Joined before the ASSERT. An early return with a joinable `std::thread` would call
  // std::terminate.
  release.join();
  ASSERT_FALSE(waited);
  // Even after waiting, the answer is the store's quarantine refusal.
  EXPECT_THAT(waited.error(), HasSubstr(R"("code":"blocked")"));

  try {
    auto locked = store_->lock();
    ASSERT_TRUE(locked);
    // Throwing while the guard is alive unwinds through it, and that leaves the store's lock
    // poisoned for the next invoke.
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  const auto poisoned = invoke({{"pluginId", "echoer"}, {"command", "echo"}, {"args", 1}});
  ASSERT_FALSE(poisoned);
  // The poisoned lock is reported as a `lock` record, not as the quarantine refusal.
  EXPECT_THAT(poisoned.error(), HasSubstr(R"("code":"lock")"));
  EXPECT_THAT(poisoned.error(), HasSubstr("poisoned lock"));
}

}  // namespace
}  // namespace zelk::host
