// invoke_plugin_command with fixture libraries and static plugins: answers,
// store refusals, not-found texts, where handlers run, the time limit,
// panics and the strikes that quarantine.

#include <condition_variable>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "registry_support.hpp"
#include "zelk/os/threads.hpp"

namespace zelk::plugin_runtime::test {
namespace {

// The good fixture library is loaded for every test, and id_ holds its id.
class InvokeTest : public RegistryEnv {
 protected:
  InvokeTest() { id_ = load(fixtures::fixture_good); }

  // A follow-up that only records, so the quarantined plugin stays loaded.
  void record_follow_ups() {
    // The registry calls the follow-up with the registry, the app, the id and the cause once a
    // plugin is quarantined; records are kept under follow_mutex_ because the test reads them
    // afterwards.
    registry_->set_quarantine_follow_up(
        [this](std::shared_ptr<SharedPluginRegistry>, shell::AppHandle, std::string id, QuarantineCause cause) {
          std::lock_guard lock(follow_mutex_);
          follow_ups_.emplace_back(std::move(id), cause);
        });
  }

  std::string id_;
  std::mutex follow_mutex_;  // guards follow_ups_
  std::vector<std::pair<std::string, QuarantineCause>> follow_ups_;
};

// A started call that ends only when the test says so.
struct HeldCall {
  std::mutex mutex;
  std::vector<AsyncCompletionHandler> pending;  // guarded by mutex

