/*
 * Tests for the appearance code: parse_hsl_color's conversion and fallbacks, the theme background
 * table, reading saved settings, and, in a headless app with temporary XDG directories, the save
 * and window background commands, the initial background, the window transition log line and the
 * web-view background hand-off on the main thread. Table cases set each input beside its exact
 * expected result.
 */
#include "appearance/appearance.hpp"
#include "appearance/commands.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelk/core/logging.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/shell/invoke.hpp"
#include "zelk/shell/window.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file gives an empty string because the stream just
// fails.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes the parent directories, then replaces the contents; used for settings documents and to put
// a plain file where a directory is expected.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(ParseHslColor, ConvertsAndFallsBackAsDocumented) {
  struct Case {
    const char* text;
    Rgb expected;
  };
  // Text that does not split into exactly three pieces gives the fallback {20, 10, 31}, the colour
  // of 270 50% 8%; three pieces that are not numbers give black. A hue of -120 reads as 240, so
  // blue.
  const Case cases[] = {
      {"120 100% 50%", {0, 255, 0}},
      {"0 0% 100%", {255, 255, 255}},
      {"0 100% 50%", {255, 0, 0}},
      {"240 100% 50%", {0, 0, 255}},
      {"270 50% 8%", {20, 10, 31}},
      {"not a number", {0, 0, 0}},                  // three pieces, none a number
      {"120 100%", {20, 10, 31}},                   // two pieces: the fallback
      {"1 2 3 4", {20, 10, 31}},                    // four pieces: the fallback
      {"", {20, 10, 31}},
      {"0 0% 150%", {255, 255, 255}},               // lightness clamps
      {"0 100%% 50%", {255, 0, 0}},                 // every trailing % goes
      {"120% 100% 50%", {255, 0, 0}},               // the hue keeps its %, so it reads as 0
      {"  120\t100%\n 50%  ", {0, 255, 0}},
      {"120\u00a0100%\u3000 50%", {0, 255, 0}},     // Unicode spaces split too
      {"+120 1e2% .5e2%", {0, 255, 0}},
      {"480 100% 50%", {0, 255, 0}},                // one turn past 360 wraps back
      {"840 100% 50%", {0, 0, 0}},                  // but only once
      {"-120 100% 50%", {0, 0, 255}},
      {"0 0% 50%", {128, 128, 128}},                // half away from zero: 127.5 -> 128
      {"0 0% -5%", {0, 0, 0}},
      {"nan 100% 50%", {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hsl_color(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ThemeBackground, PicksTheTableColumnByExactNames) {
  struct Case {
    const char* scheme;
    const char* theme;
    const char* text;
    Rgb rgb;
  };
  // Any theme other than exactly light selects the dark column; an unknown scheme gets 260 30% 98%
  // for light and 270 50% 8% for dark.
  const Case cases[] = {
      {"neon-future", "dark", "270 50% 8%", {20, 10, 31}},
      {"ocean-depths", "light", "190 15% 98%", {249, 250, 251}},
      {"midnight-cinema", "Light", "230 30% 8%", {14, 16, 27}},  // not exactly "light": dark
      {"midnight-cinema", "", "230 30% 8%", {14, 16, 27}},
      {"no-such-scheme", "light", "260 30% 98%", {249, 248, 251}},
      {"no-such-scheme", "dark", "270 50% 8%", {20, 10, 31}},
      {"Slate-Noir", "dark", "270 50% 8%", {20, 10, 31}},  // ids compare exactly
      {"desert-dune", "light", "30 20% 98%", {251, 250, 249}},
      {"monochrome-classic", "dark", "0 0% 8%", {20, 20, 20}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(theme_background_text(c.scheme, c.theme), c.text) << c.scheme << "/" << c.theme;
    EXPECT_EQ(theme_background_hsl(c.scheme, c.theme), c.rgb) << c.scheme << "/" << c.theme;
  }
}

TEST(ReadAppearanceSettings, TakesTextMembersAndDefaultsTheRest) {
  struct Case {
    std::optional<std::string> document;
    AppearanceSettings expected;
  };
  // Only string members are taken: a wrong type keeps that member's default, while null, a missing
  // file, a non-object or malformed JSON give neon-future and dark; empty strings are kept.
  const Case cases[] = {
      {std::nullopt, {"neon-future", "dark"}},
      {R"({"theme":"light","colorScheme":"ocean-depths"})", {"ocean-depths", "light"}},
      {R"({"colorScheme":7,"theme":"light"})", {"neon-future", "light"}},
      {R"({"theme":"","colorScheme":"","extra":true})", {"", ""}},
      {R"({"theme":null})", {"neon-future", "dark"}},
      {R"(["light","ocean-depths"])", {"neon-future", "dark"}},
      {R"({"theme":"light")", {"neon-future", "dark"}},
  };
  for (const auto& c : cases) {
    // A fresh directory per case, so the no-file case finds no earlier document.
    auto dir = testing::TempDir::create();
    ASSERT_TRUE(dir);
    if (c.document) write_text(dir->path() / kAppearanceSettingsFile, *c.document);
    EXPECT_EQ(read_appearance_settings(dir->path()), c.expected) << c.document.value_or("(no file)");
  }
}

// The commands and the web-view hand-off in a running app with temporary XDG directories.
class AppearanceApp : public ::testing::Test {
 protected:
  // Directories and runtime come first; start() builds the app separately so a test can prepare
  // files before it.
  void SetUp() override {
    auto dirs = testing::TempXdgDirs::create();
    ASSERT_TRUE(dirs) << dirs.error();
    dirs_.emplace(std::move(*dirs));
    auto runtime = os::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
    ASSERT_TRUE(runtime) << runtime.error();
    runtime_ = std::move(*runtime);
  }
  // Builds the app with the given windows, the appearance commands and the temporary environment,
  // then waits until the runner is ready.
  void start(std::vector<shell::WindowOptions> windows = {shell::WindowOptions{}}) {
    auto vars = dirs_->variables();
    shell::AppOptions options;
    options.windows = std::move(windows);
    options.environment = [vars](std::string_view name) -> std::optional<std::string> {
      for (const auto& [key, value] : vars)
        if (key == name) return value;
      return std::nullopt;
    };
    app_.emplace(runtime_->executor(), std::move(options));
    shell::CommandSet commands;
    add_appearance_commands(commands);
    ASSERT_TRUE(app_->add_commands(std::move(commands)));
    runner_.emplace(*app_);
    ASSERT_TRUE(runner_->wait_ready());
  }
  // The runner is reset before the app it was built on.
  void TearDown() override {
    runner_.reset();
    app_.reset();
  }
  shell::CommandResult invoke(std::string cmd, ordered_json args) {
    return runner_->invoke(shell::InvokeRequest{std::move(cmd), std::move(args)});
  }
  fs::path settings_file() const { return dirs_->data_home() / "zelk" / kAppearanceSettingsFile; }

  std::optional<testing::TempXdgDirs> dirs_;
  std::unique_ptr<os::Runtime> runtime_;
  std::optional<shell::App> app_;
  std::optional<shell::HeadlessRunner> runner_;
};

TEST_F(AppearanceApp, SaveWritesExactlyTheCompactDocument) {
  start();
  struct Case {
    ordered_json args;
    std::string bytes;
  };
  // The saved bytes are compact with theme first, whatever order the arguments came in, JSON
  // escapes for quote, backslash, newline and control characters, and non-ASCII text written raw.
  const Case cases[] = {
      {{{"theme", "dark"}, {"colorScheme", "slate-noir"}}, R"({"theme":"dark","colorScheme":"slate-noir"})"},
      {{{"colorScheme", "x"}, {"theme", "light"}}, R"({"theme":"light","colorScheme":"x"})"},
      {{{"theme", "a\"b\\\n\u0001"}, {"colorScheme", "caf\u00e9"}},
       "{\"theme\":\"a\\\"b\\\\\\n\\u0001\",\"colorScheme\":\"caf\u00e9\"}"},
  };
  for (const auto& c : cases) {
    auto reply = invoke("save_appearance_settings", c.args);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, ordered_json(nullptr));
    EXPECT_EQ(read_text(settings_file()), c.bytes);
  }
  // Reading the last save back gives the escaped arguments' original strings.
  EXPECT_EQ(read_appearance_settings(settings_file().parent_path()), (AppearanceSettings{"caf\u00e9", "a\"b\\\n\u0001"}));

  auto missing = invoke("save_appearance_settings", {{"theme", "dark"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `colorScheme` for command `save_appearance_settings`: command save_appearance_settings "
            "missing required key colorScheme");
}

TEST_F(AppearanceApp, SaveReportsADataDirectoryThatCannotBeMade) {
  // A plain file at the data home path makes the settings directory impossible to create.
  fs::remove_all(dirs_->data_home());
  write_text(dirs_->data_home(), "a file where the data home should be");
  start();
  auto reply = invoke("save_appearance_settings", {{"theme", "dark"}, {"colorScheme", "slate-noir"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Failed to create app data dir: ")) << reply.error();
}

TEST_F(AppearanceApp, SetWindowBackgroundColorAnswersNullAndChangesNothing) {
  start();
  auto& windows = app_->handle().windows();
  ASSERT_TRUE(windows.set_background_color("main", shell::Rgba{1, 2, 3, 255}));
  // The values are out of byte range and fractional, yet the command answers null and leaves both
  // the window and web-view colours as set above.
  auto reply = invoke("set_window_background_color", {{"red", 200}, {"green", 100.5}, {"blue", -4}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, ordered_json(nullptr));
  EXPECT_EQ(windows.background_color("main").value(), (shell::Rgba{1, 2, 3, 255}));
  EXPECT_EQ(windows.webview_background("main").value(), (shell::WebViewColor{}));
  EXPECT_FALSE(invoke("set_window_background_color", {{"red", 1}, {"green", 2}}));
}

TEST_F(AppearanceApp, InitialBackgroundComesFromTheSavedPalette) {
  // ocean-depths light maps to 190 15% 98%, which converts to {249, 250, 251}; the web-view gets
  // the same colour behind an alpha of 255.
  write_text(settings_file(), R"({"theme":"light","colorScheme":"ocean-depths"})");
  start();
  std::promise<void> done;
  // Run on the main thread; the promise lets the test wait up to five seconds for it to finish.
  ASSERT_TRUE(app_->handle().run_on_main_thread([&] {
    apply_initial_background(app_->handle());
    done.set_value();
  }));
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  auto& windows = app_->handle().windows();
  EXPECT_EQ(windows.background_color("main").value(), (shell::Rgba{249, 250, 251, 255}));
  EXPECT_EQ(windows.webview_background("main").value(), (shell::WebViewColor{255, 249, 250, 251}));
}

TEST_F(AppearanceApp, WindowTransitionsAreSkippedWithoutAWin32HandleAndSilentWithoutMain) {
  struct Case {
    std::vector<shell::WindowOptions> windows;
    std::size_t lines;
  };
  // One default window logs one skip line, having no native handle in the headless shell; no
  // windows log nothing.
  const Case cases[] = {{{shell::WindowOptions{}}, 1}, {{}, 0}};
  auto log = std::make_shared<core::CaptureSink>();
  core::add_sink(log);
  // Without debug for this target the skip line would be filtered out.
  ASSERT_TRUE(core::set_levels("info,Zelk::windows_fullscreen=debug"));
  for (const auto& c : cases) {
    start(c.windows);
    // Cleared after start so only lines from this call are counted.
    log->clear();
    std::promise<void> done;
    ASSERT_TRUE(app_->handle().run_on_main_thread([&] {
      disable_window_transitions(app_->handle());
      done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    std::size_t lines = 0;
    for (const auto& r : log->records()) {
      if (r.target != "Zelk::windows_fullscreen") continue;
      EXPECT_EQ(r.level, core::LogLevel::debug);
      EXPECT_EQ(r.message, "🖥️ windows_fullscreen: no window handle yet, skipping");
      ++lines;
    }
    EXPECT_EQ(lines, c.lines) << c.windows.size() << " window(s)";
    // Each case builds its own app, so the previous one is torn down before the next start.
    runner_.reset();
    app_.reset();
  }
  // Restores the global levels and sink for later tests.
  ASSERT_TRUE(core::set_levels("info"));
  core::remove_sink(log);
}

TEST_F(AppearanceApp, WebViewBackgroundIsSetAndReadBackOnTheMainThread) {
  start();
  const auto& app = app_->handle();
  // The first component is alpha: 0 reads as transparent and 255 as opaque.
  ASSERT_TRUE(set_webview_background_alpha(app, shell::WebViewColor{0, 1, 2, 3}));
  EXPECT_EQ(app.windows().webview_background("main").value(), (shell::WebViewColor{0, 1, 2, 3}));
  EXPECT_EQ(probe_webview_transparency(app), true);
  ASSERT_TRUE(set_webview_background_alpha(app, shell::WebViewColor{255, 1, 2, 3}));
  EXPECT_EQ(probe_webview_transparency(app), false);

  // A main thread that is busy past the wait.
  std::promise<void> release;
  auto held = release.get_future().share();
  // The main thread blocks on a future so the 50ms answer limit runs out; it is released only
  // after the call returns.
  ASSERT_TRUE(app.run_on_main_thread([held] { held.wait(); }));
  auto late = set_webview_background_alpha(app, shell::WebViewColor{}, {.answer = 50ms});
  release.set_value();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "webview callback timed out after 50ms");

  // With main gone the probe reports the missing window instead of a value.
  ASSERT_TRUE(app.windows().destroy("main"));
  EXPECT_EQ(probe_webview_transparency(app).error(), "main webview window not found");
}

}  // namespace
}  // namespace zelk::host
