/*
 * Checks that with_webview runs its callback on the main thread with the named window's in-memory
 * web view. A colour set there reads back through the window manager, apart from the window's own
 * background colour, and an unknown label is an error. The default App's "main" window starts with
 * an opaque white web view.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "test_runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"

namespace zelk::shell {
namespace {

using namespace std::chrono_literals;

TEST(WebView, CallbacksRunOnTheMainThreadWithTheWindowsWebView) {
  testing::TestRuntime rt;
  App app(rt.executor());
  HeadlessRunner runner(app);
  ASSERT_TRUE(runner.wait_ready());
  const auto& handle = runner.handle();
  EXPECT_EQ(handle.windows().webview_background("main").value(), (WebViewColor{255, 255, 255, 255}));

  std::promise<bool> ran;
  ASSERT_TRUE(handle.with_webview("main", [&](NativeWebView& view) {
    EXPECT_EQ(view.engine(), "in-memory");
    EXPECT_TRUE(view.set_default_background_color({0, 10, 20, 30}));
    ran.set_value(handle.is_main_thread());
  }));
  auto on_main = ran.get_future();
  ASSERT_EQ(on_main.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(on_main.get());
  EXPECT_EQ(handle.windows().webview_background("main").value(), (WebViewColor{0, 10, 20, 30}));
  EXPECT_EQ(handle.windows().background_color("main").value(), std::nullopt) << "the window's own colour is apart";

  EXPECT_EQ(handle.with_webview("ghost", [](NativeWebView&) {}).error(), "window `ghost` not found");
}

}  // namespace
}  // namespace zelk::shell
