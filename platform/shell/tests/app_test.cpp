#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "test_runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/shell/recording_interface_sink.hpp"

namespace zelk::shell {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

struct Flag {
  int id = 0;
};

std::string describe(const RunEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Ready>) return "ready";
        if constexpr (std::is_same_v<E, ExitRequested>) return "exit-requested:" + (e.code ? std::to_string(*e.code) : "none");
        if constexpr (std::is_same_v<E, Exit>) return "exit";
        if constexpr (std::is_same_v<E, Resumed>) return "resumed";
        if constexpr (std::is_same_v<E, WindowEvent>) {
          return e.label + ":" + std::visit([](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, CloseRequested>) return "close-requested";
            if constexpr (std::is_same_v<K, Destroyed>) return "destroyed";
            if constexpr (std::is_same_v<K, Focused>) return k.focused ? "focused" : "unfocused";
            if constexpr (std::is_same_v<K, Resized>) return "resized";
            if constexpr (std::is_same_v<K, Moved>) return "moved";
            if constexpr (std::is_same_v<K, ScaleFactorChanged>) return "scale";
          }, e.kind);
        }
      },
      event);
}

// Records run events (main thread) and lets the test read them from its own thread.
struct EventLog {
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

class AppTest : public ::testing::Test {
 protected:
  testing::TestRuntime rt;
  App app{rt.executor()};
  EventLog log;
};

TEST_F(AppTest, HooksSeeEventsInRegistrationOrderThenTheHandler) {
  for (const char* name : {"first", "second"})
    ASSERT_TRUE(app.add_plugin(PluginBuilder(name)
                                   .setup([this, name](const AppHandle& h) -> std::expected<void, std::string> {
                                     log.add(std::string("setup ") + name + (h.is_main_thread() ? " main" : ""));
                                     return {};
                                   })
                                   .on_run_event([this, name](const AppHandle&, const RunEvent& e) {
                                     log.add(std::string(name) + " " + describe(e));
                                   })
                                   .build()));
  ASSERT_TRUE(app.set_setup([this](const AppHandle& h) -> std::expected<void, std::string> {
    log.add(std::string("setup app") + (h.windows().exists("main") ? " with main" : ""));
    return {};
  }));
  HeadlessRunner runner(app, [this](const AppHandle&, const RunEvent& e) { log.add("app " + describe(e)); });
  ASSERT_TRUE(runner.wait_ready());
  runner.handle().exit(0);
  ASSERT_TRUE(runner.wait_exit());
  EXPECT_EQ(log.get(), (std::vector<std::string>{"setup first main", "setup second main", "setup app with main",
                                                 "first ready", "second ready", "app ready", "first exit-requested:0",
                                                 "second exit-requested:0", "app exit-requested:0", "first exit",
                                                 "second exit", "app exit"}));
  EXPECT_EQ(app.add_commands(CommandSet{}).error(), "the app is already running");
  EXPECT_EQ(app.run().error(), "the app has already run");
}

TEST_F(AppTest, FailingSetupAbortsStartUp) {
  ASSERT_TRUE(app.add_plugin(PluginBuilder("store")
                                 .setup([](const AppHandle&) -> std::expected<void, std::string> {
                                   return std::unexpected("disk full");
                                 })
                                 .build()));
  bool app_setup_ran = false;
  ASSERT_TRUE(app.set_setup([&](const AppHandle&) -> std::expected<void, std::string> {
    app_setup_ran = true;
    return {};
  }));
  auto result = app.run([this](const AppHandle&, const RunEvent& e) { log.add(describe(e)); });
  EXPECT_EQ(result.error(), "failed to initialize plugin `store`: disk full");
  EXPECT_FALSE(app_setup_ran);
  EXPECT_TRUE(log.get().empty());
}

TEST_F(AppTest, ExitWithoutCodeCanBePreventedWithCodeCannot) {
  HeadlessRunner runner(app, [this](const AppHandle&, const RunEvent& e) {
    if (auto* request = std::get_if<ExitRequested>(&e)) request->prevent_exit();
    log.add(describe(e));
  });
  ASSERT_TRUE(runner.wait_ready());
  // The last window going away asks for an exit without a code.
  ASSERT_TRUE(runner.handle().windows().destroy("main"));
  EXPECT_FALSE(runner.wait_exit(300ms)) << "a prevented exit must keep the app running";
  runner.handle().exit(4);
  auto outcome = runner.wait_exit();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->exit_code, 4);
  EXPECT_FALSE((*outcome)->restart);
  EXPECT_EQ(log.get(), (std::vector<std::string>{"ready", "main:destroyed", "exit-requested:none",
                                                 "exit-requested:4", "exit"}));
}

TEST_F(AppTest, DestroyingTheLastWindowExits) {
  HeadlessRunner runner(app, [this](const AppHandle&, const RunEvent& e) { log.add(describe(e)); });
  ASSERT_TRUE(runner.wait_ready());
  auto& windows = runner.handle().windows();
  ASSERT_TRUE(windows.create({.label = "second"}));
  ASSERT_TRUE(windows.destroy("main"));
  EXPECT_FALSE(runner.wait_exit(200ms)) << "a window is left";
  ASSERT_TRUE(windows.destroy("second"));
  auto outcome = runner.wait_exit();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->exit_code, 0);
  EXPECT_EQ(log.get(), (std::vector<std::string>{"ready", "main:destroyed", "second:destroyed",
                                                 "exit-requested:none", "exit"}));
}