  // Each start stores its completion and returns a call object without finishing, so the call
  // stays in flight until finish_all.
  PluginCommand::AsyncStarter starter() {
    return [this](std::string_view, AsyncCompletionHandler done) {
      std::lock_guard lock(mutex);
      pending.push_back(std::move(done));
      return std::make_shared<AsyncCommandCall>();
    };
  }
  // The pending completions are swapped out under the lock and called outside it, so a completion
  // that starts another held call does not wait on a mutex this thread already holds.
  void finish_all(std::string text) {
    std::vector<AsyncCompletionHandler> calls;
    {
      std::lock_guard lock(mutex);
      calls.swap(pending);
    }
    for (auto& done : calls) done(text);
  }
};

// A case expects either a value or an error that starts with error_prefix; value decides which.
struct AnswerCase {
  const char* command;
  Json args;
  std::optional<Json> value;     // expected value, or
  std::string error_prefix = {}; // expected start of the error text
};

TEST_F(InvokeTest, AnswersFromTheFixture) {
  const std::vector<AnswerCase> cases = {
      {"echo", Json::parse(R"J({"b":1,"a":[true,null]})J"), Json::parse(R"J({"b":1,"a":[true,null]})J")},
      {"ready", nullptr, Json{{"ready", true}}},
      {"pending", 7, Json{{"pending", 7}}},
      {"emit", Json{{"x", 1}}, Json(nullptr)},
      {"invalid-json", nullptr, std::nullopt, "Plugin returned invalid JSON: EOF while parsing a value at line 1 column 0"},
      {"fail", nullptr, std::nullopt, "Plugin error: fixture failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = invoke(id_, c.command, c.args);
    if (c.value) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->dump(), c.value->dump());  // member order too
    } else {
      ASSERT_FALSE(answer);
      // rfind(prefix, 0) == 0 is a starts-with test: it searches only from position 0.
      EXPECT_EQ(answer.error().rfind(c.error_prefix, 0), 0u) << answer.error();
    }
  }
  EXPECT_EQ(in_flight(id_), 0u);
  // A plugin error or invalid JSON is a plain failure and raises no panic or timeout notice.
  EXPECT_TRUE(notice_names().empty());
}

TEST_F(InvokeTest, UnknownPluginOrCommandIsNotFound) {
  LogRecorder logs;
  // The not-found error is a JSON record with code "not-found", and the log line lists the plugins
  // that are loaded.
  EXPECT_EQ(invoke("nobody", "echo").error(),
            R"J({"code":"not-found","message":"Command not found: echo (plugin: nobody)"})J");
  EXPECT_TRUE(logs.contains(R"J(❓ Command 'echo' not found — plugin 'nobody' not loaded. Loaded plugins: ["fixture-good"])J"));

  EXPECT_EQ(invoke(id_, "missing").error(),
            R"J({"code":"not-found","message":"Command not found: missing (plugin: fixture-good)"})J");
  EXPECT_TRUE(logs.contains("❓ Command 'missing' not found — plugin 'fixture-good' is loaded with 12 other command(s): [\"dispatch\", \"echo\""));
}

// The id "a" and the command "b:c" would read the same as "a:b" with "c" if they were joined with
// a colon; the test expects lookups to keep id and command apart.
TEST_F(InvokeTest, ColonsInIdOrCommandReachNoOtherPlugin) {
  std::atomic<int> calls{0};
  ASSERT_TRUE(add_static("a", {sync_command("b:c", [&](std::string_view) -> PluginCallResult {
                           ++calls;
                           return std::string("\"a's command\"");
                         })}));
  EXPECT_EQ(invoke("a:b", "c").error(), R"J({"code":"not-found","message":"Command not found: c (plugin: a:b)"})J");
  EXPECT_EQ(invoke("a", "b").error(), R"J({"code":"not-found","message":"Command not found: b (plugin: a)"})J");
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(invoke("a", "b:c").value(), "a's command");
}

TEST_F(InvokeTest, StoreRefusalsComeFirst) {
  std::atomic<int> calls{0};
  ASSERT_TRUE(add_static("counted", {sync_command("v", [&](std::string_view) -> PluginCallResult {
                           ++calls;
                           return std::string("1");
                         })}));
  // The store is asked before the plugin is looked up, and its reason is written in kebab-case
  // together with the plugin id.
  store_->refuse("counted", {plugin_api::BlockReason::Disabled, "Plugin 'counted' is disabled"});
  EXPECT_EQ(invoke("counted", "v").error(),
            R"J({"code":"blocked","message":"Plugin 'counted' is disabled","reason":"disabled","pluginId":"counted"})J");
  // A plugin the store refuses is not looked up either.
  store_->refuse("ghost", {plugin_api::BlockReason::PendingRestart, "Plugin 'ghost' requires a restart before use"});
  EXPECT_EQ(invoke("ghost", "v").error(),
            R"J({"code":"blocked","message":"Plugin 'ghost' requires a restart before use","reason":"pending-restart","pluginId":"ghost"})J");

  // On this path a store that cannot be locked fails the call with a "lock" record, unlike
  // dispatch_registry_command, which skips such a store.
  auto poisoned = std::make_shared<ScriptedStore>();
  poisoned->poison();
  EXPECT_EQ(invoke("counted", "v", nullptr, poisoned).error(),
            R"J({"code":"lock","message":"Failed to lock registry: poisoned lock: another task failed inside"})J");
  // Each refused or failed call stopped before the handler ran.
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(InvokeTest, SynchronousHandlersRunOnTheBlockingPoolWithoutLimit) {
  std::string thread;
  // The thread name shows where a synchronous handler runs, and the expected name prefix is
  // "zelk-blocking".
  ASSERT_TRUE(add_static("where", {sync_command("name", [&](std::string_view) -> PluginCallResult {
                           thread = os::current_thread_name();
                           return std::string("null");
                         })}));
  ASSERT_TRUE(invoke("where", "name"));
  EXPECT_EQ(thread.rfind("zelk-blocking", 0), 0u) << thread;
  // Longer than the 500 ms limit: a synchronous command is not limited.
  EXPECT_EQ(invoke(id_, "slow", 700).value(), (Json{{"slept", 700}}));
}

TEST_F(InvokeTest, LongRunningAsyncCommandIsNotLimited) {
  // Unlike the held commands below, which are made without the trailing true, this command is
  // expected to run past 500 ms without timing out.
  ASSERT_TRUE(add_static("patient", {async_command(
                                        "wait",
                                        [](std::string_view, AsyncCompletionHandler done) {
                                          // The completion is moved into a detached thread, so it
                                          // is called from a thread the registry does not own.
                                          std::thread([done = std::move(done)] {
                                            std::this_thread::sleep_for(700ms);
                                            done(std::string("\"done\""));
                                          }).detach();
                                          return std::make_shared<AsyncCommandCall>();
                                        },
                                        true)}));
  EXPECT_EQ(invoke("patient", "wait").value(), "done");
  EXPECT_TRUE(notice_names().empty());
}

TEST_F(InvokeTest, AsyncCommandPastTheLimitTimesOutAndStaysCounted) {
  HeldCall held;
  ASSERT_TRUE(add_static("stuck", {async_command("scan", held.starter())}));
  LogRecorder logs;
  // The timeout record carries timeoutMs, and a plugin:timed_out notice counts the strike as 1 of
  // the 3 that quarantine.
  EXPECT_EQ(invoke("stuck", "scan").error(),
            R"J({"code":"timeout","message":"Plugin 'stuck' command 'scan' timed out after 500ms","timeoutMs":500})J");
  EXPECT_TRUE(logs.contains("plugin 'stuck:scan' timed out after 500ms"));
  const auto timed_out = payloads("plugin:timed_out");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].dump(),
            R"J({"plugin_id":"stuck","command":"scan","timeout_ms":500,"timeout_count":1,"will_quarantine":false})J");

  // The late result is dropped; only then does the count go down.
  EXPECT_EQ(in_flight("stuck"), 1u);
  held.finish_all("\"late\"");
  // The count drops asynchronously after the late completion, so the test polls with a 5 s bound
  // instead of checking once.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (in_flight("stuck") != 0u && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(in_flight("stuck"), 0u);
}

