/*
 * Tests PluginContext. The base context from new_plugin_context knows only the app data and
 * plugins paths. for_plugin derives per-plugin data, cache, temp and config directories from it,
 * and scoped copies share the same service objects. The fixture builds a temporary App whose
 * environment points XDG_DATA_HOME into a temp directory, and wires in a fake event bus and stub
 * download and GraphQL services. The tests cover id checks, refusing storage without a scope, the
 * order of directory creation, capability lookup order, clearing handlers on unload, log targets,
 * the dispatcher slot and the one-time global host install.
 */
#include "zelk/plugin_runtime/context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <map>
#include <mutex>

#include "zelk/core/logging.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/recording_interface_sink.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::plugin_runtime {
namespace {

namespace fs = std::filesystem;

// The host's bus lives above this library; this one keeps the same ownership rules.
class FakeBus final : public PluginEventBus {
 public:
  // Matching handlers are copied under the lock and run after it is released. A handler may
  // therefore subscribe or clear without deadlocking. Results are stored in subscription order.
  void emit(std::string_view event, std::string_view payload_json) override {
    std::vector<PluginEventHandler> run;
    {
      std::lock_guard lock(mutex_);
      for (const auto& e : entries_)
        if (e.event == event) run.push_back(e.handler);
    }
    const auto payload = nlohmann::ordered_json::parse(payload_json);
    for (const auto& h : run) results.push_back(h(payload));
  }
  std::any as_any() override { return this; }
  void subscribe_plugin_handler(std::string_view plugin_id, std::string_view event, PluginEventHandler handler) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::string(plugin_id), std::string(event), std::move(handler)});
  }
  void subscribe_host_handler(std::string_view event, PluginEventHandler handler) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::nullopt, std::string(event), std::move(handler)});
  }
  std::size_t clear_plugin_handlers(std::string_view plugin_id) override {
    std::lock_guard lock(mutex_);
    // Host handlers have an empty owner, so they never equal a plugin id and survive every clear.
    return std::erase_if(entries_, [&](const Entry& e) { return e.owner == plugin_id; });
  }
  std::vector<std::optional<std::string>> owners() {
    std::lock_guard lock(mutex_);
    std::vector<std::optional<std::string>> out;
    for (const auto& e : entries_) out.push_back(e.owner);
    return out;
  }
  std::vector<std::expected<void, std::string>> results;

 private:
  struct Entry {
    std::optional<std::string> owner;
    std::string event;
    PluginEventHandler handler;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

class NullDownloads final : public DownloadSessionHost {
 public:
  void register_session_json(std::string_view) override {}
  void update_session_json(std::string_view) override {}
  void remove_download_session(std::string_view) override {}
  std::string list_sessions_by_plugin_json(std::string_view) override { return "[]"; }
  std::string list_sessions_json() override { return "[]"; }
  std::any as_any() override { return this; }
};

class NullGraphQL final : public HostGraphQL {
 public:
  // Always fails with "offline", so no test depends on a GraphQL answer.
  boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> guess_content(std::string) override {
    co_return std::unexpected(std::string("offline"));
  }
  std::any as_any() override { return this; }
};

class StubDispatcher final : public PluginDispatcher {
 public:
  // Exposes exactly one plugin, "a".
  std::vector<PluginSummary> plugin_summaries() override { return {{"a", "A", "1.0.0", {}}}; }
  boost::asio::awaitable<PluginCommandOutcome> dispatch_command(std::string, std::string,
                                                                nlohmann::ordered_json) override {
    co_return nlohmann::ordered_json(nullptr);
  }
};

class PluginContextTest : public ::testing::Test {
 protected:
  // Members are built in declaration order (io_, dirs_, app_, bus_, services_, base_). base_ needs
  // both app_ and services_, so it must stay last. value() throws if the temp directory cannot be
  // made.
  PluginContextTest()
      : dirs_(testing::TempDir::create().value()),
        app_(io_.get_executor(), options(dirs_.path())),
        bus_(std::make_shared<FakeBus>()),
        services_{bus_, std::make_shared<NullDownloads>(), std::make_shared<NullGraphQL>(),
                  std::make_shared<CapabilityRegistry>(), std::make_shared<DispatcherSlot>()},
        base_(new_plugin_context(app_.handle(), data_dir(), services_)) {}

  static shell::AppOptions options(const fs::path& root) {
    shell::AppOptions o;
    o.windows.clear();
    // Only two names get an answer, which makes the app data directory resolve to root/xdg/zelk,
    // matching data_dir().
    o.environment = [root](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return (root / "xdg").string();
      if (name == "HOME") return (root / "home").string();
      return std::nullopt;
    };
    return o;
  }
  fs::path data_dir() const { return dirs_.path() / "xdg" / "zelk"; }
  // value() throws on an invalid id, so this helper is only called with ids known to be valid.
  PluginContext scoped(std::string_view id) const { return base_.for_plugin(id).value(); }

  boost::asio::io_context io_;
  testing::TempDir dirs_;
  shell::App app_;
  std::shared_ptr<FakeBus> bus_;
  PluginServices services_;
  PluginContext base_;
};

TEST_F(PluginContextTest, ScopedLayoutLeavesBaseUnchanged) {
  const fs::path d = data_dir();
  auto ctx = scoped("media-srv");
  EXPECT_EQ(ctx.app_data_dir(), d);
  EXPECT_EQ(ctx.data_dir(), d / "data" / "media-srv");
  EXPECT_EQ(ctx.cache_dir(), d / "cache" / "media-srv");
  EXPECT_EQ(ctx.temp_dir(), d / "temp" / "media-srv");
  EXPECT_EQ(ctx.config_dir(), d / "plugins" / "media-srv");
  EXPECT_EQ(ctx.plugins_dir(), d / "plugins");
  EXPECT_EQ(ctx.plugin_id(), std::optional<std::string>("media-srv"));
  EXPECT_EQ(ctx.event_bus(), services_.event_bus) << "copies share the service objects";
  EXPECT_EQ(ctx.dispatcher_slot(), services_.dispatcher_slot);

  EXPECT_EQ(base_.app_data_dir(), d);
  for (const fs::path* p : {&base_.data_dir(), &base_.cache_dir(), &base_.temp_dir(), &base_.config_dir()})
    EXPECT_TRUE(p->empty());
  EXPECT_FALSE(base_.plugin_id());
  EXPECT_EQ(base_.plugins_dir(), d / "plugins");
  // Building paths creates nothing on disk. Directories appear only through the ensure_* calls.
  EXPECT_FALSE(fs::exists(d)) << "building paths creates nothing";
}

TEST_F(PluginContextTest, InvalidIdsNeverBecomePaths) {
  // The rejected ids are: empty, parent references, path separators, uppercase, a leading dash,
  // and 65 characters, which is one past the longest accepted here.
  for (const std::string& id : std::vector<std::string>{"", "..", "../escape", "a/b", "Upper", "-lead", std::string(65, 'a')}) {
    auto ctx = base_.for_plugin(id);
    ASSERT_FALSE(ctx) << id;
    EXPECT_EQ(ctx.error(), "Invalid plugin id: '" + id + "'");
  }
}

TEST_F(PluginContextTest, UnscopedStorageIsRefused) {
  using Op = std::expected<void, plugin_api::PluginError> (PluginContext::*)() const;
  for (Op op : {&PluginContext::ensure_data_dir, &PluginContext::ensure_cache_dir, &PluginContext::ensure_temp_dir,
                &PluginContext::ensure_config_dir, &PluginContext::ensure_storage_dirs}) {
    auto r = (base_.*op)();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), plugin_api::PluginError::from_message(std::string(kNotScopedText)));
  }
  EXPECT_EQ(std::string(kNotScopedText),
            "PluginContext is not scoped to a plugin \xe2\x80\x94 use for_plugin() before accessing storage");
  EXPECT_FALSE(require_scoped_context(base_));
  EXPECT_TRUE(require_scoped_context(scoped("a")));
}

