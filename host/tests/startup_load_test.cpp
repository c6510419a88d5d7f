/*
 * Tests load_all_plugins against a real runtime, plugin store and registry put together by
 * Harness, judging it by the boot journal steps, the registered plugins and the captured log
 * records it leaves. Each test builds a Harness, whose constructor opens a boot journal. The test
 * then fills StartupLoadOptions and runs the load through Harness::load while holding the
 * registry's lock. Afterwards it reads the results back through steps(), registered() and
 * logged(). The last test checks the log lines the plugin panic hook writes for a Panic that
 * carries a source location and for an arbitrary thrown value.
 */
#include "plugins/startup_load.hpp"

#include "panic/panic_hook.hpp"
#include "plugins/boot.hpp"
#include "zelk/os/threads.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zelk/core/logging.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/plugin_store/boot_journal.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

namespace ps = plugin_store;
using ::testing::ElementsAre;
using Failure = plugin_runtime::PluginCallFailure;

// The double braces are fmt escapes for literal braces, so metadata("s-ok") gives
// {"id":"s-ok","name":"s-ok","version":"2.0.0",...} with id and name both set to the argument.
std::string metadata(const std::string& id) {
  return fmt::format(R"({{"id":"{}","name":"{}","version":"2.0.0","description":"","author":""}})", id, id);
}

// Members initialize in declaration order: runtime comes before app and registry, which take its
// executors, and dir comes before store and base, which read its path.
struct Harness {
  std::unique_ptr<os::Runtime> runtime = os::Runtime::create({.worker_threads = 2, .blocking_threads = 2}).value();
  shell::App app{runtime->executor()};
  testing::TempDir dir = testing::TempDir::create().value();
  // The store is loaded from the temporary directory with sync off; value() throws if loading
  // failed, so a broken store stops the test at construction.
  ps::PluginStore store = [this] {
    ps::StoreOptions o;
    o.sync = false;
    return ps::load_plugin_store(dir.path(), o).value();
  }();
  std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry = [this] {
    plugin_runtime::RegistryOptions o;
    o.blocking_executor = runtime->blocking_executor();
    return plugin_runtime::new_plugin_registry(std::move(o));
  }();
  plugin_runtime::PluginContext base = plugin_runtime::new_plugin_context(app.handle(), dir.path(), {});
  std::shared_ptr<core::CaptureSink> sink = std::make_shared<core::CaptureSink>();

  Harness() {
    // The sink is added before any load so every load record is captured, and the boot journal is
    // begun so the load has a journal to append steps to and mark complete.
    core::add_sink(sink);
    EXPECT_TRUE(ps::begin_boot_journal(store));
  }
  // Removing the sink keeps later tests' records out of this capture.
  ~Harness() { core::remove_sink(sink); }

  void load(StartupLoadOptions options) {
    // block_on drives the coroutine to completion, and the registry lock is taken first and held
    // for the whole load.
    auto done = runtime->block_on([&]() -> boost::asio::awaitable<void> {
      auto locked = co_await registry->lock();
      co_await load_all_plugins(*locked, base, store, std::move(options));
    }());
    // ASSERT_TRUE inside this helper returns only from load(); the calling test goes on to its
    // checks.
    ASSERT_TRUE(done) << done.error();
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    // Each entry becomes "step plugin_id", for example "plugin:init s-ok", in the order the
    // journal holds them.
    for (const auto& e : store.data.boot_journal.entries) out.push_back(e.step + " " + e.plugin_id);
    return out;
  }
  std::vector<std::string> registered() {
    auto locked = registry->lock_blocking();
    std::vector<std::string> ids;
    // Ids come out in the order plugins() iterates, not load order: s-ok loads first, yet the
    // first test expects "s-cmd-panic" before "s-ok".
    for (const auto& [id, entry] : locked->plugins()) ids.push_back(id);
    return ids;
  }
  bool logged(core::LogLevel level, const std::string& text) {
    // Flushing first makes records still pending reach the sink before it is scanned.
    core::flush_logs();
    for (const auto& r : sink->records())
      if (r.target == "Zelk::plugins::registry::load" && r.level == level && r.message == text) return true;
    return false;
  }
};

StaticPlugin static_plugin(const std::string& id) {
  StaticPlugin p;
  p.metadata_json = metadata(id);
  return p;
}