TEST_F(InvokeTest, CallThatDropsItsCompletionFailsWithoutAStrike) {
  // The completion handler is destroyed without being called, and the registry reports this as a
  // closed reply channel with code "unknown", raising no notice and counting no strike.
  ASSERT_TRUE(add_static("dropper", {async_command("lost", [](std::string_view, AsyncCompletionHandler) {
                           return std::make_shared<AsyncCommandCall>();  // the completion goes unused
                         })}));
  LogRecorder logs;
  EXPECT_EQ(invoke("dropper", "lost").error(),
            R"J({"code":"unknown","message":"Plugin 'dropper' command 'lost' failed: reply channel closed"})J");
  EXPECT_TRUE(logs.contains("plugin 'dropper:lost' join failed: reply channel closed"));
  EXPECT_TRUE(notice_names().empty());
  EXPECT_EQ(in_flight("dropper"), 0u);
}

TEST_F(InvokeTest, StrikesCountedOnlyByTheRegistryQuarantine) {
  // Counters the app does not manage: only the registry knows them.
  auto strikes = std::make_shared<SessionStrikes>();
  // This registry gets its own SessionStrikes, so panics here are counted there and not in the
  // fixture's strikes_.
  auto registry = new_plugin_registry(RegistryOptions{strikes, runtime_->blocking_executor(), short_timings()});
  std::vector<std::string> follow_ups;
  std::mutex follow_mutex;
  registry->set_quarantine_follow_up(
      [&](std::shared_ptr<SharedPluginRegistry>, shell::AppHandle, std::string id, QuarantineCause) {
        std::lock_guard lock(follow_mutex);
        follow_ups.push_back(std::move(id));
      });
  {
    auto locked = registry->lock_blocking();
    // The registry is locked only to register the plugin, and the lock is released before any call
    // is made.
    ASSERT_TRUE(locked->register_static_plugin(
        "lonely", static_object("lonely"),
        {sync_command("boom", [](std::string_view) -> PluginCallResult { throw std::runtime_error("kaput"); })}));
  }
  for (int i = 0; i < 3; ++i) {
    // A std::runtime_error thrown by a synchronous handler is reported as a panic that carries its
    // what() text.
    EXPECT_EQ(run(invoke_plugin_command(registry, store_, app(), "lonely", "boom", nullptr)).error(),
              R"J({"code":"panic","message":"Plugin 'lonely' panicked: kaput"})J");
  }
  EXPECT_EQ(strikes->panic_count("lonely"), 3u);
  EXPECT_EQ(strikes_->panic_count("lonely"), 0u);
  // Each panic emits plugin:panicked, and the third one is followed by plugin:quarantined.
  EXPECT_EQ(notice_names(),
            (std::vector<std::string>{"plugin:panicked", "plugin:panicked", "plugin:panicked", "plugin:quarantined"}));
  ASSERT_EQ(store_->quarantines().size(), 1u);
  // The quarantine goes to the shared store_ and records the count and the last message.
  EXPECT_EQ(store_->quarantines()[0].last_error, "Panicked 3 times in this session (last: kaput)");
  std::lock_guard lock(follow_mutex);
  EXPECT_EQ(follow_ups, std::vector<std::string>{"lonely"});
}

TEST_F(InvokeTest, ThirdPanicQuarantines) {
  record_follow_ups();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(invoke(id_, "panic").error(),
              R"J({"code":"panic","message":"Plugin 'fixture-good' panicked: fixture panic"})J");
  }
  EXPECT_EQ(notice_names(),
            (std::vector<std::string>{"plugin:panicked", "plugin:panicked", "plugin:panicked", "plugin:quarantined"}));
  const auto panicked = payloads("plugin:panicked");
  // The first notice has panic_count 1 and will_quarantine false; the third reaches 3 and sets
  // will_quarantine true.
  EXPECT_EQ(panicked[0].dump(),
            R"J({"plugin_id":"fixture-good","message":"fixture panic","panic_count":1,"will_quarantine":false})J");
  EXPECT_EQ(panicked[2].dump(),
            R"J({"plugin_id":"fixture-good","message":"fixture panic","panic_count":3,"will_quarantine":true})J");
  EXPECT_EQ(payloads("plugin:quarantined")[0].dump(),
            R"J({"plugin_id":"fixture-good","reason":"runtime_panic","message":"fixture panic","panic_count":3})J");
  const auto quarantines = store_->quarantines();
  ASSERT_EQ(quarantines.size(), 1u);
  EXPECT_EQ(quarantines[0].cause, QuarantineCause::RuntimePanic);
  EXPECT_EQ(quarantines[0].last_error, "Panicked 3 times in this session (last: fixture panic)");
  {
    std::lock_guard lock(follow_mutex_);
    EXPECT_EQ(follow_ups_, (std::vector<std::pair<std::string, QuarantineCause>>{
                               {"fixture-good", QuarantineCause::RuntimePanic}}));
  }
  // Once quarantined, the store refuses further calls, so even echo now fails as blocked.
  EXPECT_EQ(
      invoke(id_, "echo").error(),
      R"J({"code":"blocked","message":"Plugin 'fixture-good' is quarantined","reason":"quarantined","pluginId":"fixture-good"})J");
}

