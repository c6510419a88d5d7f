/*
 * Tests the video-surface code in three layers: the pure geometry helpers, then `VideoSurfaces`
 * against a headless window manager owned by the test's own thread, then `VideoSurfaces` handing
 * work to a separate main thread run by `HeadlessRunner`. The fixture tests drive the window
 * manager's simulated inner sizes, monitor sizes, positions and scale factors. They then check
 * child z-order (the back of `children()` is the bottom), bounds, styles, the resize hook's
 * tracked surface and the exact log lines that `Logs` captures. The injected clock `now_` lets a
 * test step past the log throttle without sleeping.
 */
#include <gtest/gtest.h>

#include <future>
#include <limits>


#include "zelk/core/logging.hpp"
#include "zelk/native_player_edge/surface.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/testing/io_thread.hpp"

namespace zelk::native_player_edge {
namespace {

using namespace std::chrono_literals;
using shell::PhysicalSize;
using shell::Rect;
// The int32 limits check that scaled coordinates clamp at the ends instead of wrapping.
constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
constexpr auto kMin = std::numeric_limits<std::int32_t>::min();

// Left and top are floored and the right and bottom edges ceiled, so the physical rect always
// covers the logical one. At DPI 120 (scale 1.25), x=1 gives 1.25, floored to 1, and the right
// edge 2 gives 2.5, ceiled to 3, so the width is 3-1=2. At DPI 144 (scale 1.5), x=-3 gives -4.5,
// floored to -5, and the right edge -2 gives -3, so the width is 2.
TEST(SurfaceGeometry, LogicalToPhysicalRoundsOutwardAndSaturates) {
  struct Case {
    std::uint32_t dpi;
    SurfaceBounds logical;
    Rect physical;
  };
  for (const auto& [dpi, logical, physical] : {
           Case{120, {1, 1, 1, 1}, {1, 1, 2, 2}},                  // right 2.5 and bottom 2.5 round up
           Case{0, {10, 20, 30, 40}, {10, 20, 30, 40}},            // DPI 0 is scale 1
           Case{96, {10, 20, 30, 40}, {10, 20, 30, 40}},
           Case{144, {-3, -3, 1, 1}, {-5, -5, 2, 2}},              // floor(-4.5), ceil(-3)
           Case{192, {kMax, 0, kMax, 1}, {kMax, 0, kMax, 2}},      // clamped, never wrapped
           Case{192, {kMin, kMin, 0, 0}, {kMin, kMin, 0, 0}},
       }) {
    // The cases share one source line, so each failure is labelled with its DPI and origin.
    SCOPED_TRACE(::testing::Message() << dpi << " " << logical.x << "," << logical.y);
    EXPECT_EQ(logical_to_physical(dpi_scale(dpi), logical), physical);
  }
}

// Fractions are edges in millionths of the client size: x=100 of 1000 is 100000, and the right
// edge 100+400=500 is 500000. Reapplied to 1366x768, x becomes 136 and the right edge 683, giving
// width 547; y becomes 76 and the bottom edge 384, giving height 308.
TEST(SurfaceGeometry, FractionsOfTheClientAreaAndTheirReapplication) {
  const auto f = surface_fractions({1000, 500}, {100, 50, 400, 200});
  EXPECT_EQ(f, (SurfaceFractions{100000, 100000, 500000, 500000}));
  struct Case {
    PhysicalSize client;
    Rect placed;
  };
  for (const auto& [client, placed] : {Case{{2000, 1000}, {200, 100, 800, 400}}, Case{{1366, 768}, {136, 76, 547, 308}},
                                       Case{{1000, 500}, {100, 50, 400, 200}}})
    EXPECT_EQ(rect_from_fractions(client, f), placed) << client.width;
  // Default (all-zero) fractions mean no bounds were ever measured, so there is no rect to place.
  EXPECT_EQ(rect_from_fractions({800, 600}, SurfaceFractions{}), std::nullopt) << "nothing measured yet";
  // A zero client width yields the default fractions instead of dividing by zero.
  EXPECT_EQ(surface_fractions({0, 500}, {1, 1, 1, 1}), SurfaceFractions{});
  // x + width saturates before scaling.
  EXPECT_EQ(surface_fractions({1000000, 1}, {kMax, 0, kMax, 1}).right, (std::int64_t{kMax} * 1000000 + 999999) / 1000000);
}

// The client area replaces the computed rect only when both sizes are known and equal; a client 40
// pixels shorter than its monitor keeps the computed rect.
TEST(SurfaceGeometry, FullscreenOverrideTakesTheClientAreaOnlyWhenItFillsTheMonitor) {
  const Rect computed{10, 20, 30, 40};
  struct Case {
    std::optional<PhysicalSize> client, monitor;
    Rect expected;
  };
  for (const auto& [client, monitor, expected] :
       {Case{PhysicalSize{1920, 1080}, PhysicalSize{1920, 1080}, {0, 0, 1920, 1080}},
        Case{PhysicalSize{1920, 1040}, PhysicalSize{1920, 1080}, computed},
        Case{PhysicalSize{1920, 1080}, std::nullopt, computed}, Case{std::nullopt, PhysicalSize{1920, 1080}, computed}})
    EXPECT_EQ(fullscreen_override(client, monitor, computed), expected);
}

using Runtime = zelk::testing::IoThread;

// Captures log records for the test's lifetime at debug level, so debug-only lines such as the
// skipped reapply can be asserted; the destructor detaches the sink and sets the level back to
// info.
class Logs {
 public:
  Logs() {
    (void)core::set_levels("debug");
    core::add_sink(sink_, core::SinkFormat::Own);
  }
  ~Logs() {
    core::remove_sink(sink_);
    (void)core::set_levels("info");
  }
  // Flushes first so that records logged on other threads are in the sink before it is filtered.
  std::vector<core::CapturedRecord> starting(std::string_view prefix) {
    core::flush_logs();
    std::vector<core::CapturedRecord> out;
    for (auto& r : sink_->records())
      if (r.message.starts_with(prefix)) out.push_back(r);
    return out;
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<core::CaptureSink> sink_ = std::make_shared<core::CaptureSink>();
};

// The main window belongs to this test's thread, so surfaces are built in place.
class SurfaceTest : public ::testing::Test {
 protected:
  // First in, last out: the runtime's thread may log until it stops.
  Logs logs_;
  // Members start in declaration order: the app needs the runtime's executor, and the main window
  // comes from the app's window manager.
  Runtime runtime_;
  shell::App app_{runtime_.executor(), shell::AppOptions{.windows = {}}};
  shell::WindowManager& windows_ = app_.handle().windows();
  // The 1000x500 main client area is the one the fraction cases are measured against.
  shell::RawWindowHandle main_ = windows_.create({.label = "main", .inner_size = {1000, 500}}).value();
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  // `VideoSurfaces` reads the clock through this lambda, so a test advances time just by adding to
  // `now_`.
  VideoSurfaces surfaces_{app_.handle(), {}, [this] { return now_; }};
};

// A surface built at `kPlaceholderBounds` is 1x1 at the origin. It goes below the other child, and
// it is tracked by the resize hook because it is a main surface.
TEST_F(SurfaceTest, BuildsAtTheBottomWithItsStyleAndIsAPlaceholderUntilBoundsArrive) {
  auto other = windows_.create_child({.parent = main_}).value();  // the web view's stand-in
  const auto surface = surfaces_.create_video_surface(kPlaceholderBounds, true).value();
  EXPECT_EQ(windows_.children(main_).value().back(), surface);
  EXPECT_EQ(windows_.children(main_).value().front(), other);
  EXPECT_EQ(windows_.style(surface).value(), (shell::WindowStyle{0x50000000, 0x08000020}));
  EXPECT_EQ(surfaces_.resize_hook().tracked(), surface);
  EXPECT_TRUE(surfaces_.surface_is_placeholder_size(surface));
  EXPECT_EQ(surfaces_.describe_window(surface),
            fmt::format("screen_rect=(0,0)-(1,1) 1x1 parent={:#x} style=0x50000000 ex_style=0x08000020 child=true", main_));
  ASSERT_EQ(logs_.starting("[native-player] linux child HWND created logical=(0,0) 1x1 physical=(0,0) 1x1 "
                           "(dpi_scale=1.00, visible=true, z=HWND_BOTTOM, ex=NOACTIVATE|TRANSPARENT)")
                .size(),
            1u);

  // With scale 1.25, logical {1,1,1,1} becomes {1,1,2,2}, as in the first geometry case.
  ASSERT_TRUE(windows_.set_scale_factor("main", 1.25));
  EXPECT_EQ(surfaces_.apply_surface_bounds(surface, {1, 1, 1, 1}, true), (Rect{1, 1, 2, 2}));
  EXPECT_FALSE(surfaces_.surface_is_placeholder_size(surface));
  // Raising the surface and then reapplying the same bounds shows that each apply pushes it back
  // to the bottom, while an unchanged size writes no resize line.
  ASSERT_TRUE(windows_.raise(surface));
  logs_.clear();
  EXPECT_EQ(surfaces_.apply_surface_bounds(surface, {1, 1, 1, 1}, true), (Rect{1, 1, 2, 2}));
  EXPECT_EQ(windows_.children(main_).value().back(), surface) << "sent back to the bottom";
  EXPECT_TRUE(logs_.starting("[native-player] linux surface resized").empty()) << "same size, no resize line";

  // After destruction the handle is no longer a window: the placeholder state and the hook's
  // tracking are dropped, and describing the window reports the rect lookup failure.
  surfaces_.destroy_video_surface(surface);
  EXPECT_FALSE(windows_.is_window(surface));
  EXPECT_FALSE(surfaces_.surface_is_placeholder_size(surface));
  EXPECT_EQ(surfaces_.resize_hook().tracked(), 0u);
  EXPECT_EQ(surfaces_.describe_window(surface).substr(0, 34), "screen_rect=<GetWindowRect failed>");
}

// Setting the monitor size equal to the 1000x500 client area makes the window count as fullscreen,
// so the DOM rect is replaced by the whole client area.
TEST_F(SurfaceTest, AMainWindowThatFillsItsMonitorGetsTheWholeClientArea) {
  const auto surface = surfaces_.create_video_surface(kPlaceholderBounds, true).value();
  ASSERT_TRUE(windows_.set_monitor_size("main", {1000, 500}));
  EXPECT_EQ(surfaces_.apply_surface_bounds(surface, {100, 50, 400, 200}, true), (Rect{0, 0, 1000, 500}));
  const auto resized = logs_.starting("[native-player] linux surface resized");
  ASSERT_EQ(resized.size(), 1u);
  EXPECT_NE(resized[0].message.find("moved=true (fullscreen override — DOM rect ignored) owner_tid="), std::string::npos)
      << resized[0].message;
}

// The preview is created first, so the tracked surface can only be the main one.
TEST_F(SurfaceTest, ParentResizesReplaceTheMainSurfaceAtItsFractions) {
  const auto preview = surfaces_.create_video_surface(kPlaceholderBounds, false).value();
  const auto surface = surfaces_.create_video_surface(kPlaceholderBounds, true).value();
  EXPECT_EQ(surfaces_.resize_hook().tracked(), surface) << "previews are never tracked";

  // A parent resize before any bounds are applied leaves the 1x1 placeholder in place and logs the
  // skip at debug level.
  ASSERT_TRUE(windows_.set_inner_size("main", {900, 450}));
  EXPECT_EQ(windows_.bounds(surface).value(), (Rect{0, 0, 1, 1})) << "nothing measured yet";
  auto skipped = logs_.starting("[native-player] linux parent_resize reapply client=900x450 monitor=1920x1080 "
                                "fullscreen=false -> nothing measured yet, skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, spdlog::level::debug);

  ASSERT_TRUE(windows_.set_inner_size("main", {1000, 500}));
  // Measuring {100,50,400,200} at 1000x500 stores fractions of 0.1 and 0.5, which later resizes
  // scale: 2000x1000 gives {200,100,800,400}.
  surfaces_.apply_surface_bounds(surface, {100, 50, 400, 200}, true);
  // Each step moves the clock 2 s so that the next reapply falls outside the throttle and writes
  // its own line.
  now_ += 2s;
  ASSERT_TRUE(windows_.set_inner_size("main", {2000, 1000}));
  EXPECT_EQ(windows_.bounds(surface).value(), (Rect{200, 100, 800, 400}));
  now_ += 2s;
  ASSERT_TRUE(windows_.set_inner_size("main", {1366, 768}));
  EXPECT_EQ(windows_.bounds(surface).value(), (Rect{136, 76, 547, 308}));
  EXPECT_EQ(logs_.starting("[native-player] linux parent_resize reapply client=1366x768 monitor=1920x1080 "
                           "fullscreen=false -> applied=(136,76) 547x308")
                .size(),
            1u);

  // A burst within the throttle writes one line; entering fullscreen is logged at once.
  logs_.clear();
  // All 50 moves happen at the same `now_`, so the throttle lets exactly one reapply line through.
  now_ += 2s;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(windows_.set_position("main", {i, 0}));
  EXPECT_EQ(logs_.starting("[native-player] linux parent_resize reapply").size(), 1u);
  // The monitor size is set before the matching inner size, so the resize itself enters
  // fullscreen. It is logged even though the clock has not moved since the burst.
  ASSERT_TRUE(windows_.set_monitor_size("main", {1400, 800}));
  ASSERT_TRUE(windows_.set_inner_size("main", {1400, 800}));
  EXPECT_EQ(windows_.bounds(surface).value(), (Rect{0, 0, 1400, 800}));
  EXPECT_EQ(logs_.starting("[native-player] linux parent_resize reapply client=1400x800 monitor=1400x800 "
                           "fullscreen=true -> applied=(0,0) 1400x800")
                .size(),
            1u);

  // A second main surface is tracked without a second hook; a preview's end leaves it tracked.
  const auto second = surfaces_.create_video_surface(kPlaceholderBounds, true).value();
  EXPECT_EQ(logs_.starting("[native-player] linux parent resize hook already installed on parent").size(), 1u);
  // Destroying the preview does not change tracking. Destroying `second` leaves nothing tracked
  // even though `surface` still exists.
  surfaces_.destroy_video_surface(preview);
  EXPECT_EQ(surfaces_.resize_hook().tracked(), second);
  surfaces_.destroy_video_surface(second);
  EXPECT_EQ(surfaces_.resize_hook().tracked(), 0u);
  surfaces_.destroy_video_surface(surface);
}

// Previews start hidden. Showing one over the main surface places it directly above that surface
// in the child order, still below the web view.
TEST_F(SurfaceTest, APreviewShownOverTheMainSurfaceSitsDirectlyAboveIt) {
  const auto webview = windows_.create_child({.parent = main_}).value();
  const auto main_surface = surfaces_.create_video_surface(kPlaceholderBounds, true).value();
  const auto preview = surfaces_.create_video_surface(kPlaceholderBounds, false).value();
  EXPECT_FALSE(windows_.is_child_visible(preview).value());
  EXPECT_EQ(windows_.children(main_).value(), (std::vector{webview, main_surface, preview}));
  surfaces_.show_video_surface(preview, main_surface);
  EXPECT_TRUE(windows_.is_child_visible(preview).value());
  EXPECT_EQ(windows_.children(main_).value(), (std::vector{webview, preview, main_surface}));
  // A zero partner sends the shown surface to the bottom.
  surfaces_.show_video_surface(main_surface, 0);  // alone: to the bottom
  EXPECT_EQ(windows_.children(main_).value().back(), main_surface);
  surfaces_.show_video_surface(0, main_surface);  // nothing for a null window
}

// The output callable writes each frame into the surface's frame sink. `last_frame` counts every
// frame delivered but keeps only the latest pixels. After the surface is destroyed, the callable
// drops frames.
TEST_F(SurfaceTest, EngineFramesLandInTheSurfacesSink) {
  const auto surface = surfaces_.create_video_surface(kPlaceholderBounds, true).value();
  const auto output = surface_frame_output(windows_, surface);
  output(media::VideoFrame{2, 1, 0.5, {1, 2, 3, 4, 5, 6, 7, 8}});
  output(media::VideoFrame{1, 1, 0.6, {9, 9, 9, 9}});
  const auto frame = windows_.last_frame(surface).value();
  EXPECT_EQ(frame.count, 2u);
  EXPECT_EQ(frame.rgba, (std::vector<std::uint8_t>{9, 9, 9, 9}));
  surfaces_.destroy_video_surface(surface);
  output(media::VideoFrame{1, 1, 0.7, {9, 9, 9, 9}});  // dropped, not a failure
}

// The main window belongs to the app's main thread here, so callers elsewhere hand over.
class MainThreadSurfaceTest : public ::testing::Test {
 protected:
  // Waits for the runner, then creates the main window on the main thread. The future blocks the
  // test until the handle exists.
  void SetUp() override {
    ASSERT_TRUE(runner_.wait_ready());
    std::promise<shell::RawWindowHandle> made;
    ASSERT_TRUE(app().run_on_main_thread([&] { made.set_value(app().windows().create({.label = "main"}).value()); }));
    main_ = made.get_future().get();
  }
  const shell::AppHandle& app() { return runner_.handle(); }
  // Returns once the main thread has run everything queued before.
  void main_thread_barrier() {
    // Waiting on the future keeps `done` alive until the queued task has set it.
    std::promise<void> done;
    ASSERT_TRUE(app().run_on_main_thread([&] { done.set_value(); }));
    done.get_future().wait();
  }

  Runtime runtime_;
  shell::App app_{runtime_.executor(), shell::AppOptions{.windows = {}}};
  // The runner is built after the app it runs; `main_` stays 0 until `SetUp`.
  shell::HeadlessRunner runner_{app_};
  shell::RawWindowHandle main_ = 0;
};

// The surfaces are used from the test thread, so creation is handed to the main thread that owns
// the window. Destruction is also queued there, so the barrier must run before `is_window` is
// checked.
TEST_F(MainThreadSurfaceTest, OtherThreadsHaveSurfacesBuiltAndDestroyedOnTheMainThread) {
  VideoSurfaces surfaces(app());
  const auto surface = surfaces.create_video_surface(kPlaceholderBounds, true).value();
  EXPECT_EQ(app().windows().owner_thread(surface), runner_.main_thread_id());
  surfaces.destroy_video_surface(surface);
  main_thread_barrier();
  EXPECT_FALSE(app().windows().is_window(surface));
}

TEST_F(MainThreadSurfaceTest, AMainThreadThatDoesNotBuildInTimeFailsCreationAndLeavesNoWindow) {
  VideoSurfaces surfaces(app(), {.create_wait = 50ms});
  std::promise<void> release, blocked;
  // Occupies the main thread until `release` is set. `blocked` guarantees that the blocker is
  // already running before creation is attempted, so the 50 ms wait must expire.
  ASSERT_TRUE(app().run_on_main_thread([&] {
    blocked.set_value();
    release.get_future().wait();
  }));
  blocked.get_future().wait();
  auto created = surfaces.create_video_surface(kPlaceholderBounds, true);
  release.set_value();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(), "linux native player: UI thread did not create the video surface within 50ms");
  // The barrier lets any creation that was queued behind the blocker run; an empty child list then
  // shows the late creation left no window.
  main_thread_barrier();
  EXPECT_TRUE(app().windows().children(main_).value().empty());
}

}  // namespace
}  // namespace zelk::native_player_edge
