// invoke_plugin_command through the real program: a fixture plugin installed
// in a temporary data directory, loaded at start-up, called over the stdio
// bridge with a shortened time limit.

#include <chrono>
#include <future>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/plugin_fixtures.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class InvokeBridge : public ::testing::Test {
 protected:
  // Copies the fixture into the plugins directory, where start-up finds and loads it.
  void install(const std::string& id) {
    // The fixture goes to `<data_home>/zelk/plugins/<id>`, so install() must run before start(); a
    // plugin copied after start-up is not picked up by this path.
    test::copy_plugin_library(test::fixture_library(id), dirs_.data_home() / "zelk" / "plugins" / id);
  }

  // Tests call install() first and then this. It fills `zelk_`, which call() and strike_events()
  // dereference, so neither may run before it.
  void start(std::vector<std::string> env = {}) {
    // Put in front of the caller's variables, so every process this fixture starts has the 5 ms
    // invoke limit that the timeout texts below assert ("after 5ms", `timeoutMs` 5).
    env.insert(env.begin(), "ZELK_PLUGIN_INVOKE_LIMIT_MS=5");
    test::start_until_ready(test::bridge_options(dirs_, env), zelk_);
  }

  // The reply line of one invocation.
  ordered_json call(std::string plugin, std::string command, ordered_json args = nullptr) {
    // With no `args` given, the request still carries `"args": null` and not a missing key.
    auto reply = zelk_->request("invoke_plugin_command",
                                {{"pluginId", std::move(plugin)}, {"command", std::move(command)}, {"args", args}});
    // EXPECT instead of ASSERT, because this helper returns a value. A transport failure gives an
    // empty JSON value, so the caller's comparison fails instead of crashing.
    EXPECT_TRUE(reply) << reply.error();
    return reply.value_or(ordered_json());
  }

  static ordered_json error_record(const ordered_json& reply) {
    EXPECT_TRUE(reply.contains("err")) << reply.dump();
    // `err` holds JSON as a string, so it is parsed again. With exceptions off, bad text gives a
    // discarded value instead of throwing. A reply without `err` parses the fallback "null" and
    // yields null.
    return ordered_json::parse(reply.value("err", std::string("null")), nullptr, false);
  }

  // Keeps only the panic, timeout and quarantine events, in the order the process recorded them,
  // so the test can check their sequence.
  std::vector<std::string> strike_events() const {
    std::vector<std::string> names;
    for (const auto& e : zelk_->events()) {
      if (e.name == "plugin:panicked" || e.name == "plugin:timed_out" || e.name == "plugin:quarantined") {
        names.push_back(e.name);
      }
    }
    return names;
  }

  // `value()` makes fixture construction fail outright if the temporary directories cannot be
  // created.
  testing::TempXdgDirs dirs_ = testing::TempXdgDirs::create().value();
  std::unique_ptr<testing::BridgeProcess> zelk_;
};

TEST_F(InvokeBridge, AnswersOfALoadedPlugin) {
  install("fixture-good");
  start();

  // ordered_json keeps the arguments' order b, a through the echo. The `id` is 1 because this is
  // the process's first request.
  EXPECT_EQ(call("fixture-good", "echo", {{"b", 1}, {"a", 2}}).dump(), R"({"id":1,"ok":{"b":1,"a":2}})");
  EXPECT_EQ(error_record(call("nobody", "echo")).dump(),
            R"J({"code":"not-found","message":"Command not found: echo (plugin: nobody)"})J");
  // A colon in the id is no way into another plugin's commands.
  EXPECT_EQ(error_record(call("fixture-good:echo", "x"))["code"], "not-found");
  EXPECT_EQ(error_record(call("fixture", "good:echo"))["code"], "not-found");
  // Here `err` is read as plain text and not as a structured record.
  EXPECT_THAT(call("fixture-good", "invalid-json").value("err", ""), StartsWith("Plugin returned invalid JSON: "));

  // "pending" answers after 250 ms; the limit here is 5 ms.
  EXPECT_EQ(error_record(call("fixture-good", "pending", 1)).dump(),
            R"J({"code":"timeout","message":"Plugin 'fixture-good' command 'pending' timed out after 5ms","timeoutMs":5})J");
  // The timeout is also reported as an event. After one timeout, `timeout_count` is 1 and
  // `will_quarantine` stays false.
  const auto timed_out = zelk_->wait_event("plugin:timed_out", 5s);
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->dump(),
            R"({"plugin_id":"fixture-good","command":"pending","timeout_ms":5,"timeout_count":1,"will_quarantine":false})");
  // A synchronous command is not limited.
  EXPECT_EQ(call("fixture-good", "slow", 50)["ok"], (ordered_json{{"slept", 50}}));
}