// Each static plugin fails at a different stage, and the expected journal, registry and logs show
// that each failure touches only its own plugin. The quarantined s-boxed is skipped, so its
// initialize never runs. Initialize errors and throws stop at "plugin:init". A throwing commands()
// still registers the plugin with no commands. A post_init failure retires s-post-fail in place,
// which means one shutdown and no registration, leaving 2 plugins loaded.
TEST(StartupLoad, StaticPluginFailuresAreRecordedAgainstEachPluginOnly) {
  Harness h;
  ps::ManagedPlugin boxed;
  boxed.id = "s-boxed";
  boxed.health.status = ps::PluginHealthStatus::Quarantined;
  // The store record is quarantined before the load, which is what makes the loader report s-boxed
  // as disabled.
  h.store.data.plugins.emplace(boxed.id, boxed);

  // The counters sit behind shared pointers so the lambda copies held in the moved options still
  // reach the same objects the test reads afterwards.
  auto shutdowns = std::make_shared<std::atomic<int>>(0);
  auto boxed_initialized = std::make_shared<std::atomic<bool>>(false);
  std::vector<StaticPlugin> statics;
  statics.push_back(static_plugin("s-ok"));
  statics.back().commands = [] {
    auto command = std::make_shared<plugin_runtime::PluginCommand>();
    command->name = "ping";
    command->sync = [](std::string_view) -> plugin_runtime::PluginCallResult { return std::string("1"); };
    return std::vector<std::shared_ptr<plugin_runtime::PluginCommand>>{command};
  };
  statics.push_back(static_plugin("s-init-err"));
  statics.back().initialize = [](plugin_runtime::PluginContext) -> plugin_runtime::PluginCallStatus {
    return std::unexpected(Failure{Failure::Kind::Plugin, "nope"});
  };
  statics.push_back(static_plugin("s-init-panic"));
  statics.back().initialize = [](plugin_runtime::PluginContext) -> plugin_runtime::PluginCallStatus {
    throw std::runtime_error("kaboom");
  };
  statics.push_back(static_plugin("s-cmd-panic"));
  statics.back().commands = []() -> std::vector<std::shared_ptr<plugin_runtime::PluginCommand>> {
    throw std::runtime_error("no table");
  };
  statics.push_back(static_plugin("s-post-fail"));
  statics.back().object.post_init = [] { return plugin_runtime::PluginCallStatus(std::unexpected(Failure{Failure::Kind::Message, "late"})); };
  statics.back().object.shutdown = [shutdowns] {
    ++*shutdowns;
    return plugin_runtime::PluginCallStatus{};
  };
  statics.push_back(static_plugin("s-boxed"));
  statics.back().initialize = [boxed_initialized](plugin_runtime::PluginContext) -> plugin_runtime::PluginCallStatus {
    *boxed_initialized = true;
    return {};
  };

  StartupLoadOptions options;
  options.static_plugins = std::move(statics);
  h.load(std::move(options));

  // The post_init steps come after every init and loaded step and follow the registry order seen
  // in registered(). The failed one is journaled as post_init_failed.
  EXPECT_THAT(h.steps(), ElementsAre("plugin:init s-ok", "plugin:loaded s-ok", "plugin:init s-init-err",
                                     "plugin:init s-init-panic", "plugin:init s-cmd-panic", "plugin:loaded s-cmd-panic",
                                     "plugin:init s-post-fail", "plugin:loaded s-post-fail",
                                     "plugin:post_init s-cmd-panic", "plugin:post_init s-ok",
                                     "plugin:post_init_failed s-post-fail"));
  EXPECT_THAT(h.registered(), ElementsAre("s-cmd-panic", "s-ok"));
  // s-post-fail cannot be unloaded because it is statically linked, so its shutdown runs exactly
  // once as it is retired.
  EXPECT_EQ(*shutdowns, 1) << "the retired plugin was shut down";
  EXPECT_FALSE(*boxed_initialized);
  {
    auto locked = h.registry->lock_blocking();
    EXPECT_THAT(locked->registered_command_names("s-ok"), ElementsAre("ping"));
    EXPECT_TRUE(locked->registered_command_names("s-cmd-panic").empty());
  }
  EXPECT_EQ(h.store.data.boot_journal.status, ps::BootStatus::Complete);
  EXPECT_EQ(h.store.data.boot_journal.host_phase, ps::HostPhase::Complete);

  EXPECT_TRUE(h.logged(core::LogLevel::info, "⏭️ Static plugin 's-boxed' is disabled — skipping"));
  EXPECT_TRUE(h.logged(core::LogLevel::err, "❌ Static plugin 's-init-err' failed to initialize: Plugin error: nope — skipping"));
  EXPECT_TRUE(h.logged(core::LogLevel::err, "❌ Static plugin 's-init-panic' panicked in initialize(): kaboom — skipping"));
  EXPECT_TRUE(h.logged(core::LogLevel::err,
                       "❌ Static plugin 's-cmd-panic' panicked in commands() — registering with no commands: no table"));
  EXPECT_TRUE(h.logged(core::LogLevel::err, "  ❌ post_init failed for s-post-fail: late"));
  EXPECT_TRUE(h.logged(core::LogLevel::warn, "Could not unload 's-post-fail' after post_init failure (Plugin "
                                             "'s-post-fail' is statically linked and cannot be unloaded at runtime) "
                                             "— retiring in-place"));
  EXPECT_TRUE(h.logged(core::LogLevel::info, "✅ Plugin registry loaded 2 plugins"));
}