TEST_F(PluginContextTest, EnsureStorageDirs) {
  auto ctx = scoped("media-srv");
  ASSERT_TRUE(ctx.ensure_storage_dirs());
  for (const fs::path* p : {&ctx.data_dir(), &ctx.cache_dir(), &ctx.temp_dir(), &ctx.config_dir()})
    EXPECT_TRUE(fs::is_directory(*p)) << *p;
  EXPECT_TRUE(ctx.ensure_storage_dirs()) << "existing directories are fine";
}

// A regular file named plugins blocks the config directory. Since data, cache and temp are also
// absent afterwards, config is tried first and its failure stops the rest.
TEST_F(PluginContextTest, ConfigFailureStopsTheRest) {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "plugins") << "not a directory";
  auto ctx = scoped("media-srv");
  auto r = ctx.ensure_storage_dirs();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, plugin_api::PluginError::Kind::Message);
  EXPECT_TRUE(r.error().message.starts_with("Failed to create plugin config dir at " + ctx.config_dir().string() + ": "))
      << r.error().message;
  EXPECT_FALSE(fs::exists(ctx.data_dir()));
  EXPECT_FALSE(fs::exists(ctx.cache_dir()));
  EXPECT_FALSE(fs::exists(ctx.temp_dir()));
}

TEST_F(PluginContextTest, CapabilityOrderAndScoping) {
  auto first = scoped("first");
  auto second = scoped("second");
  auto rec = [](std::string id, std::uint8_t kind, std::string path) {
    return PluginCapabilityInfo{std::move(id), fs::path(path), std::nullopt, kind};
  };
  ASSERT_TRUE(first.register_capability(rec("first", 3, "/a")));
  ASSERT_TRUE(second.register_capability(rec("second", 3, "/b")));
  // Both plugins offer kind 3. The lookup returns the earliest registration, whichever context
  // asks.
  EXPECT_EQ(second.find_capability(3)->plugin_id, "first") << "first registration answers";

  ASSERT_TRUE(first.register_capability(rec("first", 3, "/a2")));
  // When first re-registers, its record is replaced and moved behind second, so the lookup now
  // returns second. There is still one record per plugin and kind, two in total.
  EXPECT_EQ(first.find_capability(3)->plugin_id, "second") << "re-registering moves to the end";
  EXPECT_EQ(services_.capabilities->snapshot().size(), 2u) << "one record per (plugin, kind)";

  // Clearing second leaves first's updated "/a2" record as the only kind-3 entry. Kind 4 was never
  // registered.
  second.clear_plugin_registrations("second");
  auto found = first.find_capability(3);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, rec("first", 3, "/a2"));
  EXPECT_FALSE(first.find_capability(4));

  // A scoped context offers capabilities only under its own id; the base context may name any.
  EXPECT_FALSE(second.register_capability(rec("first", 9, "/x")));
  EXPECT_FALSE(first.find_capability(9));
  EXPECT_TRUE(base_.register_capability(rec("first", 9, "/x")));
  EXPECT_EQ(first.find_capability(9)->plugin_id, "first");
}

