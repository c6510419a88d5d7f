// The "zelk-plugin-dlopen" load thread.

#include "zelk/plugin_runtime/load_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "loader_support.hpp"
#include "zelk/os/threads.hpp"

namespace zelk::plugin_runtime {
namespace {

namespace fs = std::filesystem;

// Fixture that builds a load job from a fixture library path and a new base context. Every job in
// one test gets its own context, but all of them share the environment's services.
class LoadThreadTest : public test::LoaderEnv {
 protected:
  LoadJob job(const fs::path& path) const { return load_job_for(path, base_context()); }
};

TEST_F(LoadThreadTest, LoadsOnItsOwnNamedThread) {
  std::string seen_name;
  std::thread::id seen_id;
  // The custom loader records the thread name and id from inside the load. It then calls the real
  // library loader, so the result is a genuine loaded plugin.
  auto r = spawn_dlopen_thread(job(fixtures::fixture_good),
                               [&](const fs::path& lib, const fs::path& opened, PluginContext ctx) {
                                 seen_name = os::current_thread_name();
                                 seen_id = std::this_thread::get_id();
                                 return load_plugin_library(lib, opened, std::move(ctx));
                               });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->plugin_id, "fixture-good");
  EXPECT_EQ(seen_name, "zelk-plugin-dlopen");
  // The load must run off the calling thread. Equal ids would mean the loader ran inline on the
  // test thread.
  EXPECT_NE(seen_id, std::this_thread::get_id());
}

TEST_F(LoadThreadTest, LoaderErrorsComeBackUnchangedAsBareMessages) {
  // With no custom loader, the real loader runs. The version-5 fixture's mismatch text must come
  // back as a Message-kind error, word for word.
  auto r = spawn_dlopen_thread(job(fixtures::fixture_wrong_api));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, plugin_api::PluginError::Kind::Message);
  EXPECT_EQ(r.error().message, api_version_mismatch_text(5));
}

TEST_F(LoadThreadTest, AnExceptionInTheLoadBecomesAPanicText) {
  struct Case {
    std::function<void()> thrower;
    std::string text;
  };
  // Two kinds of throw are covered. A std::runtime_error's message is appended to the panic
  // prefix. Any other thrown value, an int here, gets the fixed "unknown panic payload" text.
  const Case cases[] = {
      {[] { throw std::runtime_error("creation exploded"); }, "Plugin load thread panicked: creation exploded"},
      {[] { throw 17; }, "Plugin load thread panicked: unknown panic payload"},
  };
  for (const auto& c : cases) {
    auto r = spawn_dlopen_thread(job(fixtures::fixture_good),
                                 [&](const fs::path&, const fs::path&, PluginContext)
                                     -> std::expected<LoadedLibraryPlugin, std::string> {
                                   c.thrower();
                                   // This line is never reached. It only gives the lambda a return
                                   // on every path.
                                   return std::unexpected(std::string("unreachable"));
                                 });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.text);
  }
}

TEST_F(LoadThreadTest, ConcurrentLoadsRunOnSeparateThreads) {
  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0;
  bool met = false;
  std::vector<std::string> names;
  auto meeting = [&](const fs::path&, const fs::path&, PluginContext) -> std::expected<LoadedLibraryPlugin, std::string> {
    std::unique_lock lock(mutex);
    names.push_back(os::current_thread_name());
    ++inside;
    cv.notify_all();
    // Both loads must be in flight at once to get past here.
    met = cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside == 2; }) || met;
    return std::unexpected(std::string("done"));
  };
  // One load runs from a separate std::thread and the other from the test thread, so two spawn
  // calls overlap. Their results are discarded because the loader always returns the "done" error.
  std::thread other([&] { (void)spawn_dlopen_thread(job(fixtures::fixture_good), meeting); });
  (void)spawn_dlopen_thread(job(fixtures::fixture_good), meeting);
  other.join();
  EXPECT_TRUE(met);
  // Both entries carry the dedicated name, so each load ran on a thread named for plugin loading.
  EXPECT_EQ(names, (std::vector<std::string>{"zelk-plugin-dlopen", "zelk-plugin-dlopen"}));
}

TEST_F(LoadThreadTest, RuntimeAwaitsTheLoadOnItsBlockingPool) {
  // Two workers and two blocking threads. block_on drives the load coroutine from the test thread
  // until it finishes.
  auto runtime = os::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  auto r = (*runtime)->block_on(load_library_on_thread(**runtime, job(fixtures::zelk_server)));
  // There are two layers here. The outer expected is block_on's own outcome and the inner one is
  // the load result.
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->has_value()) << (*r).error().message;
  EXPECT_EQ((*r)->plugin_id, "zelk-server");
}

}  // namespace
}  // namespace zelk::plugin_runtime
