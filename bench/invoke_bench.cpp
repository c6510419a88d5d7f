// The cost of a plugin call, in figures (never a pass mark):
//  - in process: `invoke_plugin_command` on a trivial synchronous echo (store
//    check, registry lookup, the handler on the blocking pool) against one bare
//    round trip to the blocking pool, on a runtime using every core;
//  - over the stdio bridge of a real `zelk`: an echo of a trivial plugin
//    against an unknown command (the dispatcher's own refusal);
//  - the program's resident memory while a client keeps 100,000 requests in flight.
//
//   invoke_bench [calls]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plugins/store_access.hpp"
#include "zelk/core/blocking.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/plugin_runtime/invoke.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace {

namespace fs = std::filesystem;
namespace pr = zelk::plugin_runtime;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

// Converts the duration to microseconds and divides by n. Callers always pass at least 10.
double micros_per(Clock::duration d, int n) { return std::chrono::duration<double, std::micro>(d).count() / n; }

// Mean microseconds of `calls` sequential invocations, then of as many blocking-pool hops.
std::pair<double, double> in_process(int calls) {
  // If the temp directory or the runtime fails, the result is {-1, -1}. main turns that into exit
  // code 1.
  auto temp = zelk::testing::TempDir::create("zelk-invoke-bench-");
  auto runtime = zelk::os::Runtime::create({});
  if (!temp || !runtime) return {-1, -1};
  zelk::shell::AppOptions app_options;
  // The app sees only XDG_DATA_HOME, pointing into the temp directory. Every other variable reads
  // as unset, so the host environment does not reach it.
  app_options.environment = [data = (temp->path() / "data").string()](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return data;
    return std::nullopt;
  };
  zelk::shell::App app((*runtime)->executor(), std::move(app_options));

  zelk::plugin_store::StoreOptions store_options;
  store_options.sync = false;
  // Loaded from the same data/zelk folder that the app's XDG_DATA_HOME resolves to.
  auto store = zelk::plugin_store::load_plugin_store(temp->path() / "data" / "zelk", std::move(store_options));
  if (!store) return {-1, -1};
  auto shared_store = std::make_shared<zelk::plugin_store::SharedPluginStore>(std::move(*store));
  auto access = std::make_shared<zelk::host::SharedStoreAccess>(shared_store);

  // A registry with fresh strikes, the runtime's blocking pool for handlers and default timings.
  auto registry = pr::new_plugin_registry(pr::RegistryOptions{std::make_shared<pr::SessionStrikes>(),
                                                              (*runtime)->blocking_executor(), pr::Timings{}});
  auto echo = std::make_shared<pr::PluginCommand>();
  echo->name = "echo";
  // Echo returns its argument text unchanged. The checked first call relies on this and compares
  // the answer with the request.
  echo->sync = [](std::string_view args) -> pr::PluginCallResult { return std::string(args); };
  {
    // The static plugin is registered under the blocking lock. The scope ends, releasing the lock,
    // before any invocation.
    auto locked = registry->lock_blocking();
    (void)locked->register_static_plugin(
        "bench-echo",
        pr::StaticPluginObject{R"({"id":"bench-echo","name":"Bench","version":"1.0.0","description":"","author":""})",
                               {},
                               {}},
        {echo});
  }

  // Makes one checked call, then calls/10 untimed warm-up calls, then calls timed ones whose
  // results are ignored.
  auto invoke_loop = [&]() -> boost::asio::awaitable<Clock::duration> {
    const ordered_json args = {{"n", 1}};
    // A figure of failed calls would mean nothing.
    auto first = co_await pr::invoke_plugin_command(registry, access, app.handle(), "bench-echo", "echo", args);
    if (!first || *first != args) {
      fmt::print(stderr, "echo answered {}\n", first ? first->dump() : first.error());
      // The minimum duration stands for failure, because the coroutine can only return a duration.
      // It is checked after block_on.
      co_return Clock::duration::min();
    }
    for (int i = 0; i < calls / 10; ++i)
      (void)co_await pr::invoke_plugin_command(registry, access, app.handle(), "bench-echo", "echo", args);
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
      (void)co_await pr::invoke_plugin_command(registry, access, app.handle(), "bench-echo", "echo", args);
    co_return Clock::now() - start;
  };
  // Same warm-up and count, but the task is a trivial lambda. This times only the round trip to
  // the blocking pool and back.
  auto hop_loop = [&]() -> boost::asio::awaitable<Clock::duration> {
    auto pool = (*runtime)->blocking_executor();
    for (int i = 0; i < calls / 10; ++i) (void)co_await zelk::core::run_blocking(pool, [] { return 1; });
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) (void)co_await zelk::core::run_blocking(pool, [] { return 1; });
    co_return Clock::now() - start;
  };
  // Both loops run one after the other on the same runtime, which is stopped only after both
  // finish.
  auto invoked = (*runtime)->block_on(invoke_loop());
  auto hopped = (*runtime)->block_on(hop_loop());
  (*runtime)->stop();
  if (!invoked || !hopped || *invoked == Clock::duration::min()) return {-1, -1};
  return {micros_per(*invoked, calls), micros_per(*hopped, calls)};
}

