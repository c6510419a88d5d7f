// Host-side and plugin-to-plugin calls: dispatch_registry_command,
// call_command_handler and the host dispatcher a plugin reaches through its
// context.

#include "registry_support.hpp"
#include "zelk/plugin_runtime/dispatch.hpp"

namespace zelk::plugin_runtime::test {
namespace {

class DispatchTest : public RegistryEnv {
 protected:
  DispatchTest() { id_ = load(fixtures::fixture_good); }

  PluginCommandOutcome dispatch(std::string plugin, std::string command, Json args = nullptr,
                                std::shared_ptr<PluginStoreAccess> store = nullptr) {
    return run(dispatch_registry_command(registry_, std::move(store), std::move(plugin), std::move(command),
                                         std::move(args)));
  }

  void install_dispatcher() {
    services_.dispatcher_slot->install(std::make_shared<HostPluginDispatcher>(
        registry_, app(), [store = store_](const shell::AppHandle&) -> std::shared_ptr<PluginStoreAccess> {
          return store;
        }));
  }

  std::string id_;
};

TEST_F(DispatchTest, RepliesAndErrors) {
  // Member order of the argument reaches the plugin unchanged.
  EXPECT_EQ(dispatch(id_, "echo", Json::parse(R"({"b":1,"a":2})"))->dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(dispatch(id_, "echo", "word").value(), "word");

  auto invalid = dispatch(id_, "invalid-json");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Plugin returned invalid JSON: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(dispatch(id_, "fail").error(), plugin_api::PluginError::from_plugin("fixture failure"));
  // The panic reaches the awaiting task as PluginPanic.
  auto caught = run([](std::shared_ptr<SharedPluginRegistry> reg, std::string id) -> boost::asio::awaitable<std::string> {
    try {
      (void)co_await dispatch_registry_command(reg, nullptr, id, "panic", nullptr);
    } catch (const PluginPanic& panic) {
      co_return panic.what();
    }
    co_return "no panic";
  }(registry_, id_));
  EXPECT_EQ(caught, "fixture panic");
  EXPECT_EQ(in_flight(id_), 0u);
  // No strikes on this road.
  EXPECT_EQ(strikes_->panic_count(id_), 0u);
}

TEST_F(DispatchTest, UnknownCommandListsTheRegisteredOnes) {
  LogRecorder logs;
  EXPECT_EQ(dispatch(id_, "nope").error().message, "Command not found: nope (plugin: fixture-good)");
  EXPECT_TRUE(logs.contains("❌ Command 'nope' not found on plugin 'fixture-good'. Registered commands: [\"dispatch\""));
  EXPECT_EQ(dispatch("absent", "echo").error().message, "Command not found: echo (plugin: absent)");
  EXPECT_TRUE(logs.contains("❌ Command 'echo' not found on plugin 'absent'. Registered commands: []"));
}

TEST_F(DispatchTest, StoreRefusalIsAskedFirst) {
  store_->refuse(id_, {plugin_api::BlockReason::Quarantined, "Plugin 'fixture-good' is quarantined"});
  EXPECT_EQ(dispatch(id_, "echo", 1, store_).error().message, "Plugin 'fixture-good' is quarantined");
  // A store that cannot be locked is not asked.
  auto poisoned = std::make_shared<ScriptedStore>();
  poisoned->poison();
  EXPECT_EQ(dispatch(id_, "echo", 1, poisoned).value(), 1);
}

TEST_F(DispatchTest, HandlerCallTakesNoLock) {
  std::shared_ptr<const PluginCommand> command;
  {
    auto locked = registry_->lock_blocking();
    auto guard = locked->acquire_plugin_command(id_, "echo");
    ASSERT_TRUE(guard);
    command = guard->shared_command();
    // Held while the call runs: a call that needed the lock would never end.
    auto reply = run(call_command_handler(command, Json{{"k", "v"}}, registry_->blocking_executor()));
    EXPECT_EQ(reply.value(), (Json{{"k", "v"}}));
  }
}

TEST_F(DispatchTest, PluginCallsAnotherPluginThroughTheHostDispatcher) {
  install_dispatcher();
  ASSERT_TRUE(add_static("other", {sync_command("echo", [](std::string_view args) -> PluginCallResult {
                           return "{\"other got\":" + std::string(args) + "}";
                         })}));
  // The called command runs while the caller is itself a running command.
  EXPECT_EQ(invoke(id_, "dispatch", 5).value(), (Json{{"other got", 5}}));

  store_->refuse("other", {plugin_api::BlockReason::Disabled, "Plugin 'other' is disabled"});
  EXPECT_EQ(invoke(id_, "dispatch", 5).error(), "Plugin 'other' is disabled");
  EXPECT_EQ(in_flight(id_), 0u);
  EXPECT_EQ(in_flight("other"), 0u);
  // The slot (shared by the plugin's context) holds the registry: empty it to let both go.
  services_.dispatcher_slot->install(nullptr);
}

TEST_F(DispatchTest, SummariesFollowTheRegistry) {
  HostPluginDispatcher dispatcher(registry_, app(), {});
  auto summaries = dispatcher.plugin_summaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].id, "fixture-good");
  EXPECT_EQ(summaries[0].name, "Fixture Good");
  EXPECT_EQ(summaries[0].version, "1.2.3");

  ASSERT_TRUE(add_static("later", {}));
  EXPECT_EQ(dispatcher.plugin_summaries().size(), 2u);
  ASSERT_EQ(run(unload_plugin(registry_, app(), id_)), UnloadOutcome::Unloaded);
  summaries = dispatcher.plugin_summaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].id, "later");
}

}  // namespace
}  // namespace zelk::plugin_runtime::test
