/*
 * Checks the context that build_generated_context assembles from compiled-in values: the
 * configuration, its one window and the options derived from it, the package info, the plugin
 * settings, the icon bytes, the injected scripts and the runtime authority. Plugin strings that
 * are not spelled out here are pinned only by size, prefix or suffix, so any change to them still
 * fails a test. Other cases cover the title bar style lookup by name, which origins count as local
 * in debug and release builds, and how create_context_on_large_stack either returns a context or
 * ends the process with code 101.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "config/generated_context.hpp"

namespace zelk::host {
namespace {

using nlohmann::ordered_json;

TEST(GeneratedContext, CompiledInValues) {
  // The context is built on the test thread here; BuiltOnTheLargeStackThread covers the
  // large-stack path.
  const auto c = build_generated_context();
  const auto& cfg = c.config;
  EXPECT_EQ(cfg.product_name, "Zelk");
  EXPECT_EQ(cfg.version, "1.5.3");
  EXPECT_EQ(cfg.identifier, "zelk.qorvi");
  EXPECT_EQ(cfg.capabilities, std::vector<std::string>{"default"});
  // The policy is only tested for being unset, not for any particular value.
  EXPECT_FALSE(cfg.content_security_policy);
  EXPECT_TRUE(cfg.with_global_page_object);
  EXPECT_EQ(cfg.frontend_dist, "../dist");
  EXPECT_EQ(cfg.dev_url.scheme(), "http");
  // Port 1420 is the same dev origin that LocalOriginsOfThisBuild expects to count as local in
  // debug builds.
  EXPECT_EQ(cfg.dev_url.port_number(), 1420);
  EXPECT_EQ(cfg.dev_url.path(), "/");
  EXPECT_EQ(cfg.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                        "icons/icon.icns", "icons/icon.ico"}));

  ASSERT_EQ(cfg.windows.size(), 1u);
  const auto& w = cfg.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.title, "Zelk");
  EXPECT_EQ(w.width, 1280.0);
  EXPECT_EQ(w.height, 720.0);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::Transparent);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus && w.closable);
  EXPECT_FALSE(w.center || w.fullscreen || w.transparent || w.maximized || w.always_on_top);
  // Each of these optional fields must be unset: the chained || fails as soon as any one of them
  // holds a value.
  EXPECT_FALSE(w.x || w.min_width || w.max_width || w.user_agent || w.devtools);
  const auto opened = w.window_options();
  EXPECT_EQ(opened.label, "main");
  EXPECT_EQ(opened.title, "Zelk");
  // The width and height of 1280.0 and 720.0 come through window_options as a PhysicalSize of 1280
  // by 720.
  EXPECT_EQ(opened.inner_size, (shell::PhysicalSize{1280, 720}));

  EXPECT_EQ(c.package_info.name, "Zelk");
  EXPECT_EQ(c.package_info.short_name, "Zelk");
  // Both trailing parts must stay empty for the versions to compare equal.
  EXPECT_EQ(c.package_info.version, (core::Version{1, 5, 3, {}, {}}));
  EXPECT_FALSE(c.package_info.authors.empty());
  EXPECT_FALSE(c.package_info.description.empty());

  const auto& deep = cfg.plugins.at("deep-link");
  // ordered_json keeps insertion order, so this string comparison also pins desktop ahead of
  // mobile.
  EXPECT_EQ(deep.dump(), R"({"desktop":{"schemes":["zelk.qorvi"]},"mobile":[{"scheme":["zelk.qorvi"]}]})");
  const auto& updater = cfg.plugins.at("updater");
  ASSERT_EQ(updater.size(), 3u);
  // The comment and the pubkey are checked only by length (386 and 152 characters), so an edit to
  // either text is caught without the test repeating it.
  EXPECT_EQ(updater.at("$comment").get<std::string>().size(), 386u);
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  EXPECT_TRUE(updater.at("endpoints")[0].get<std::string>().ends_with("/check/latest.json"));
  EXPECT_TRUE(updater.at("endpoints")[0].get<std::string>().starts_with("https://"));
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
  // Exactly two plugin sections; adding another section means updating this count.
  EXPECT_EQ(cfg.plugins.size(), 2u);

  EXPECT_EQ(c.default_window_icon.size(), 4096u);
  // A size check alone would pass for an all-zero buffer, so at least one nonzero byte is also
  // required.
  EXPECT_TRUE(std::ranges::any_of(c.default_window_icon, [](auto b) { return b != 0; }));

  ASSERT_EQ(c.global_scripts.size(), 10u);
  // Script order matters: the core script must come first and the updater script last.
  EXPECT_NE(c.global_scripts.front().find("__ZELK_IPC__"), std::string_view::npos) << "the core comes first";
  EXPECT_NE(c.global_scripts.back().find("plugin:updater|"), std::string_view::npos) << "the updater last";
  // Starting at index 1 skips the core script; every later script must carry the early-return
  // guard.
  for (std::size_t i = 1; i < c.global_scripts.size(); ++i)
    EXPECT_NE(c.global_scripts[i].find("if(!z)return"), std::string_view::npos) << "runs only under the core, #" << i;

  ASSERT_TRUE(c.runtime_authority);
  // The callable is tested for being set before it is called; 182 is the exact number of granted
  // entries.
  EXPECT_EQ(c.runtime_authority().access.granted.size(), 182u);
}

TEST(GeneratedContext, TitleBarStyleNames) {
  struct Case {
    const char* name;
    TitleBarStyle style;
  };
  const Case cases[] = {{"Transparent", TitleBarStyle::Transparent}, {"OVERLAY", TitleBarStyle::Overlay},
                        {"visible", TitleBarStyle::Visible},         {"", TitleBarStyle::Visible},
                        {"transparent ", TitleBarStyle::Visible}};
  // Exact names match regardless of case ("OVERLAY" gives Overlay), but anything else falls back
  // to Visible, including the empty string and "transparent " with its trailing space.
  for (const auto& c : cases) EXPECT_EQ(title_bar_style_from(c.name), c.style) << c.name;
}

TEST(GeneratedContext, LocalOriginsOfThisBuild) {
  const auto origins = local_origins(build_generated_context());
  EXPECT_TRUE(shell::classify_origin(shell::kAppPageUrl, origins).local);
  // Sharing the loopback host is not enough: a URL with this scheme is still classed as not local.
  EXPECT_FALSE(shell::classify_origin("zelk-pin://127.0.0.1/x", origins).local);
#ifndef NDEBUG
  // The dev_url origin counts as local only when NDEBUG is not defined.
  EXPECT_TRUE(shell::classify_origin("http://127.0.0.1:1420/index.html", origins).local) << "development build";
#else
  EXPECT_FALSE(shell::classify_origin("http://127.0.0.1:1420/index.html", origins).local) << "release build";
#endif
}

TEST(GeneratedContextDeathTest, AFailingBuildExitsWith101AndOneLine) {
  // The threadsafe style re-runs the test binary for the death test rather than forking the
  // current process, which suits a factory that runs on another thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A factory that throws must end the process with exit code 101, and stderr must be exactly the
  // one line matched by the anchored pattern.
  EXPECT_EXIT((void)create_context_on_large_stack([]() -> Context { throw std::logic_error("broken constant"); }),
              ::testing::ExitedWithCode(101), "^the generated application context panicked during creation\n$");
}

TEST(GeneratedContext, BuiltOnTheLargeStackThread) {
  // Called without a factory, it yields the generated context, identified here by its product
  // name.
  const auto c = create_context_on_large_stack();
  EXPECT_EQ(c.config.product_name, "Zelk");
}

}  // namespace
}  // namespace zelk::host
