// The loader against the fixture plugins, through the real dynamic loader.

#include "zelk/plugin_runtime/loader.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "loader_support.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_runtime/alias.hpp"

namespace zelk::plugin_runtime {
namespace {

namespace fs = std::filesystem;
using test::LoaderEnv;

// Fixture that loads a library with the same path as both the library path and the opened path, so
// no alias is involved.
class LoaderTest : public LoaderEnv {
 protected:
  std::expected<LoadedLibraryPlugin, std::string> load(const fs::path& path) {
    return load_plugin_library(path, path, base_context());
  }

  // Throwing instead of returning a default makes a missing command fail the test with its name.
  static const LibraryCommand& command(const LoadedLibraryPlugin& p, std::string_view name) {
    for (const auto& c : p.commands) {
      if (c.name() == name) return c;
    }
    throw std::runtime_error("no command " + std::string(name));
  }

  // Bridges an async command's completion callback to a future. The callback holds its own
  // reference to the promise, so it stays valid on whatever thread finishes. After ten seconds
  // with no completion it returns a Message failure instead of hanging. call_out hands the caller
  // the call handle.
  static PluginCallResult run_async(const LibraryCommand& c, std::string_view args,
                                    std::shared_ptr<AsyncCommandCall>* call_out = nullptr) {
    auto promise = std::make_shared<std::promise<PluginCallResult>>();
    auto future = promise->get_future();
    auto call = c.start_async(args, [promise](PluginCallResult r) { promise->set_value(std::move(r)); });
    if (call_out != nullptr) *call_out = call;
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return std::unexpected(PluginCallFailure{PluginCallFailure::Kind::Message, "test: no completion"});
    }
    return future.get();
  }
};

TEST_F(LoaderTest, FailuresCarryTheirTexts) {
  const fs::path missing = temp_.path() / "nowhere" / "plugin.so";
  struct Case {
    fs::path path;
    std::string prefix;
    std::string contains;
  };
  // Each case pairs a failing library with the prefix its error must start with and a substring it
  // must contain. An empty substring means the prefix must be the whole message. A missing file
  // gets the system loader's text after the path. A library without the symbol must name the
  // folder-suffixed symbol.
  const Case cases[] = {
      {missing, "Failed to load library '" + missing.string() + "': ", "No such file"},
      {fixtures::fixture_no_symbol, "Plugin missing zelk_plugin_interface symbol: ",
       "zelk_plugin_interface_fixture_no_symbol_plugin"},
      {fixtures::fixture_wrong_api,
       "Plugin API version mismatch: host expects 6, plugin has 5. Install an updated package from the marketplace. "
       "Developers can rebuild against the current zelk-plugin-api.",
       ""},
      {fixtures::fixture_init_fails,
       "Plugin 'fixture-init-fails' initialize() returned error: Plugin error: fixture refuses to start", ""},
      {fixtures::fixture_init_throws, "Plugin 'fixture-init-throws' panicked in initialize(): fixture init exploded",
       ""},
      {fixtures::fixture_commands_throw,
       "Plugin 'fixture-commands-throw' panicked in commands(): no commands today", ""},
  };
  for (const auto& c : cases) {
    auto r = load(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    // rfind(prefix, 0) returns 0 only when the error starts with the prefix.
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << r.error();
    // An empty `contains` always matches, so for those rows exact equality with the prefix is
    // checked instead.
    if (c.contains.empty()) {
      EXPECT_EQ(r.error(), c.prefix);
    }
  }
}

TEST_F(LoaderTest, FailedInitializeGetsNeitherShutdownNorDestroy) {
  // Holding the library open keeps its counters readable after the loader closed it.
  auto held = os::DynamicLibrary::open(fixtures::fixture_init_fails);
  ASSERT_TRUE(held.has_value()) << held.error();
  struct Calls {
    int destructor, destroy, initialize, shutdown, host_released;
  };
  // This layout must match the counter block the fixture exports under this symbol. Zeroing it
  // first makes the counts belong to this load alone.
  auto* calls = static_cast<Calls*>(*held->symbol("fixture_init_fails_calls"));
  *calls = {};

  ASSERT_FALSE(load(fixtures::fixture_init_fails).has_value());
  // A failed initialize still releases the host side once. It skips both shutdown and the plugin's
  // destroy.
  EXPECT_EQ(calls->initialize, 1);
  EXPECT_EQ(calls->host_released, 1);
  EXPECT_EQ(calls->shutdown, 0);
  EXPECT_EQ(calls->destroy, 0);
  EXPECT_EQ(calls->destructor, 1);  // the host freed the object itself
}

TEST_F(LoaderTest, ObjectIsFreedThroughDestroyOrByTheHost) {
  auto held = os::DynamicLibrary::open(fixtures::fixture_counting);
  ASSERT_TRUE(held.has_value()) << held.error();
  // configure selects whether initialize fails, whether destroy is offered, and the object's
  // alignment, as the case rows below use them.
  auto configure = reinterpret_cast<void (*)(int, int, size_t)>(*held->symbol("fixture_counting_configure"));
  struct Calls {
    int destructor, destroy, initialize, shutdown;
  };
  auto* calls = static_cast<Calls*>(*held->symbol("fixture_counting_calls"));

  struct Case {
    int fail_initialize, with_destroy;
    size_t align;
    int destroys, destructors;
  };
  // Row fields are fail_initialize, with_destroy, align, then the expected destroy and destructor
  // counts. destroy runs only when it is offered and initialize succeeded. Otherwise the host runs
  // the destructor itself, for 8- and 64-byte alignment alike.
  const Case cases[] = {
      {0, 1, 8, 1, 0},   // only destroy runs
      {0, 0, 8, 0, 1},   // the host runs the destructor and frees the block
      {0, 0, 64, 0, 1},  // over-aligned: the block start is read from the word before
      {1, 1, 8, 0, 1},   // a failed initialize never reaches destroy
      {1, 0, 64, 0, 1},
  };
  for (const auto& c : cases) {
    configure(c.fail_initialize, c.with_destroy, c.align);
    {
      // The inner scope drops the loaded plugin before the counters are read, so freeing has
      // already happened.
      auto loaded = load(fixtures::fixture_counting);
      ASSERT_EQ(loaded.has_value(), c.fail_initialize == 0);
    }
    EXPECT_EQ(calls->initialize, 1);
    EXPECT_EQ(calls->shutdown, 0);  // freeing is not shutting down
    EXPECT_EQ(calls->destroy, c.destroys) << c.with_destroy << " " << c.align;
    EXPECT_EQ(calls->destructor, c.destructors) << c.with_destroy << " " << c.align;
  }
}

TEST_F(LoaderTest, MetadataIsReadCheckedAndAlwaysGivenBack) {
  auto held = os::DynamicLibrary::open(fixtures::fixture_bad_metadata);
  ASSERT_TRUE(held.has_value()) << held.error();
  // set_metadata chooses what the fixture's metadata call returns. A nullptr models a null string.
  auto set_metadata = reinterpret_cast<void (*)(const char*, size_t)>(*held->symbol("fixture_set_metadata"));
  struct Calls {
    int metadata_json, free_string, create;
  };
  auto* calls = static_cast<Calls*>(*held->symbol("fixture_metadata_calls"));

  const std::string valid = R"({"id":"bad-meta","name":"N","version":"1.0.0","description":"","author":""})";
  struct Case {
    std::optional<std::string> metadata;
    std::string prefix;
    int frees;
    int creates;
  };
  // Row fields are metadata text or none, error prefix, expected free_string calls and expected
  // create calls. A null string is never freed. Every non-null string is given back once, whatever
  // the parse outcome. create runs only after parsing and the id check pass. Parsing is strict:
  // trailing text, a missing field and a duplicate key all fail, and an id holding path parts is
  // refused.
  const Case cases[] = {
      {std::nullopt, "Plugin returned null metadata JSON", 0, 0},
      {"not json", "Plugin metadata JSON deserialize failed: ", 1, 0},
      {valid + " x", "Plugin metadata JSON deserialize failed: trailing characters", 1, 0},
      {R"({"id":"a","name":"A","version":"1","author":""})",
       "Plugin metadata JSON deserialize failed: missing field `description`", 1, 0},
      {R"({"id":"a","id":"b","name":"A","version":"1","description":"","author":""})",
       "Plugin metadata JSON deserialize failed: duplicate field `id`", 1, 0},
      {R"({"id":"../up","name":"A","version":"1","description":"","author":""})", "Invalid plugin id: '../up'", 1, 0},
      {valid, "Failed to create plugin instance", 1, 1},
  };
  for (const auto& c : cases) {
    *calls = {};
    if (c.metadata) {
      set_metadata(c.metadata->data(), c.metadata->size());
    } else {
      set_metadata(nullptr, 0);
    }
    auto r = load(fixtures::fixture_bad_metadata);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    // The metadata is requested exactly once per load, including the null and failing cases.
    EXPECT_EQ(calls->metadata_json, 1);
    EXPECT_EQ(calls->free_string, c.frees) << r.error();
    EXPECT_EQ(calls->create, c.creates) << r.error();
  }
}

TEST_F(LoaderTest, InvalidUtf8InMetadataIsReplacedBeforeParsing) {
  auto held = os::DynamicLibrary::open(fixtures::fixture_bad_metadata);
  ASSERT_TRUE(held.has_value()) << held.error();
  auto set_metadata = reinterpret_cast<void (*)(const char*, size_t)>(*held->symbol("fixture_set_metadata"));
  // The name holds a lone 0xff byte, which is not valid UTF-8.
  const std::string text = "{\"id\":\"utf\",\"name\":\"N\xff\",\"version\":\"1.0.0\",\"description\":\"\",\"author\":\"\"}";
  set_metadata(text.data(), text.size());

  // The capture sink records the loader's log lines. Flushing before removal makes sure queued
  // records reach it.
  auto capture = std::make_shared<core::CaptureSink>();
  core::add_sink(capture);
  auto r = load(fixtures::fixture_bad_metadata);
  core::flush_logs();
  core::remove_sink(capture);
  ASSERT_FALSE(r.has_value());
  // Reaching instance creation proves the metadata parsed despite the bad byte.
  EXPECT_EQ(r.error(), "Failed to create plugin instance");  // parsed fine
  std::vector<std::string> messages;
  for (const auto& record : capture->records()) messages.push_back(record.message);
  // The bad byte appears as the replacement character EF BF BD in the logged name, so it was
  // replaced before parsing, not rejected.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "    Plugin: N\xef\xbf\xbd v1.0.0"), messages.end());
}

TEST_F(LoaderTest, WellBehavedPluginServesEveryKindOfCommand) {
  auto loaded = load(fixtures::fixture_good);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  auto& p = *loaded;
  EXPECT_EQ(p.plugin_id, "fixture-good");
  EXPECT_EQ(p.library_path, fs::path(fixtures::fixture_good));
  EXPECT_NE(p.destroy, nullptr);
  EXPECT_NE(p.metadata_json().find("\"fixture-good\""), std::string_view::npos);
  EXPECT_TRUE(p.post_init().has_value());

  // echo returns its arguments verbatim and slow reports the amount it was given.
  EXPECT_EQ(command(p, "echo").call_sync(R"({"x":[1,2]})"), PluginCallResult(R"({"x":[1,2]})"));
  EXPECT_EQ(command(p, "slow").call_sync("5"), PluginCallResult(R"({"slept":5})"));
  // invalid-json yields an empty success string. Panics and plugin errors come back as failures of
  // distinct kinds carrying their own texts.
  EXPECT_EQ(command(p, "invalid-json").call_sync("null"), PluginCallResult(""));
  EXPECT_EQ(command(p, "panic").call_sync("null"),
            PluginCallResult(std::unexpected(PluginCallFailure{PluginCallFailure::Kind::Panicked, "fixture panic"})));
  EXPECT_EQ(command(p, "fail").call_sync("null"),
            PluginCallResult(std::unexpected(PluginCallFailure{PluginCallFailure::Kind::Plugin, "fixture failure"})));
  EXPECT_FALSE(command(p, "ready").call_sync("null").has_value());  // asynchronous

  // Async commands complete through the callback; the pending case echoes its argument back in the
  // result.
  EXPECT_EQ(run_async(command(p, "ready"), "null"), PluginCallResult(R"({"ready":true})"));
  EXPECT_EQ(run_async(command(p, "pending"), "3"), PluginCallResult(R"({"pending":3})"));
  EXPECT_EQ(run_async(command(p, "panic-async"), "null"),
            PluginCallResult(std::unexpected(
                PluginCallFailure{PluginCallFailure::Kind::Panicked, "unknown panic payload"})));
  // A synchronous command started asynchronously completes inline.
  EXPECT_EQ(run_async(command(p, "echo"), "1"), PluginCallResult("1"));

  const auto& long_cmd = command(p, "long");
  // long is flagged long-running and pending is not. The long call stays open past 20 ms until
  // cancel, then completes with the cancelled result and reports completed().
  EXPECT_TRUE(long_cmd.long_running());
  EXPECT_FALSE(command(p, "pending").long_running());
  auto promise = std::make_shared<std::promise<PluginCallResult>>();
  auto future = promise->get_future();
  auto call = long_cmd.start_async("null", [promise](PluginCallResult r) { promise->set_value(std::move(r)); });
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  call->cancel();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get(), PluginCallResult(R"({"cancelled":true})"));
  EXPECT_TRUE(call->completed());

  // emit forwards its arguments to the bus under "fixture:event" and returns "null".
  EXPECT_EQ(command(p, "emit").call_sync(R"({"n":1})"), PluginCallResult("null"));
  ASSERT_EQ(bus_->emitted().size(), 1u);
  EXPECT_EQ(bus_->emitted()[0], (std::pair<std::string, std::string>{"fixture:event", R"({"n":1})"}));

  EXPECT_TRUE(p.shutdown().has_value());
}

TEST_F(LoaderTest, PluginStorageIsScopedToItsId) {
  auto loaded = load(fixtures::fixture_good);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  auto r = command(*loaded, "storage").call_sync("null");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto dirs = nlohmann::ordered_json::parse(*r);
  // Data, cache and temp directories are named for the plugin id under the app data directory.
  // Config lives at plugins/<id>, and plugins is the shared parent. All four per-plugin
  // directories exist after the call.
  EXPECT_EQ(dirs["data"], (app_data_dir_ / "data" / "fixture-good").string());
  EXPECT_EQ(dirs["cache"], (app_data_dir_ / "cache" / "fixture-good").string());
  EXPECT_EQ(dirs["temp"], (app_data_dir_ / "temp" / "fixture-good").string());
  EXPECT_EQ(dirs["config"], (app_data_dir_ / "plugins" / "fixture-good").string());
  EXPECT_EQ(dirs["plugins"], (app_data_dir_ / "plugins").string());
  for (const char* key : {"data", "cache", "temp", "config"}) {
    EXPECT_TRUE(fs::is_directory(dirs[key].get<std::string>())) << key;
  }
}

TEST_F(LoaderTest, SuffixedSymbolFollowsTheFolderName) {
  auto loaded = load(fixtures::zelk_server);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->plugin_id, "zelk-server");
  EXPECT_EQ(command(*loaded, "ping").call_sync("null"), PluginCallResult(R"("pong")"));