TEST_F(PluginContextTest, SubscriptionsClearedOnUnload) {
  auto sink = std::make_shared<core::CaptureSink>();
  core::add_sink(sink, core::SinkFormat::Own);
  auto ctx = scoped("p");
  int plugin_calls = 0;
  int host_calls = 0;
  ctx.subscribe_event("download:session_started", std::make_shared<const PluginEventHandler>(
                                                       [&](const nlohmann::ordered_json& payload)
                                                           -> std::expected<void, std::string> {
                                                         ++plugin_calls;
                                                         if (payload.contains("bad")) return std::unexpected("bad payload");
                                                         return {};
                                                       }));
  base_.subscribe_event("download:session_started",
                        std::make_shared<const PluginEventHandler>(
                            [&](const nlohmann::ordered_json&) -> std::expected<void, std::string> {
                              ++host_calls;
                              return {};
                            }));
  // The scoped subscription is owned by "p". The base subscription has no owner and logs one
  // warning.
  EXPECT_EQ(bus_->owners(), (std::vector<std::optional<std::string>>{"p", std::nullopt}));

  bus_->emit("download:session_started", R"({"bad":1})");
  ASSERT_EQ(bus_->results.size(), 2u);
  // Both handlers ran. The plugin's error string reaches the bus unchanged.
  EXPECT_EQ(bus_->results[0], std::unexpected(std::string("bad payload"))) << "result passed through unchanged";

  ctx.clear_plugin_registrations("p");
  bus_->emit("download:session_started", "{}");
  EXPECT_EQ(plugin_calls, 1);
  // After clearing "p", only the host handler runs on the second emit. The plugin count stays at 1
  // and the host count goes to 2.
  EXPECT_EQ(host_calls, 2) << "an unowned handler survives every unload";

  core::remove_sink(sink);
  int warnings = 0;
  for (const auto& r : sink->records()) {
    if (r.target == "Zelk::plugins::context" && r.level == core::LogLevel::warn &&
        r.message == std::string(kUnscopedSubscribeWarning) + " event_name=download:session_started")
      ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(PluginContextTest, ContextLogUsesCallerTarget) {
  // The level is set to info, so the Trace message is dropped. Only the Warn record reaches the
  // sink, under the caller-given target.
  ASSERT_TRUE(core::set_levels("info"));
  auto sink = std::make_shared<core::CaptureSink>();
  core::add_sink(sink, core::SinkFormat::Own);
  auto ctx = scoped("p");
  ctx.context_log(PluginLogLevel::Warn, "Zelk::test_plugin::sync", "disk almost full");
  ctx.context_log(PluginLogLevel::Trace, "Zelk::test_plugin::sync", "too chatty");
  core::flush_logs();
  core::remove_sink(sink);
  std::vector<std::pair<core::LogLevel, std::string>> seen;
  for (const auto& r : sink->records())
    if (r.target == "Zelk::test_plugin::sync") seen.emplace_back(r.level, r.message);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(core::LogLevel::warn, std::string("disk almost full")));
}

TEST_F(PluginContextTest, DispatcherSlotAndAppHandle) {
  auto ctx = scoped("p");
  EXPECT_EQ(ctx.current_dispatcher(), nullptr);
  auto dispatcher = std::make_shared<StubDispatcher>();
  // install returns the previous dispatcher, which is nullptr the first time.
  EXPECT_EQ(base_.dispatcher_slot()->install(dispatcher), nullptr);
  EXPECT_EQ(ctx.current_dispatcher(), dispatcher) << "every context shares one slot";

  auto any = ctx.app_handle_any();
  // The std::any holds a const AppHandle pointer. Comparing metadata addresses shows it refers to
  // this fixture's app.
  auto* handle = std::any_cast<const shell::AppHandle*>(any);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(&(*handle).metadata(), &app_.handle().metadata());
}

TEST_F(PluginContextTest, EmitToInterface) {
  auto sink = std::make_shared<shell::RecordingInterfaceSink>();
  app_.handle().add_interface_sink(sink);
  ASSERT_TRUE(scoped("p").emit_to_interface("plugin:safe_mode", {{"enabled", true}}));
  auto events = sink->events_named("plugin:safe_mode");
  ASSERT_EQ(events.size(), 1u);
}

TEST_F(PluginContextTest, BaseContextFromApp) {
  auto missing = base_plugin_context_from_app(app_.handle());
  ASSERT_FALSE(missing);
  // With no state managed, downloads is the first missing field reported.
  EXPECT_EQ(missing.error(), "state not managed for field `downloads`");

  auto h = app_.handle();
  h.manage<DownloadSessionHost>(services_.downloads);
  h.manage<PluginEventBus>(services_.event_bus);
  h.manage<HostGraphQL>(services_.graphql);
  h.manage<CapabilityRegistry>(services_.capabilities);
  h.manage<DispatcherSlot>(services_.dispatcher_slot);
  auto ctx = base_plugin_context_from_app(h);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->app_data_dir(), data_dir());
  EXPECT_FALSE(ctx->is_scoped());
  EXPECT_EQ(ctx->services().capabilities, services_.capabilities);
}

TEST(BaseContextFromApp, DataDirFailure) {
  boost::asio::io_context io;
  shell::AppOptions o;
  o.windows.clear();
  // The environment answers nothing, so the app data directory cannot be resolved. The context
  // error wraps that same path error text.
  o.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  shell::App app(io.get_executor(), o);
  auto dir = app.handle().paths().app_data_dir();
  ASSERT_FALSE(dir);
  auto ctx = base_plugin_context_from_app(app.handle());
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error(), "Failed to get app data directory: " + dir.error());
}

TEST(GlobalHost, FirstInstallStays) {
  boost::asio::io_context io;
  shell::App app(io.get_executor());
  auto first = std::make_shared<const PluginContext>(new_plugin_context(app.handle(), "/first", {}));
  auto second = std::make_shared<const PluginContext>(new_plugin_context(app.handle(), "/second", {}));
  // Only the first install succeeds. Later installs return false, and global_host keeps returning
  // the first context.
  EXPECT_TRUE(install_global_host(first));
  EXPECT_FALSE(install_global_host(second));
  EXPECT_EQ(global_host(), first);
}

}  // namespace
}  // namespace zelk::plugin_runtime
