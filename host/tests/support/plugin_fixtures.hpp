#pragma once
// What the host's plugin tests share: where the build put the program and the
// fixture plugins, small file helpers, fixture plugins installed into a
// temporary application directory and recorded in its store as a finished run
// leaves them, the program started over its stdio bridge, and a headless app
// serving the app commands. Every helper runs on the test's own thread.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "zelk/core/blocking.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host::test {

namespace fs = std::filesystem;
namespace ps = plugin_store;

// The build tree: test programs and the program itself live in its bin/.
inline fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// A fixture library as the build leaves it (target zelk_fixture_plugin_libraries).
inline fs::path fixture_library(const std::string& dir) {
  return build_dir() / "fixtures" / "plugins" / dir / "plugin.so";
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file, creating its folders first.
inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Copies `library` in as `dir`/plugin.so, creating `dir`.
inline void copy_plugin_library(const fs::path& library, const fs::path& dir) {
  ASSERT_TRUE(fs::exists(library)) << library << " missing: build zelk_fixture_plugin_libraries";
  fs::create_directories(dir);
  fs::copy_file(library, dir / "plugin.so", fs::copy_options::overwrite_existing);
}

// The store under `data_dir`, written without fsync: test files need not outlive a power cut.
inline std::expected<ps::PluginStore, std::string> open_store(
    const std::expected<fs::path, std::string>& data_dir) {
  ps::StoreOptions options;
  options.sync = false;
  return ps::load_plugin_store(data_dir, options);
}

// `id` installed in `dir` at `version` for this platform, named by its id.
inline ps::PluginRegistration registration_of(const std::string& id, std::string version, const fs::path& dir) {
  ps::PluginRegistration registration;
  registration.id = id;
  registration.name = id;
  registration.version = std::move(version);
  registration.active = dir;
  registration.platform = "linux";
  registration.arch = "x64";
  return registration;
}

// Records the plugin in the store under `data_dir` as an installation by a running host
// leaves it: that start's journal is complete. `change` adjusts the record before the save.
inline void record_installed(const fs::path& data_dir, const ps::PluginRegistration& registration,
                             const std::function<void(ps::ManagedPlugin&)>& change = {}) {
  auto store = open_store(data_dir);
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE(ps::register_plugin_in_store(*store, registration));
  if (change) change(store->data.plugins.at(registration.id));
  store->data.boot_journal.status = ps::BootStatus::Complete;
  store->data.boot_journal.host_phase = ps::HostPhase::Complete;
  ASSERT_TRUE(ps::save_plugin_store(*store));
}

// The store document under `data_dir` as the next start would read it.
inline ps::PluginStoreData stored_data(const fs::path& data_dir) {
  auto data = ps::read_store_document(read_text(data_dir / "plugins" / "registry.json"));
  EXPECT_TRUE(data) << data.error();
  return data.value_or(ps::PluginStoreData{});
}

// The built program on `dirs`, with `extra_env` ("NAME=value") laid over their variables.
inline testing::BridgeOptions bridge_options(const testing::TempXdgDirs& dirs,
                                             const std::vector<std::string>& extra_env = {}) {
  testing::BridgeOptions options;
  options.executable = build_dir() / "bin" / "zelk";
  options.env = dirs.env();
  options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
  return options;
}

// Whether the program's standard error (its log under the bridge) shows `text` within `limit`.
inline bool wait_for_log(const testing::BridgeProcess& process, std::string_view text,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process.stderr_text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Starts the program into `process` and waits until its plugin system is ready.
inline void start_until_ready(testing::BridgeOptions options, std::unique_ptr<testing::BridgeProcess>& process) {
  auto started = testing::BridgeProcess::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  process = std::move(*started);
  ASSERT_TRUE(process->wait_event("plugin-system-ready", std::chrono::seconds(30))) << process->stderr_text();
}

// Payloads of the events called `name` the program sent so far, in order.
inline std::vector<nlohmann::ordered_json> event_payloads(const testing::BridgeProcess& process,
                                                          std::string_view name) {
  std::vector<nlohmann::ordered_json> found;
  for (const auto& e : process.events())
    if (e.name == name) found.push_back(e.payload);
  return found;
}

// The environment an app sees: the variables of `dirs` and nothing of the real one.
inline shell::EnvLookup environment_of(const testing::TempXdgDirs& dirs) {
  std::map<std::string, std::string, std::less<>> vars;
  for (const auto& [name, value] : dirs.variables()) vars[name] = value;
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

// A headless app serving every app command, its paths under temporary XDG directories.
class AppCommandsTest : public ::testing::Test {
 protected:
  // Makes the directories, the runtime and the app; commands answer once run() started it.
  void make_app(os::RuntimeOptions runtime_options) {
    auto dirs = testing::TempXdgDirs::create();
    ASSERT_TRUE(dirs);
    dirs_ = std::make_unique<testing::TempXdgDirs>(std::move(*dirs));
    auto created = os::Runtime::create(runtime_options);
    ASSERT_TRUE(created) << created.error();
    runtime_ = std::move(*created);
    shell::AppOptions options;
    options.environment = environment_of(*dirs_);
    app_ = std::make_unique<shell::App>(runtime_->executor(), std::move(options));
    app_->handle().manage(std::make_shared<core::BlockingPool>(core::BlockingPool{runtime_->blocking_executor()}));
    ASSERT_TRUE(app_->add_commands(commands::app_commands()));
  }
  void run() {
    runner_ = std::make_unique<shell::HeadlessRunner>(*app_);
    ASSERT_TRUE(runner_->wait_ready());
  }
  void TearDown() override {
    runner_.reset();
    app_.reset();
  }

  shell::CommandResult call(std::string cmd, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    return runner_->invoke(shell::InvokeRequest{std::move(cmd), std::move(args)});
  }
  fs::path data_dir() const { return dirs_->data_home() / "zelk"; }

  std::unique_ptr<testing::TempXdgDirs> dirs_;
  std::unique_ptr<os::Runtime> runtime_;
  std::unique_ptr<shell::App> app_;
  std::unique_ptr<shell::HeadlessRunner> runner_;
};

}  // namespace zelk::host::test
