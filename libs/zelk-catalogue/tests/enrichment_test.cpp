// Enrichment delegation to the pipeline fixture (plugin id "zelk-server") loaded into a real
// registry: what the plugin receives, how its answers come back, and that the registry lock
// and the in-flight count are free again whatever the handler does.

#include "zelk/catalogue/enrichment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "zelk/core/logging.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/plugin_runtime/dispatch.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/testing/log_capture.hpp"
#include "zelk/testing/temp_dirs.hpp"
#include "zelk_fixture_plugins.hpp"

namespace zelk::catalogue {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace pr = plugin_runtime;

// Only XDG_DATA_HOME and HOME resolve, both under the temporary root. Every other variable reads
// as unset.
shell::AppOptions app_options(const std::filesystem::path& root) {
  shell::AppOptions o;
  o.environment = [data = (root / "data").string(), home = (root / "home").string()](
                      std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return data;
    if (name == "HOME") return home;
    return std::nullopt;
  };
  return o;
}

class Enrichment : public ::testing::Test {
 protected:
  // Members are initialised in declaration order. app_ needs runtime_ and temp_, and registry_
  // needs runtime_'s blocking executor.
  Enrichment()
      : temp_(testing::TempDir::create("zelk-enrichment-").value()),
        runtime_(os::Runtime::create(os::RuntimeOptions{2, 4}).value()),
        app_(runtime_->executor(), app_options(temp_.path())),
        registry_(pr::new_plugin_registry(pr::RegistryOptions{std::make_shared<pr::SessionStrikes>(),
                                                               runtime_->blocking_executor(), {}})) {}
  ~Enrichment() override {
    // The dispatcher holds the registry, which holds the plugin's context with the slot.
    slot_->install(nullptr);
    // The runtime is stopped only after the dispatcher has been taken out of the slot.
    runtime_->stop();
  }

  // Puts a dispatcher in the slot, builds a plugin context whose services hold the slot, and
  // registers the fixture under the registry lock. Registration must report the id "zelk-server".
  void load_pipeline() {
    slot_->install(std::make_shared<pr::HostPluginDispatcher>(registry_, app_.handle(), [](const shell::AppHandle&) {
      // The store-access factory gives an empty pointer.
      return std::shared_ptr<pr::PluginStoreAccess>();
    }));
    pr::PluginServices services{nullptr, nullptr, nullptr, std::make_shared<pr::CapabilityRegistry>(), slot_};
    auto context = pr::new_plugin_context(app_.handle(), temp_.path() / "app", services);
    auto loaded = run([](std::shared_ptr<pr::SharedPluginRegistry> reg,
                         pr::PluginContext ctx) -> boost::asio::awaitable<std::expected<std::string, plugin_api::PluginError>> {
      auto locked = co_await reg->lock();
      co_return co_await pr::register_loaded_plugin(*locked, fixtures::pipeline_server, std::move(ctx));
    }(registry_, context));
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(*loaded, "zelk-server");
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto result = runtime_->block_on(std::move(task));
    if (!result) throw std::runtime_error("task failed: " + result.error());
    return std::move(*result);
  }

  // Steers the fixture: `command` "catchup" or "status".
  void behave(std::string command, std::string mode, std::string reply = "") {
    // Sent to the fixture's own "behave" command, which sets how the named command answers from
    // then on. The modes used here include reply, fail, message, panic, dispatch and hold.
    Json args = {{"command", std::move(command)}, {"mode", std::move(mode)}, {"reply", std::move(reply)}};
    auto done = run(pr::dispatch_registry_command(registry_, nullptr, "zelk-server", "behave", std::move(args)));
    ASSERT_TRUE(done) << done.error().message;
  }

  EnrichmentResult catchup(std::optional<std::string> library_id = std::nullopt) {
    return run(trigger_enrichment_catchup(registry_, std::move(library_id)));
  }
  EnrichmentResult status() { return run(get_enrichment_status(registry_)); }

  std::optional<std::uint64_t> in_flight() {
    // Reads the count under the blocking lock, so the fixture's bookkeeping is seen consistently.
    auto locked = registry_->lock_blocking();
    return locked->in_flight_count("zelk-server");
  }