TEST_F(AppTest, PreventedCloseKeepsTheWindow) {
  HeadlessRunner runner(app, [this](const AppHandle& h, const RunEvent& e) {
    if (auto* w = std::get_if<WindowEvent>(&e))
      if (auto* close = std::get_if<CloseRequested>(&w->kind)) {
        close->prevent_close();
        (void)h.windows().hide(w->label);
      }
    log.add(describe(e));
  });
  ASSERT_TRUE(runner.wait_ready());
  ASSERT_TRUE(runner.handle().windows().request_close("main"));
  std::promise<void> drained;
  ASSERT_TRUE(runner.handle().run_on_main_thread([&] { drained.set_value(); }));
  drained.get_future().wait();
  EXPECT_TRUE(runner.handle().windows().exists("main"));
  EXPECT_FALSE(runner.handle().windows().is_visible("main").value());
  EXPECT_EQ(log.get(), (std::vector<std::string>{"ready", "main:close-requested"}));
}

TEST_F(AppTest, RestartEndsTheRunAndSaysSo) {
  HeadlessRunner runner(app);
  ASSERT_TRUE(runner.wait_ready());
  runner.handle().restart();
  auto outcome = runner.wait_exit();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_TRUE((*outcome)->restart);
  EXPECT_EQ((*outcome)->exit_code, 0);
}

TEST_F(AppTest, MainThreadWorkIsRefusedAfterTheLoop) {
  {
    HeadlessRunner runner(app);
    ASSERT_TRUE(runner.wait_ready());
    std::promise<bool> on_main;
    ASSERT_TRUE(runner.handle().run_on_main_thread([&] { on_main.set_value(runner.handle().is_main_thread()); }));
    EXPECT_TRUE(on_main.get_future().get());
  }
  EXPECT_EQ(app.handle().run_on_main_thread([] {}).error(), "the main event loop has ended");
}

TEST_F(AppTest, StateKeepsTheFirstValue) {
  auto h = app.handle();
  EXPECT_EQ(h.try_state<Flag>(), nullptr);
  EXPECT_EQ(h.state<Flag>().error(), "state not managed");
  EXPECT_EQ(h.state<Flag>("ready").error(), "state not managed for field `ready`");
  auto first = std::make_shared<Flag>(Flag{1});
  EXPECT_TRUE(h.manage(first));
  EXPECT_FALSE(h.manage(std::make_shared<Flag>(Flag{2})));
  EXPECT_EQ(h.try_state<Flag>()->id, 1);
  EXPECT_EQ(h.state<Flag>().value(), first);
}

TEST_F(AppTest, EmitReachesListenersAndSinksAndReportsFailures) {
  auto h = app.handle();
  auto sink = std::make_shared<RecordingInterfaceSink>();
  h.add_interface_sink(sink);
  std::vector<std::string> heard;
  auto id = h.listen("plugin:state_changed", [&](const Event& e) { heard.push_back(e.payload.dump()); });
  h.listen_any([&](const Event& e) { heard.push_back("any " + e.name + (e.target ? "@" + *e.target : "")); });

  ASSERT_TRUE(h.emit("plugin:state_changed", {{"id", "a"}}));
  ASSERT_TRUE(h.emit_to("main", "zelk:server_discovered/x-1"));
  for (const char* bad : {"bad name", "dots.are.out", "quote\""})
    EXPECT_EQ(h.emit(bad, 1).error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names") << bad;

  sink->fail_with("interface gone");
  EXPECT_EQ(h.emit("plugin:state_changed", 2).error(), "interface gone");
  sink->fail_with(std::nullopt);
  h.unlisten(id);
  ASSERT_TRUE(h.emit("plugin:state_changed", 3));

  EXPECT_EQ(heard, (std::vector<std::string>{R"({"id":"a"})", "any plugin:state_changed",
                                             "any zelk:server_discovered/x-1@main", "2",
                                             "any plugin:state_changed", "any plugin:state_changed"}));
  auto events = sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].name, "zelk:server_discovered/x-1");
  EXPECT_TRUE(events[1].payload.is_null());
  EXPECT_EQ(events[1].target, "main");
  EXPECT_EQ(events[2].payload, 3);
}

TEST_F(AppTest, DestroyingTheAppReleasesHeldHandlesAndDropsPlugins) {
  // A state object holding the handle would otherwise keep the app alive forever.
  struct Holder {
    AppHandle app;
  };
  auto weak = std::weak_ptr<Holder>();
  bool dropped = false;
  {
    App local(rt.executor());
    auto holder = std::make_shared<Holder>(Holder{local.handle()});
    weak = holder;
    local.handle().manage(holder);
    ASSERT_TRUE(local.add_plugin(PluginBuilder("p")
                                     .on_drop([&](const AppHandle& h) { dropped = h.try_state<Holder>() != nullptr; })
                                     .build()));
  }
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(weak.expired());
}

TEST_F(AppTest, MetadataAndResumed) {
  HeadlessRunner runner(app, [this](const AppHandle&, const RunEvent& e) { log.add(describe(e)); });
  ASSERT_TRUE(runner.wait_ready());
  EXPECT_EQ(runner.handle().metadata().product_name, "Zelk");
  EXPECT_EQ(runner.handle().metadata().version, "1.5.3");
  runner.handle().notify_resumed();
  std::promise<void> drained;
  ASSERT_TRUE(runner.handle().run_on_main_thread([&] { drained.set_value(); }));
  drained.get_future().wait();
  EXPECT_EQ(log.get(), (std::vector<std::string>{"ready", "resumed"}));
}

}  // namespace
}  // namespace zelk::shell
