// The C host table over a PluginContext, driven as a plugin would drive it.

#include "zelk/plugin_runtime/host_bridge.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "loader_support.hpp"
#include "zelk/plugin_runtime/loader.hpp"

namespace zelk::plugin_runtime {
namespace {

namespace api = plugin_api;
namespace fs = std::filesystem;

// A null pointer maps to the empty string, which is how an unset path such as the data directory
// of an unscoped context shows up.
std::string text(api::PluginStr s) { return s.ptr == nullptr ? std::string{} : std::string(s.ptr, s.len); }
// Copies an owned string handed over by the host and then frees it with std::free, so each owned
// string must be passed here exactly once.
std::string take(api::PluginString s) {
  std::string out = s.ptr == nullptr ? std::string{} : std::string(s.ptr, s.len);
  std::free(s.ptr);
  return out;
}
// The view borrows s, which must stay alive for as long as the host call that reads it.
api::PluginStr str(std::string_view s) { return {s.data(), s.size()}; }

// Releases the handle when the test ends, as a plugin would at unload.
struct Handle {
  // make_plugin_host takes the context by value; the resulting table and self pointer are what a
  // plugin holds and passes back on every call.
  explicit Handle(PluginContext context) : host(make_plugin_host(std::move(context))) {}
  ~Handle() { host.table->release(host.self); }
  const api::PluginHostTable* operator->() const { return host.table; }
  void* self() const { return host.self; }
  api::PluginHost host;
};

// Calls a host entry that fills a PluginResult, then returns the outcome kind together with the
// message text, freeing the message.
std::pair<uint32_t, std::string> run(void (*entry)(api::PluginResult*, void*), void* self) {
  api::PluginResult r{};
  entry(&r, self);
  return {r.kind, take(r.message)};
}

// Records how a dispatched call completes; calls counts deliveries so a test can assert there was
// exactly one.
struct Completion {
  int calls = 0;
  uint32_t kind = 99;
  std::string text;
  static void complete(void* self, api::PluginValueResult r) {
    auto* c = static_cast<Completion*>(self);
    ++c->calls;
    c->kind = r.kind;
    c->text = take(r.text);
  }
  // Never reports cancellation, so every dispatched call in these tests runs to its completion.
  static bool is_cancelled(void*) { return false; }
  // The table is shared by all instances; handle() pairs it with this, so a Completion must stay
  // alive until io_.run() has delivered to it.
  static constexpr api::PluginCompletionTable table{&complete, &is_cancelled};
  api::PluginCompletion handle() { return {this, &table}; }
};

// Stands in for the host dispatcher: it returns one fixed summary, and dispatch_command echoes its
// inputs, refuses, or throws depending on the command name, which covers the three outcome kinds
// the bridge maps.
class FakeDispatcher final : public PluginDispatcher {
 public:
  std::vector<PluginSummary> plugin_summaries() override {
    PluginSummary s{"other", "Other", "1.0.0", {}};
    s.capabilities.provides_search = true;
    return {s};
  }
  boost::asio::awaitable<PluginCommandOutcome> dispatch_command(std::string plugin_id, std::string command,
                                                                nlohmann::ordered_json args) override {
    // The exception is thrown inside the coroutine; the bridge is expected to report it as
    // PANICKED, carrying the exception text.
    if (command == "explode") throw std::runtime_error("dispatcher exploded");
    if (command == "refuse") co_return std::unexpected(api::PluginError::from_plugin("refused"));
    co_return nlohmann::ordered_json{{"to", plugin_id}, {"command", command}, {"args", args}};
  }
};

class HostBridgeTest : public test::LoaderEnv {
 protected:
  // Scopes the base context to "media-srv"; the base context itself is unscoped and has no
  // per-plugin paths.
  PluginContext scoped() const { return *base_context().for_plugin("media-srv"); }
};

TEST_F(HostBridgeTest, PathsAndStorageFollowTheScope) {
  Handle h(scoped());
  EXPECT_EQ(text(h->app_data_dir(h.self())), app_data_dir_.string());
  // Data, cache and temp each resolve to app data directory/<kind>/<id>, while the config
  // directory is the plugin's installed folder.
  EXPECT_EQ(text(h->data_dir(h.self())), (app_data_dir_ / "data" / "media-srv").string());
  EXPECT_EQ(text(h->cache_dir(h.self())), (app_data_dir_ / "cache" / "media-srv").string());
  EXPECT_EQ(text(h->temp_dir(h.self())), (app_data_dir_ / "temp" / "media-srv").string());
  EXPECT_EQ(text(h->config_dir(h.self())), (app_data_dir_ / "plugins" / "media-srv").string());
  // plugins_dir returns an owned PluginString that the caller must free, unlike the borrowed
  // PluginStr of the other path getters.
  EXPECT_EQ(take(h->plugins_dir(h.self())), (app_data_dir_ / "plugins").string());
  EXPECT_EQ(run(h->ensure_storage_dirs, h.self()).first, api::PLUGIN_OUTCOME_OK);
  EXPECT_TRUE(fs::is_directory(app_data_dir_ / "temp" / "media-srv"));

  Handle base(base_context());
  // An unscoped context has no data directory, so the borrowed view is null and reads as empty.
  EXPECT_EQ(text(base->data_dir(base.self())), "");
  // Each ensure entry on the unscoped context fails with the same kNotScopedText message, never
  // with OK.
  for (auto entry : {base->ensure_config_dir, base->ensure_data_dir, base->ensure_storage_dirs}) {
    EXPECT_EQ(run(entry, base.self()),
              (std::pair<uint32_t, std::string>{api::PLUGIN_OUTCOME_MESSAGE, std::string(kNotScopedText)}));
  }
}

TEST_F(HostBridgeTest, CapabilitiesRegisterOnlyUnderTheOwnId) {
  Handle h(scoped());
  const std::string own = "media-srv", other = "someone-else", primary = "/p/a";
  // The capability claims "media-srv", the scoped id, has a primary path and no secondary, and
  // uses kind 3.
  api::PluginCapabilityInfo mine{str(own), true, str(primary), false, {}, 3};
  api::PluginCapabilityInfo theirs{str(other), false, {}, false, {}, 4};
  h->register_capability(h.self(), &mine);
  // This one names another plugin's id; the bridge is expected to drop it, so the later lookup for
  // kind 4 finds nothing.
  h->register_capability(h.self(), &theirs);

  api::PluginCapabilityRecord found{};
  // find_capability fills owned strings, which take() frees.
  ASSERT_TRUE(h->find_capability(h.self(), 3, &found));
  EXPECT_EQ(take(found.plugin_id), own);
  EXPECT_TRUE(found.has_primary_path);
  EXPECT_EQ(take(found.primary_path), primary);
  EXPECT_FALSE(found.has_secondary_path);
  EXPECT_EQ(found.kind, 3);
  EXPECT_FALSE(h->find_capability(h.self(), 4, &found));
}

TEST_F(HostBridgeTest, EventHandlersBelongToThePluginUntilCleared) {
  struct Counter {
    int calls = 0, released = 0;
    std::string payload;
  } counter;
  // The handler is a context pointer, a call function and a release function; the call reports a
  // plugin error, and the release counts how often the host lets go.
  api::PluginEventHandler handler{
      &counter,
      [](api::PluginResult* out, void* ctx, api::PluginStr payload) {
        auto* c = static_cast<Counter*>(ctx);
        ++c->calls;
        c->payload = text(payload);
        out->kind = api::PLUGIN_OUTCOME_PLUGIN_ERROR;
        // The message is allocated with malloc because the host takes ownership of it and frees
        // it, as take() does on this side.
        out->message = {static_cast<char*>(std::malloc(3)), 3};
        std::memcpy(out->message.ptr, "bad", 3);
      },
      [](void* ctx) { ++static_cast<Counter*>(ctx)->released; }};
  {
    // The Handle is released at the end of this scope, but the subscription outlives it on the
    // bus, where it is recorded under the owner "media-srv".
    Handle h(scoped());
    h->subscribe_event(h.self(), str("library:changed"), handler);
  }
  auto handlers = bus_->handlers();
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(handlers[0].owner, "media-srv");
  EXPECT_EQ(handlers[0].event, "library:changed");
  // The payload reaches the plugin as compact JSON text, and the plugin's error comes back with a
  // "Plugin error: " prefix.
  auto r = handlers[0].handler(nlohmann::ordered_json{{"a", 1}});
  EXPECT_EQ(r, (std::expected<void, std::string>(std::unexpected("Plugin error: bad"))));
  EXPECT_EQ(counter.payload, R"({"a":1})");

  // Dropping these copies does not release the handler; the release callback runs only when the
  // bus drops its own entry, and clear_plugin_handlers returns the count it removed.
  handlers.clear();
  EXPECT_EQ(counter.released, 0);  // the bus still holds it
  EXPECT_EQ(bus_->clear_plugin_handlers("media-srv"), 1u);
  EXPECT_EQ(counter.released, 1);
}

TEST_F(HostBridgeTest, ServiceViewsAndTheApplicationHandle) {
  Handle h(scoped());
  // The sink view has its own release; emit forwards to the bus, and downcast returns the
  // host-side object behind the view.
  auto sink = h->event_bus(h.self());
  ASSERT_NE(sink.table, nullptr);
  sink.table->emit(sink.self, str("plugin:ping"), str("[1]"));
  EXPECT_EQ(sink.table->downcast(sink.self), static_cast<HostEventSink*>(bus_.get()));
  sink.table->release(sink.self);
  ASSERT_EQ(bus_->emitted().size(), 1u);
  EXPECT_EQ(bus_->emitted()[0].first, "plugin:ping");

  // This context carries no downloads or GraphQL service, so each view comes back with a null
  // table.
  EXPECT_EQ(h->downloads(h.self()).table, nullptr);  // none in this context
  EXPECT_EQ(h->graphql(h.self()).table, nullptr);

  // app_handle_any returns an untyped pointer, which the host-side caller casts back to the app
  // handle.
  auto* app = static_cast<const shell::AppHandle*>(h->app_handle_any(h.self()));
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(*app->paths().app_data_dir(), app_data_dir_);
}

TEST_F(HostBridgeTest, DispatcherRunsOnTheRuntimeAndCompletesOnce) {
  Handle h(scoped());
  EXPECT_EQ(h->current_dispatcher(h.self()).self, nullptr);

  // The slot view reads whatever the services slot holds when current() is called, so installing
  // after taking the view still works; the dispatcher view d remains usable after the slot view is
  // released.
  auto slot = h->dispatcher_slot(h.self());
  ASSERT_NE(slot.table, nullptr);
  services_.dispatcher_slot->install(std::make_shared<FakeDispatcher>());
  auto d = slot.table->current(slot.self);
  slot.table->release(slot.self);
  ASSERT_NE(d.self, nullptr);

  // The summaries are serialized as a JSON array with camelCase capability keys, and every
  // capability flag is written out.
  EXPECT_EQ(take(d.table->plugin_summaries(d.self)),
            R"([{"id":"other","name":"Other","version":"1.0.0","capabilities":{"providesDownloads":false,)"
            R"("providesStreaming":false,"providesSearch":true,"providesCasting":false}}])");

  struct Case {
    std::string command;
    uint32_t kind;
    std::string text;
  };
  const Case cases[] = {
      {"list", api::PLUGIN_OUTCOME_OK, R"({"to":"other","command":"list","args":{"q":1}})"},
      {"refuse", api::PLUGIN_OUTCOME_PLUGIN_ERROR, "refused"},
      {"explode", api::PLUGIN_OUTCOME_PANICKED, "dispatcher exploded"},
  };
  for (const auto& c : cases) {
    Completion done;
    const std::string args = R"({"q":1})";
    // dispatch_command only schedules the call on the runtime; the completion fires when io_ runs.
    d.table->dispatch_command(d.self, str("other"), str(c.command), str(args), done.handle());
    EXPECT_EQ(done.calls, 0);  // nothing runs until the runtime does
    // io_context::run returns once it runs out of work and stays stopped until restart, so each
    // case must restart it before running again.
    io_.restart();
    io_.run();
    EXPECT_EQ(done.calls, 1) << c.command;
    EXPECT_EQ(done.kind, c.kind) << c.command;
    EXPECT_EQ(done.text, c.text) << c.command;
  }
  d.table->release(d.self);
}

// A plugin's argument text is read by the strict parser: nested deeper than it reads, it
// reaches the dispatcher as null (as any unreadable text does) instead of overflowing the
// stack while the value is built.
TEST_F(HostBridgeTest, DispatcherTakesArgumentsNestedTooDeepAsNull) {
  Handle h(scoped());
  auto slot = h->dispatcher_slot(h.self());
  services_.dispatcher_slot->install(std::make_shared<FakeDispatcher>());
  auto d = slot.table->current(slot.self);
  slot.table->release(slot.self);
  ASSERT_NE(d.self, nullptr);

  // nested(n) wraps n arrays inside an object, so nested(126) is 127 levels deep counting the
  // object.
  auto nested = [](std::size_t levels) {  // the object is the first level
    return R"({"a":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"b":1})";
  };
  struct Case {
    std::string args;
    std::string reply;
  };
  // Up to nested(126), the arguments arrive unchanged; from nested(127) on, including 100000
  // levels, they arrive as null while the call still completes with OK.
  const Case cases[] = {
      {nested(126), R"({"to":"other","command":"list","args":)" + nested(126) + "}"},
      {nested(127), R"({"to":"other","command":"list","args":null})"},
      {nested(100'000), R"({"to":"other","command":"list","args":null})"},
  };
  for (const auto& c : cases) {
    Completion done;
    d.table->dispatch_command(d.self, str("other"), str("list"), str(c.args), done.handle());
    io_.restart();
    io_.run();
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.kind, api::PLUGIN_OUTCOME_OK);
    EXPECT_EQ(done.text, c.reply);
  }
  d.table->release(d.self);
}

TEST_F(HostBridgeTest, PluginCallsAnotherPluginThroughTheDispatcher) {
  // The fixture library is loaded with the unscoped base context; its "dispatch" command forwards
  // its argument to the host dispatcher, and FakeDispatcher's reply shows it is aimed at "other"
  // with command "echo".
  auto loaded = load_plugin_library(fixtures::fixture_good, fixtures::fixture_good, base_context());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const LibraryCommand* dispatch = nullptr;
  for (const auto& c : loaded->commands) {
    if (c.name() == "dispatch") dispatch = &c;
  }
  ASSERT_NE(dispatch, nullptr);

  std::vector<PluginCallResult> results;
  // start_async reports through the callback, so results fill in completion order: the first call
  // fails immediately, and the second completes only during io_.run().
  auto start = [&] { dispatch->start_async("[7]", [&](PluginCallResult r) { results.push_back(std::move(r)); }); };
  // The slot is still empty here, so the plugin gets the "no plugin dispatcher is installed yet"
  // message instead of a call.
  start();  // before the host installed a dispatcher
  services_.dispatcher_slot->install(std::make_shared<FakeDispatcher>());
  start();
  io_.run();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], PluginCallResult(std::unexpected(
                            PluginCallFailure{PluginCallFailure::Kind::Message, "no plugin dispatcher is installed yet"})));
  EXPECT_EQ(results[1], PluginCallResult(R"({"to":"other","command":"echo","args":[7]})"));
}

}  // namespace
}  // namespace zelk::plugin_runtime