  testing::TempDir temp_;
  std::unique_ptr<os::Runtime> runtime_;
  shell::App app_;
  std::shared_ptr<pr::SharedPluginRegistry> registry_;
  std::shared_ptr<pr::DispatcherSlot> slot_ = std::make_shared<pr::DispatcherSlot>();
};

// With nothing loaded, catch-up still logs its info line and then fails at the lookup. The status
// call fails without logging anything.
TEST_F(Enrichment, WithoutThePluginNeitherCommandIsAvailable) {
  auto log = core::logger(core::target("enrichment"));
  testing::LogCapture logs(testing::LogCapture::Scope::default_logger);
  logs.attach(log);
  auto missing = catchup("lib");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "run_pipeline_catchup not available");
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].logger, "Zelk::enrichment");
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  EXPECT_EQ(lines[0].message, "🔄 Delegating enrichment catch-up to zelk-server pipeline");

  logs.clear();
  auto no_status = status();
  ASSERT_FALSE(no_status);
  EXPECT_EQ(no_status.error(), "get_pipeline_status not available");
  EXPECT_TRUE(logs.lines().empty());
  // The lock is free again.
  EXPECT_TRUE(registry_->try_lock());
}

TEST_F(Enrichment, CatchUpSendsTheLibraryIdAndPassesTheReplyOn) {
  load_pipeline();
  struct Case {
    std::optional<std::string> library_id;
    std::string received;
  };
  // No id means no library_id key, so the fixture echoes {}. An empty id is still sent, and quotes
  // and a newline survive the round trip.
  const std::vector<Case> cases = {{std::nullopt, "{}"},
                                   {std::string(), R"({"library_id":""})"},
                                   {std::string("lib \"7\"\n"), R"({"library_id":"lib \"7\"\n"})"}};
  for (const auto& c : cases) {
    auto reply = catchup(c.library_id);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->dump(), R"({"received":)" + c.received + "}");
  }
  // Any JSON the plugin answers with, including an array, a string and null, comes back unchanged.
  for (const char* answer : {R"({"b":1,"a":[true,null]})", "[1,2]", R"("started")", "null"}) {
    behave("catchup", "reply", answer);
    auto reply = catchup("x");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->dump(), answer);
  }
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(Enrichment, PluginFailuresBecomeTheirTextsAndLeaveNothingInFlight) {
  load_pipeline();
  struct Case {
    std::string mode;
    std::string reply;
    std::string want;
  };
  // The "..." ending marks a prefix match, because the parse error text that follows varies.
  const std::vector<Case> cases = {
      {"fail", "", "Plugin error: pipeline broke"},
      {"message", "", "pipeline says no"},
      {"reply", "{not json", "Plugin returned invalid JSON: ..."},
      {"panic", "", "Plugin 'zelk-server' panicked: pipeline panic"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"catchup", "status"}) {
      behave(command, c.mode, c.reply);
      auto result = std::string(command) == "catchup" ? catchup() : status();
      ASSERT_FALSE(result) << command << " " << c.mode;
      if (c.want.ends_with("...")) {
        EXPECT_TRUE(result.error().starts_with(c.want.substr(0, c.want.size() - 3))) << result.error();
      } else {
        EXPECT_EQ(result.error(), c.want) << command;
      }
      // After every failure, the panic included, nothing stays reserved and the lock can be taken
      // again.
      EXPECT_EQ(in_flight(), 0u) << command << " " << c.mode;
      EXPECT_TRUE(registry_->try_lock()) << command << " " << c.mode;
    }
  }
}