  const fs::path other = temp_.path() / "other" / "plugin.so";
  // Copied into a folder named other, the expected symbol becomes other's suffixed name, so the
  // load fails and the message names that symbol.
  replace_file(fixtures::zelk_server, other);
  auto moved = load(other);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().rfind("Plugin missing zelk_plugin_interface symbol: ", 0), 0u) << moved.error();
  EXPECT_NE(moved.error().find("zelk_plugin_interface_other_plugin"), std::string::npos) << moved.error();
}

TEST_F(LoaderTest, SuffixedSymbolNames) {
  // Hyphens in the folder name become underscores. With no parent folder the middle part is empty.
  // A folder name that is not valid UTF-8 is treated as empty too.
  EXPECT_EQ(suffixed_interface_symbol("/p/zelk-server/plugin.so"), "zelk_plugin_interface_zelk_server_plugin");
  EXPECT_EQ(suffixed_interface_symbol("plugin.so"), "zelk_plugin_interface__plugin");
  EXPECT_EQ(suffixed_interface_symbol("/p/bad\xff/plugin.so"), "zelk_plugin_interface__plugin");
}

TEST_F(LoaderTest, ReplacedLibraryRunsItsNewCodeThroughAFreshAlias) {
  const fs::path plugins = app_data_dir_ / "plugins";
  const fs::path canonical = plugins / "fixture-reload" / "plugin.so";
  auto load_fresh = [&]() -> std::expected<LoadedLibraryPlugin, std::string> {
    // Each load opens a fresh alias under plugins/.mapped instead of the canonical path. The
    // dynamic loader therefore maps the replaced file anew, while library_path still reports the
    // canonical path.
    auto alias = make_dlopen_alias(plugins, canonical);
    if (!alias) return std::unexpected(alias.error());
    EXPECT_EQ(alias->parent_path(), plugins / ".mapped");
    auto r = load_plugin_library(canonical, *alias, base_context());
    EXPECT_FALSE(fs::exists(*alias));  // removed right after the open
    return r;
  };

  replace_file(fixtures::fixture_reload_a, canonical);
  auto first = load_fresh();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->library_path, canonical);
  EXPECT_EQ(command(*first, "variant").call_sync("null"), PluginCallResult(R"("a")"));

  // The old build stays mapped (as a parked library would) while the new one loads.
  replace_file(fixtures::fixture_reload_b, canonical);
  auto second = load_fresh();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(command(*second, "variant").call_sync("null"), PluginCallResult(R"("b")"));
  // The first plugin still runs build a's code after build b is loaded beside it.
  EXPECT_EQ(command(*first, "variant").call_sync("null"), PluginCallResult(R"("a")"));
}

