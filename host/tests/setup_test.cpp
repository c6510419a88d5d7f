#include "initialize.hpp"

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "events/bus.hpp"
#include "shutdown/shutdown.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/shell/window.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;

// An app whose only set-up is the set-up step, with its paths in temporary XDG directories.
class SetupStep : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dirs = testing::TempXdgDirs::create();
    ASSERT_TRUE(dirs) << dirs.error();
    dirs_.emplace(std::move(*dirs));
    auto runtime = os::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
    ASSERT_TRUE(runtime) << runtime.error();
    runtime_ = std::move(*runtime);
  }

  // Runs the app until Ready (or a failed start) and returns the set-up's own result.
  std::expected<void, std::string> run_setup(const std::function<void(const shell::AppHandle&)>& inspect) {
    auto vars = dirs_->variables();
    shell::AppOptions options;
    options.environment = [vars](std::string_view name) -> std::optional<std::string> {
      for (const auto& [key, value] : vars)
        if (key == name) return value;
      return std::nullopt;
    };
    shell::App app(runtime_->executor(), std::move(options));
    std::expected<void, std::string> result = std::unexpected(std::string("set-up did not run"));
    SetupContext context;
    context.runtime = runtime_.get();
    // Nothing is searched for or stopped: these tests are about the step's own order.
    context.cleanup.run_command = [](std::string_view, const std::vector<std::string>&)
        -> std::expected<CommandOutput, std::string> { return CommandOutput{false, ""}; };
    context.cleanup.ports.clear();
    (void)app.set_setup([&](const shell::AppHandle& handle) {
      result = setup_app(handle, context);
      return result;
    });
    {
      shell::HeadlessRunner runner(app);
      if (runner.wait_ready()) inspect(app.handle());
      runner.handle().exit(0);
      (void)runner.wait_exit(10s);
    }
    return result;
  }

  std::optional<testing::TempXdgDirs> dirs_;
  std::unique_ptr<os::Runtime> runtime_;
};

TEST_F(SetupStep, RegistersTheSharedStateAndShowsTheMainWindow) {
  // The log sink makes the log directory; without it here, the step opens the file itself.
  std::filesystem::create_directories(dirs_->state_home() / "zelk" / "logs");
  bool inspected = false;
  auto result = run_setup([&](const shell::AppHandle& app) {
    inspected = true;
    EXPECT_NE(app.try_state<AppConfig>(), nullptr);
    EXPECT_NE(app.try_state<EventBus>(), nullptr);
    EXPECT_NE(app.try_state<ShutdownHooks>(), nullptr);
    auto ready = app.try_state<PluginSystemReady>();
    // Registered by set-up; its value races with the plugin-system start set-up spawned.
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(app.windows().is_visible("main"), true);
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(inspected);
  EXPECT_TRUE(std::filesystem::is_directory(dirs_->data_home() / "zelk"));
  EXPECT_TRUE(std::filesystem::exists(dirs_->state_home() / "zelk" / "logs" / "zelk.log"));
}

TEST_F(SetupStep, AnUnusableDataDirectoryAbortsWithItsText) {
  std::ofstream(dirs_->data_home() / "zelk") << "a file where the directory should be";
  auto result = run_setup([](const shell::AppHandle&) { ADD_FAILURE() << "the app must not become ready"; });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to create app data directory: ")) << result.error();
}

}  // namespace
}  // namespace zelk::host