TEST_F(InvokeBridge, ThirdPanicQuarantines) {
  install("fixture-good");
  start();

  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(error_record(call("fixture-good", "panic")).dump(),
              R"J({"code":"panic","message":"Plugin 'fixture-good' panicked: fixture panic"})J");
  }
  // The quarantine event follows the third panic event, not the second.
  EXPECT_THAT(strike_events(),
              ElementsAre("plugin:panicked", "plugin:panicked", "plugin:panicked", "plugin:quarantined"));
  const auto panicked = test::event_payloads(*zelk_, "plugin:panicked");
  ASSERT_EQ(panicked.size(), 3u);
  // Only the third payload carries `panic_count` 3 and `will_quarantine` true.
  EXPECT_EQ(panicked[2].dump(),
            R"({"plugin_id":"fixture-good","message":"fixture panic","panic_count":3,"will_quarantine":true})");
  // After quarantine even a healthy command is refused, with the record's reason and plugin id.
  EXPECT_EQ(error_record(call("fixture-good", "echo", 1)).dump(),
            R"J({"code":"blocked","message":"Plugin 'fixture-good' is quarantined","reason":"quarantined","pluginId":"fixture-good"})J");
}

TEST_F(InvokeBridge, UnloadPastTheDrainLimitParksTheLibrary) {
  install("fixture-good");
  start({"ZELK_PLUGIN_DRAIN_LIMIT_MS=200"});

  // Synchronous, so no time limit: it is still running when the unload gives up.
  auto running = std::async(std::launch::async, [this] { return call("fixture-good", "slow", 2500); });
  // Waiting for the plugin's log line makes sure the command is in flight before the unload starts
  // its 200 ms drain.
  ASSERT_TRUE(test::wait_for_log(*zelk_, "slow command started"));
  auto unloaded = zelk_->request("unload_plugin", {{"pluginId", "fixture-good"}});
  ASSERT_TRUE(unloaded) << unloaded.error();
  EXPECT_THAT(unloaded->value("err", ""), HasSubstr("library was parked")) << unloaded->dump();
  const auto incident = zelk_->wait_event("plugin:incident", 5s);
  ASSERT_TRUE(incident);
  EXPECT_EQ((*incident)["kind"], "PLUGIN_LIBRARY_PARKED");
  // The count "1 command(s)" is the single "slow" call started above.
  EXPECT_EQ((*incident)["detail"],
            "1 command(s) still in flight after drain timeout; library parked for process lifetime (restart required "
            "to remount)");

  // The parked library is still mapped, so the running call ends normally.
  EXPECT_EQ(running.get()["ok"], (ordered_json{{"slept", 2500}}));
  // After the unload, the commands are gone from the registry even though the library stays
  // mapped.
  EXPECT_EQ(error_record(call("fixture-good", "echo", 1))["code"], "not-found");
  auto reloaded = zelk_->request("load_plugin", {{"pluginId", "fixture-good"}});
  ASSERT_TRUE(reloaded) << reloaded.error();
  // Loading again is refused with the same parked text, matching the incident's "restart
  // required".
  EXPECT_THAT(reloaded->value("err", ""), HasSubstr("library was parked")) << reloaded->dump();
}

}  // namespace
}  // namespace zelk::host