TEST_F(LoaderTest, DroppedPluginLeavesNoLibraryMapped) {
  // Nothing in a plugin pins it (no unique symbols, no threads left), so the
  // last close really unmaps it.
  auto loaded = load(fixtures::fixture_good);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // A finished async call must not keep the library loaded.
  EXPECT_EQ(run_async(command(*loaded, "pending"), "1"), PluginCallResult(R"({"pending":1})"));
  // A NOLOAD open that succeeds takes a reference, which is given back at once.
  auto still_mapped = [] {
    void* h = dlopen(fixtures::fixture_good, RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
  };
  EXPECT_TRUE(still_mapped());
  { auto gone = std::move(*loaded); }
  // The moved-into local is destroyed at its closing brace. After that, the NOLOAD probe must
  // fail.
  EXPECT_FALSE(still_mapped());
}

TEST(PluginApiVersion, StampRule) {
  // A missing stamp is accepted and 6 matches the host. Any other stamp, 7 here, fails with the
  // full mismatch text.
  EXPECT_TRUE(check_plugin_api_version(std::nullopt).has_value());
  EXPECT_TRUE(check_plugin_api_version(6).has_value());
  auto r = check_plugin_api_version(7);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "Plugin API version mismatch: host expects 6, plugin has 7. Install an updated package from the "
            "marketplace. Developers can rebuild against the current zelk-plugin-api.");
}