// In safe mode no plugin code runs and no steps are journaled, yet the journal is still marked
// Complete.
TEST(StartupLoad, SafeModeRunsNoPluginCodeAndCompletesTheJournal) {
  Harness h;
  auto initialized = std::make_shared<std::atomic<bool>>(false);
  std::vector<StaticPlugin> statics{static_plugin("s-ok")};
  statics.back().initialize = [initialized](plugin_runtime::PluginContext) -> plugin_runtime::PluginCallStatus {
    *initialized = true;
    return {};
  };
  StartupLoadOptions options;
  options.safe_mode = true;
  options.static_plugins = std::move(statics);
  h.load(std::move(options));
  EXPECT_FALSE(*initialized);
  EXPECT_TRUE(h.registered().empty());
  EXPECT_TRUE(h.steps().empty());
  EXPECT_EQ(h.store.data.boot_journal.status, ps::BootStatus::Complete);
  EXPECT_TRUE(h.logged(core::LogLevel::info, "⏭️ Skipping plugin load (--safe-mode)"));
  EXPECT_FALSE(h.logged(core::LogLevel::info, "🔍 Loading plugins from PluginStore..."));
}

TEST(StartupLoad, AFailedSaveIsLoggedAndTheLoadGoesOn) {
  Harness h;
  // A stop_save_at that returns true for every step makes every save fail. The load must log the
  // failure and still register s-ok and keep its journal steps in memory.
  h.store.options.stop_save_at = [](core::SaveStep) { return true; };
  std::vector<StaticPlugin> statics{static_plugin("s-ok")};
  StartupLoadOptions options;
  options.static_plugins = std::move(statics);
  h.load(std::move(options));
  EXPECT_THAT(h.registered(), ElementsAre("s-ok"));
  EXPECT_THAT(h.steps(), ElementsAre("plugin:init s-ok", "plugin:loaded s-ok", "plugin:post_init s-ok"))
      << "kept in memory for the next successful save";
  EXPECT_EQ(h.store.data.boot_journal.status, ps::BootStatus::Complete);
  core::flush_logs();
  bool logged = false;
  for (const auto& r : h.sink->records())
    logged |= r.level == core::LogLevel::err && r.message.starts_with("❌ Failed to save plugin store during load: ");
  EXPECT_TRUE(logged);
}

// A typed Panic is logged with its file and line, and a non-Panic thrown value is logged with
// "<unknown>:0" and a fixed payload text. Both go to the boot target at error level.
TEST(PluginPanicHook, LogsWhereAndWhatAndNothingElse) {
  auto sink = std::make_shared<core::CaptureSink>();
  core::add_sink(sink);
  install_plugin_panic_hook();
  // __LINE__ + 2 is the line of the throw below, where std::source_location::current() records the
  // location the hook prints.
  const int line = __LINE__ + 2;
  try {
    throw zelk::Panic("slot gone", std::source_location::current());
  } catch (...) {
    os::report_thread_panic("slot gone");
  }
  try {
    // An int is not a Panic, so the hook has no location and no message of its own.
    throw 42;
  } catch (...) {
    os::report_thread_panic("");
  }
  // Resetting the handler keeps the plugin hook from handling panics in later tests.
  os::set_thread_panic_handler({});
  core::flush_logs();
  core::remove_sink(sink);
  std::vector<std::string> lines;
  for (const auto& r : sink->records())
    if (r.target == "Zelk::plugins::boot" && r.level == core::LogLevel::err) lines.push_back(r.message);
  EXPECT_THAT(lines, ElementsAre(fmt::format("plugin panic at {}:{}: slot gone", __FILE__, line),
                                 "plugin panic at <unknown>:0: unknown panic payload"));
}

}  // namespace
}  // namespace zelk::host