// In dispatch mode, the catch-up handler calls back into the registry, so it would stall if
// call_pipeline still held the lock. The 20-second wait catches that case.
TEST_F(Enrichment, AHandlerMayUseTheRegistryAndOthersDoNotWaitBehindIt) {
  load_pipeline();
  // The handler dispatches to its own plugin, which takes the registry lock.
  behave("catchup", "dispatch");
  auto future = boost::asio::co_spawn(runtime_->executor(), trigger_enrichment_catchup(registry_, std::nullopt),
                                      boost::asio::use_future);
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  auto dispatched = future.get();
  ASSERT_TRUE(dispatched) << dispatched.error();
  EXPECT_EQ(dispatched->dump(), R"({"dispatched":"pong"})");

  // A catch-up that has not answered holds its in-flight count but not the lock.
  behave("catchup", "hold");
  auto held = boost::asio::co_spawn(runtime_->executor(), trigger_enrichment_catchup(registry_, std::nullopt),
                                    boost::asio::use_future);
  // Polls every 2 ms, for up to 20 seconds, until the held catch-up shows as reserved.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (in_flight() != 1u && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(in_flight(), 1u);
  // The ping can get the lock while the held catch-up is still running.
  auto ping = run(pr::dispatch_registry_command(registry_, nullptr, "zelk-server", "ping", Json::object()));
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, "pong");
  // The held catch-up is still pending until the fixture's release command runs.
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
  auto released = run(pr::dispatch_registry_command(registry_, nullptr, "zelk-server", "release", Json::object()));
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, 1);
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(held.get()->dump(), R"({"released":true})");
  // Once the held catch-up answers, its reservation is released.
  EXPECT_EQ(in_flight(), 0u);
}

// The surrounding scan and stage keys are ignored. A non-object matching value, a pipeline given
// as an array, matching placed at the top level and non-object replies all give the default
// status.
TEST_F(Enrichment, StatusReadsOnlyTheMatchingCounters) {
  load_pipeline();
  struct Case {
    std::string reply;
    EnrichmentStatus want;
  };
  auto matching = [](std::string inner) {
    return R"({"scan":{"done":1},"pipeline":{"stage":"analyze","matching":)" + inner + "}}";
  };
  // Near 2^64, active 1 is not a boolean and so reads as inactive, and completed is derived as
  // 18446744073709551615 - 1.
  const std::vector<Case> cases = {
      {matching(R"({"active":true,"pending":9,"completed":3,"total":10})"), {true, 3, 10}},
      {matching(R"({"active":false,"pending":4,"completed":1,"total":10})"), {false, 6, 10}},
      {matching(R"({"active":false,"pending":12,"total":10})"), {false, 0, 10}},
      {matching(R"({"active":false,"total":0,"completed":5,"pending":2})"), {false, 0, 7}},
      {matching(R"({"active":false,"completed":5,"pending":2})"), {false, 0, 7}},
      {matching(R"({"active":true,"completed":5,"pending":2})"), {true, 5, 7}},
      {matching(R"({"active":true,"completed":10.0,"pending":"10","total":-3})"), {true, 0, 0}},
      {matching(R"({"active":true,"completed":1e3,"total":null})"), {true, 0, 0}},
      {matching(R"({"active":1,"pending":1,"total":18446744073709551615})"), {false, 18446744073709551614u, 18446744073709551615u}},
      {matching(R"({"active":"true","total":4})"), {false, 4, 4}},
      {matching(R"([{"active":true,"total":4}])"), {false, 0, 0}},
      {matching("null"), {false, 0, 0}},
      {R"({"pipeline":[]})", {false, 0, 0}},
      {R"({"matching":{"active":true,"total":4}})", {false, 0, 0}},
      {"[1]", {false, 0, 0}},
      {"null", {false, 0, 0}},
  };
  for (const auto& c : cases) {
    behave("status", "reply", c.reply);
    auto answer = status();
    ASSERT_TRUE(answer) << c.reply << ": " << answer.error();
    EXPECT_EQ(answer->dump(), to_json_value(c.want).dump()) << c.reply;
  }
  // The key order is fixed: active, completed, total.
  EXPECT_EQ(to_json_value(EnrichmentStatus{true, 3, 10}).dump(), R"({"active":true,"completed":3,"total":10})");
}

// The flag only decides whether the info line is written.
TEST(EnrichmentListener, NotesOnlyWhenEnabled) {
  auto log = core::logger(core::target("enrichment"));
  testing::LogCapture logs(testing::LogCapture::Scope::default_logger);
  logs.attach(log);
  start_enrichment_listener(false);
  EXPECT_TRUE(logs.lines().empty());
  start_enrichment_listener(true);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "📡 Host enrichment listener disabled — zelk-server MediaPipeline owns match/analyze");
}

}  // namespace
}  // namespace zelk::catalogue