// Reads the VmRSS line from /proc/<pid>/status. atol skips the spaces after the label and stops at
// " kB", so "VmRSS:   12345 kB" gives 12345. Returns -1 if the file or the line is missing.
long rss_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A value of -1 means not measured. over_bridge returns early and leaves every later field at -1.
struct BridgeFigures {
  double echo_us = -1;
  double unknown_us = -1;
  long rss_before = -1, rss_peak = -1, rss_after = -1;
};

BridgeFigures over_bridge(int calls) {
  BridgeFigures f;
  auto dirs = zelk::testing::TempXdgDirs::create();
  if (!dirs) return f;
  // The trivial plugin takes its id from its folder name. Installing it as bench-trivial makes it
  // match the pluginId in echo_args.
  const auto dir = dirs->data_home() / "zelk" / "plugins" / "bench-trivial";
  fs::create_directories(dir);
  fs::copy_file(ZELK_TRIVIAL_PLUGIN, dir / "plugin.so", fs::copy_options::overwrite_existing);
  zelk::testing::BridgeOptions options;
  options.executable = ZELK_PROGRAM;
  options.env = dirs->env();
  auto started = zelk::testing::BridgeProcess::start(options);
  if (!started) return f;
  auto& zelk = **started;
  // No request is sent until the program reports the plugin system ready, with a 60 s limit.
  if (!zelk.wait_event("plugin-system-ready", std::chrono::seconds(60))) return f;

  const ordered_json echo_args = {{"pluginId", "bench-trivial"}, {"command", "echo"}, {"args", {{"n", 1}}}};
  // Sends calls/10 untimed requests, then times calls requests. Answers are ignored.
  auto timed = [&](std::string_view cmd, const ordered_json& args) {
    for (int i = 0; i < calls / 10; ++i) (void)zelk.request(cmd, args);
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) (void)zelk.request(cmd, args);
    return micros_per(Clock::now() - start, calls);
  };
  // One checked echo must succeed and contain "ok" before anything is timed.
  if (auto first = zelk.request("invoke_plugin_command", echo_args); !first || !first->contains("ok")) {
    fmt::print(stderr, "bridge echo answered {}\n", first ? first->dump() : first.error());
    return f;
  }
  f.echo_us = timed("invoke_plugin_command", echo_args);
  // An unknown command costs the bridge and the dispatcher's refusal but no plugin, so it serves
  // as the baseline for the echo.
  f.unknown_us = timed("bench_unknown_command", ordered_json::object());

  // 100,000 requests written as fast as the program takes them, answers read meanwhile.
  constexpr int kFlood = 100000;
  f.rss_before = rss_kib(zelk.pid());
  std::atomic<bool> writing{true};
  // Samples RSS every 20 ms until writing stops. rss_peak is written only by this thread and read
  // after the join. It starts at -1, so the first sample always takes it over.
  std::thread sampler([&] {
    while (writing.load()) {
      f.rss_peak = std::max(f.rss_peak, rss_kib(zelk.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // One raw line with id 0, reused for every flood request, built around the same echo arguments.
  const std::string line = R"({"id":0,"cmd":"invoke_plugin_command","args":)" + echo_args.dump() + "}";
  for (int i = 0; i < kFlood; ++i)
    if (!zelk.write_line(line, std::chrono::seconds(60))) break;
  // The answers of id 0 are not matched by request(); a last numbered call comes after them all.
  (void)zelk.request("bench_unknown_command", ordered_json::object(), std::chrono::seconds(120));
  writing = false;
  sampler.join();
  f.rss_after = rss_kib(zelk.pid());
  // Closing stdin lets the program finish; its exit is awaited for up to 30 s.
  zelk.close_stdin();
  (void)zelk.wait_exit(std::chrono::seconds(30));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // The call count comes from argv, with a floor of 10; a non-numeric argument gives 0 and so
  // becomes 10. It defaults to 20000.
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 20000;
  const auto [invoke_us, hop_us] = in_process(calls);
  fmt::print("invoke_bench ({} calls each, mean µs per call)\n", calls);
  fmt::print("  in process: invoke_plugin_command echo {:8.2f}\n", invoke_us);
  fmt::print("  in process: one blocking-pool hop      {:8.2f}\n", hop_us);
  fmt::print("  ratio invoke / hop                     {:8.2f}x\n", invoke_us / hop_us);
  // The bridge runs a tenth as many calls, with a floor of 10, so 2000 by default.
  const auto bridge = over_bridge(std::max(10, calls / 10));
  fmt::print("  bridge: echo round trip                {:8.2f}\n", bridge.echo_us);
  fmt::print("  bridge: unknown command round trip     {:8.2f}\n", bridge.unknown_us);
  fmt::print("  ratio echo / unknown                   {:8.2f}x\n", bridge.echo_us / bridge.unknown_us);
  fmt::print("  RSS with 100000 requests pipelined: before {} KiB, peak {} KiB, after {} KiB\n", bridge.rss_before,
             bridge.rss_peak, bridge.rss_after);
  // Exits 1 if either the in-process figures or the bridge echo failed to be measured.
  return invoke_us < 0 || bridge.echo_us < 0 ? 1 : 0;
}
