#include "zelk/host/entry.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app_builder.hpp"
#include "panic/panic_hook.hpp"
#include "zelk/core/dotenv.hpp"
#include "zelk/core/json/parser.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/os/threads.hpp"

namespace zelk::host {
namespace {

std::filesystem::path working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : cwd;
}

// The asynchronous main: `.env`, then build and run. The event loop runs on this (the main)
// thread; the runtime's workers carry everything asynchronous.
shell::RunOutcome async_main(os::Runtime& runtime, std::span<char* const> args, const CliOptions& options) {
  // Standard output carries the stdio bridge's lines; the outcome line must not break them.
  std::FILE* out = options.stdio_bridge ? stderr : stdout;
  core::print_dotenv_outcome(core::load_dotenv(working_directory()), out, stderr);

  BuildOptions build;
  build.headless = options.headless;
  build.stdio_bridge = options.stdio_bridge;
  build.setup.runtime = &runtime;
  for (const char* arg : args) build.setup.args.emplace_back(arg ? arg : "");
  auto outcome = build_app(runtime, std::move(build));
  if (!outcome) {
    const auto product = read_product_name(working_directory());
    const auto text = fmt::format("Failed to build and run {}: {}", product, outcome.error());
    std::fputs(fmt::format("❌ Failed to start {}: {}\n", product, text).c_str(), stderr);
    std::fflush(stderr);
    return shell::RunOutcome{1, false};
  }
  return *outcome;
}

}  // namespace

CliOptions parse_cli(std::span<char* const> args) {
  CliOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i] ? args[i] : "";
    if (arg == "--headless") options.headless = true;
    if (arg == "--stdio-bridge") options.stdio_bridge = true;
  }
  return options;
}

std::string read_product_name(const std::filesystem::path& base) {
  std::ifstream file(base / kShellConfigPath, std::ios::binary);
  if (!file) return std::string(kDefaultProductName);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto document = core::json::parse_ordered(text);
  if (!document || !document->is_object()) return std::string(kDefaultProductName);
  auto name = document->find("productName");
  if (name == document->end() || !name->is_string()) return std::string(kDefaultProductName);
  return name->get<std::string>();
}

int run_entry(int argc, char** argv) {
  install_panic_hook();
  const std::span<char* const> args{argv, static_cast<std::size_t>(argc)};
  const auto options = parse_cli(args);
  // A closed reader of ours must show up as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Libraries that clone the default logger write through our sinks too.
  spdlog::set_default_logger(core::logger("Zelk"));
  os::set_current_thread_name("main");

  auto runtime = os::Runtime::create();
  if (!runtime) zelk::panic(fmt::format("cannot set up the asynchronous runtime: {}", runtime.error()));
  const auto outcome = async_main(**runtime, args, options);
  runtime->reset();
  if (outcome.restart) {
    std::fflush(nullptr);
    ::execv("/proc/self/exe", argv);
    std::fputs("restart failed: cannot execute /proc/self/exe\n", stderr);
  }
  return outcome.exit_code;
}

}  // namespace zelk::host