TEST_F(InvokeTest, AsyncPanicIsCaughtAndCounted) {
  auto answer = invoke(id_, "panic-async");
  ASSERT_FALSE(answer);
  // An async panic comes back as the same error record, which read_plugin_command_error decodes;
  // one strike is counted.
  auto record = plugin_api::read_plugin_command_error(answer.error());
  ASSERT_TRUE(record) << answer.error();
  EXPECT_EQ(record->code, plugin_api::PluginCommandErrorCode::Panic);
  EXPECT_EQ(strikes_->panic_count(id_), 1u);
}

TEST_F(InvokeTest, TwoPanicsAndTwoTimeoutsDoNotQuarantine) {
  record_follow_ups();
  HeldCall held;
  ASSERT_TRUE(add_static("mixed", {async_command("scan", held.starter()),
                                   sync_command("boom", [](std::string_view) -> PluginCallResult {
                                     throw std::runtime_error("host-side boom");
                                   })}));
  // Panics and timeouts are counted separately, so two of each leaves both counts under the three
  // that quarantine.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(invoke("mixed", "boom").error(), R"J({"code":"panic","message":"Plugin 'mixed' panicked: host-side boom"})J");
    EXPECT_FALSE(invoke("mixed", "scan"));
  }
  EXPECT_EQ(strikes_->panic_count("mixed"), 2u);
  EXPECT_EQ(strikes_->timeout_count("mixed"), 2u);
  EXPECT_TRUE(payloads("plugin:quarantined").empty());
  EXPECT_TRUE(store_->quarantines().empty());
  // This ends the two timed-out scans so their late results are dropped before held goes out of
  // scope.
  held.finish_all("null");
}

TEST_F(InvokeTest, ThirdTimeoutQuarantinesWithTheCommand) {
  record_follow_ups();
  HeldCall held;
  ASSERT_TRUE(add_static("slowpoke", {async_command("scan", held.starter())}));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(invoke("slowpoke", "scan"));
  EXPECT_EQ(notice_names().back(), "plugin:quarantined");
  // The third timeout sets will_quarantine, and the quarantine payload names the command and the
  // limit.
  EXPECT_EQ(payloads("plugin:timed_out").back()["will_quarantine"], true);
  EXPECT_EQ(payloads("plugin:quarantined")[0].dump(),
            R"J({"plugin_id":"slowpoke","reason":"timeout","command":"scan","timeout_ms":500,"timeout_count":3})J");
  ASSERT_EQ(store_->quarantines().size(), 1u);
  EXPECT_EQ(store_->quarantines()[0].last_error, "Command 'scan' timed out 3 times in this session (500ms limit)");
  // This releases the three held scans before the test ends.
  held.finish_all("null");
}

TEST_F(InvokeTest, WithoutAFollowUpTheQuarantinedPluginStaysAndALineIsLogged) {
  LogRecorder logs;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(invoke(id_, "panic"));
  EXPECT_EQ(notice_names().back(), "plugin:quarantined");
  EXPECT_TRUE(logs.contains("no quarantine follow-up installed; plugin 'fixture-good' stays loaded"));
  // With no follow-up set, the registry only logs, and the plugin stays registered though
  // quarantined.
  EXPECT_TRUE(registry_->lock_blocking()->is_registered(id_));
}

TEST_F(InvokeTest, InstalledFollowUpUnloadsTheQuarantinedPlugin) {
  // The unload a builder of the registry would install (the host's lifecycle does the same).
  registry_->set_quarantine_follow_up(
      [](std::shared_ptr<SharedPluginRegistry> registry, shell::AppHandle app, std::string id, QuarantineCause) {
        // The follow-up returns void, so the unload is spawned detached on the app's runtime and
        // finishes later, which is why the test polls.
        boost::asio::co_spawn(app.runtime(), unload_plugin(std::move(registry), app, std::move(id)),
                              boost::asio::detached);
      });
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(invoke(id_, "panic"));
  // Polls for up to 5 s for the detached unload to remove the plugin.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (registry_->lock_blocking()->is_registered(id_) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(registry_->lock_blocking()->is_registered(id_));
}

}  // namespace
}  // namespace zelk::plugin_runtime::test
