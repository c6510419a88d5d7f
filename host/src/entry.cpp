#include "zelk/host/entry.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "zelk/core/logging.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/os/threads.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/stdio_bridge.hpp"

namespace zelk::host {

CliOptions parse_cli(std::span<char* const> args) {
  CliOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i] ? args[i] : "";
    if (arg == "--headless") options.headless = true;
    if (arg == "--stdio-bridge") options.stdio_bridge = true;
  }
  return options;
}

int run_entry(int argc, char** argv) {
  const auto options = parse_cli({argv, static_cast<std::size_t>(argc)});
  // A closed reader of ours must show up as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Standard output belongs to the stdio bridge; every log line goes to standard error, and
  // the default logger (which libraries clone) writes there too.
  zelk::core::add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  spdlog::set_default_logger(zelk::core::logger("Zelk"));
  auto logger = zelk::core::logger("Zelk::app_builder");
  zelk::os::set_current_thread_name("main");

  if (!options.headless)
    logger->warn("this build has no desktop window backend yet; running headless");

  auto runtime = zelk::os::Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "❌ cannot set up the asynchronous runtime: %s\n", runtime.error().c_str());
    return 1;
  }

  shell::RunOutcome outcome;
  {
    shell::App app((*runtime)->executor());
    const auto product = app.handle().metadata().product_name;
    logger->info("🚀 Starting {} (flavor: standalone)", product);

    std::unique_ptr<shell::StdioBridge> bridge;
    if (options.stdio_bridge) {
      auto started = shell::StdioBridge::start(app.handle());
      if (!started) {
        std::fprintf(stderr, "❌ Failed to start %s: %s\n", product.c_str(), started.error().c_str());
        return 1;
      }
      bridge = std::move(*started);
    }

    auto result = app.run();
    bridge.reset();
    if (!result) {
      auto text = fmt::format("Failed to build and run {}: {}", product, result.error());
      std::fprintf(stderr, "❌ Failed to start %s: %s\n", product.c_str(), text.c_str());
      return 1;
    }
    outcome = *result;
  }
  runtime->reset();

  if (outcome.restart) {
    std::fflush(nullptr);
    ::execv("/proc/self/exe", argv);
    logger->error("restart failed: cannot execute /proc/self/exe");
  }
  return outcome.exit_code;
}

}  // namespace zelk::host