TEST_F(LoaderTest, AliasRemovalAndStartUpSweep) {
  const fs::path plugins = temp_.path() / "plugins";
  const fs::path lib = plugins / "x" / "plugin.so";
  write_file(lib, "lib");
  // The paths differ component-wise even though they name the same file, so the file is removed.
  // Identical paths keep it, and a missing alias is ignored without a report.
  remove_dlopen_alias(lib, plugins / "x" / "." / ".." / "x" / "plugin.so");  // differs by components
  EXPECT_FALSE(fs::exists(lib));
  write_file(lib, "lib");
  remove_dlopen_alias(lib, lib);
  EXPECT_TRUE(fs::exists(lib));
  remove_dlopen_alias(plugins / "gone.so", lib);  // nothing to delete, nothing reported

  // A sweep before .mapped exists must not fail.
  cleanup_mapped_aliases(plugins);  // no .mapped yet
  auto a = make_dlopen_alias(plugins, lib);
  auto b = make_dlopen_alias(plugins, lib);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Two aliases for one library get distinct names, so overlapping loads never share a path.
  EXPECT_NE(*a, *b);
  // .mapped is created with full access for the owner and none for anyone else.
  EXPECT_EQ((fs::status(plugins / ".mapped").permissions() & fs::perms::all), fs::perms::owner_all);
  // The sweep empties .mapped but leaves the real library in place.
  cleanup_mapped_aliases(plugins);
  EXPECT_TRUE(fs::is_empty(plugins / ".mapped"));
  EXPECT_TRUE(fs::exists(lib));
}

}  // namespace
}  // namespace zelk::plugin_runtime
