/*
 * Tests the window manager's in-memory model without a runner. Top-level windows are addressed by
 * label and children by raw handle, and DPI and monitor come from the top-level ancestor. The
 * tests also cover z-order among siblings, frame sinks on children, message queues that only the
 * creating thread may drain, and subclass procedures told about size, move and destroy. Each test
 * starts from a fixture holding a hidden 800x600 top-level window "main", created directly through
 * the manager.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "test_runtime.hpp"
#include "zelk/shell/app.hpp"

namespace zelk::shell {
namespace {

class WindowTest : public ::testing::Test {
 protected:
  testing::TestRuntime rt;
  App app{rt.executor(), AppOptions{.windows = {}}};
  WindowManager& windows = app.handle().windows();
  RawWindowHandle main = windows.create({.label = "main", .inner_size = {800, 600}}).value();
  // Atomic because the test thread stores the handle while the owner thread in the message test
  // reads it.
  std::atomic<RawWindowHandle> created_handle_{0};
};

TEST_F(WindowTest, TopLevelStateAndErrors) {
  EXPECT_EQ(windows.create({.label = "main"}).error(), "a window with label `main` already exists");
  EXPECT_EQ(windows.show("ghost").error(), "window `ghost` not found");
  // A newly created window starts hidden.
  EXPECT_FALSE(windows.is_visible("main").value());
  ASSERT_TRUE(windows.show("main"));
  ASSERT_TRUE(windows.minimize("main"));
  EXPECT_TRUE(windows.is_minimized("main").value());
  ASSERT_TRUE(windows.unminimize("main"));
  ASSERT_TRUE(windows.focus("main"));
  EXPECT_TRUE(windows.is_focused("main").value());
  ASSERT_TRUE(windows.hide("main"));
  // Hiding also clears focus.
  EXPECT_FALSE(windows.is_focused("main").value()) << "a hidden window loses focus";
  ASSERT_TRUE(windows.set_background_color("main", Rgba{0, 0, 0, 0}));
  EXPECT_EQ(windows.background_color("main").value(), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(windows.raw_handle("main").value(), main);
}

TEST_F(WindowTest, DpiFollowsTheTopLevelAncestor) {
  auto child = windows.create_child({.parent = main, .bounds = {1, 2, 3, 4}}).value();
  auto grandchild = windows.create_child({.parent = child}).value();
  // The grandchild takes its DPI from "main" two levels up: 96 at scale 1, and 96 × 1.5 = 144
  // after the change.
  EXPECT_EQ(windows.dpi(grandchild).value(), 96u);
  ASSERT_TRUE(windows.set_scale_factor("main", 1.5));
  EXPECT_EQ(windows.dpi(grandchild).value(), 144u);
  EXPECT_EQ(windows.set_scale_factor("main", 0).error(), "scale factor must be positive");
}

TEST_F(WindowTest, MonitorScreenRectStyleAndFrameSinkOfChildren) {
  // 1920x1080 is the default monitor size before any is set.
  EXPECT_EQ(windows.monitor_size(main).value(), (PhysicalSize{1920, 1080}));
  ASSERT_TRUE(windows.set_monitor_size("main", {800, 600}));
  ASSERT_TRUE(windows.set_position("main", {100, 50}));
  const auto child =
      windows.create_child({.parent = main, .bounds = {10, 20, 30, 40}, .style = 0x50000000, .ex_style = 0x08000020})
          .value();
  EXPECT_EQ(windows.monitor_size(child).value(), (PhysicalSize{800, 600})) << "a child is on its top-level's monitor";
  // Child bounds are relative to the parent, so 100 + 10 = 110 and 50 + 20 = 70, while the size
  // 30x40 stays.
  EXPECT_EQ(windows.screen_rect(child).value(), (Rect{110, 70, 30, 40}));
  EXPECT_EQ(windows.style(child).value(), (WindowStyle{0x50000000, 0x08000020}));

  EXPECT_EQ(windows.last_frame(child).value().count, 0u);
  // A 2x1 frame needs 2 × 1 × 4 = 8 RGBA bytes.
  ASSERT_TRUE(windows.present_frame(child, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(windows.present_frame(child, 1, 1, {9, 9, 9, 9}));
  const auto frame = windows.last_frame(child).value();
  // count counts accepted frames, and each frame replaces the stored one, so width and bytes come
  // from the 1x1 frame.
  EXPECT_EQ(frame.count, 2u);
  EXPECT_EQ(frame.width, 1u);
  EXPECT_EQ(frame.rgba, (std::vector<std::uint8_t>{9, 9, 9, 9}));
  // 2x2 needs 16 bytes and only 3 are given, so the frame is refused and count stays 2.
  EXPECT_FALSE(windows.present_frame(child, 2, 2, {1, 2, 3}));
  EXPECT_FALSE(windows.present_frame(main, 1, 1, {0, 0, 0, 0})) << "top-level windows have no frame sink";
  EXPECT_EQ(windows.last_frame(child).value().count, 2u);
}

TEST_F(WindowTest, ZOrderAmongSiblings) {
  auto a = windows.create_child({.parent = main}).value();
  auto b = windows.create_child({.parent = main}).value();
  auto c = windows.create_child({.parent = main}).value();
  using List = std::vector<RawWindowHandle>;
  // children lists front to back, and each new child is placed in front.
  EXPECT_EQ(windows.children(main).value(), (List{c, b, a})) << "new children go in front";
  ASSERT_TRUE(windows.lower(c));
  // lower moves c to the back, and raise then moves a to the front.
  EXPECT_EQ(windows.children(main).value(), (List{b, a, c}));
  ASSERT_TRUE(windows.raise(a));
  EXPECT_EQ(windows.children(main).value(), (List{a, b, c}));
  ASSERT_TRUE(windows.insert_after(a, b));
  // insert_after(a, b) places a directly behind b.
  EXPECT_EQ(windows.children(main).value(), (List{b, a, c}));
  auto other = windows.create_child({.parent = a}).value();
  // other is a's child, not a sibling of b, so it cannot be placed relative to b.
  EXPECT_FALSE(windows.insert_after(other, b));
  EXPECT_FALSE(windows.raise(main)) << "a top-level window has no siblings here";
}

TEST_F(WindowTest, MessagesAreTakenByTheOwnerThreadOnly) {
  std::promise<RawWindowHandle> created;
  std::promise<void> go;
  std::promise<std::vector<WindowMessage>> drained;
  std::thread owner([&] {
    // The child is created on this thread, which makes this thread its owner.
    created.set_value(windows.create_child({.parent = main}).value());
    // The owner waits so both posts happen before it drains the queue.
    go.get_future().wait();
    drained.set_value(windows.take_messages(created_handle_).value_or(std::vector<WindowMessage>{}));
  });
  RawWindowHandle child = created_handle_ = created.get_future().get();
  ASSERT_TRUE(windows.post_message(child, {0x8001, 0, 0}));
  ASSERT_TRUE(windows.post_message(child, {0x8002, 7, -1}));
  // A take from another thread fails and leaves the queue untouched; the owner later gets both
  // messages in the order they were posted.
  EXPECT_EQ(windows.take_messages(child).error(),
            fmt::format("messages of window {:#x} are taken by its owner thread only", child));
  EXPECT_EQ(windows.owner_thread(child), owner.get_id());
  go.set_value();
  EXPECT_EQ(drained.get_future().get(), (std::vector<WindowMessage>{{0x8001, 0, 0}, {0x8002, 7, -1}}));
  owner.join();

  ASSERT_TRUE(windows.destroy_window(child));
  // After destroy_window the handle is invalid for every call and has no owner.
  EXPECT_EQ(windows.post_message(child, {1, 0, 0}).error(), fmt::format("invalid window handle {:#x}", child));
  EXPECT_FALSE(windows.owner_thread(child));
}

TEST_F(WindowTest, SubclassProceduresHearSizeMoveAndDestroy) {
  auto child = windows.create_child({.parent = main, .bounds = {0, 0, 10, 10}}).value();
  auto grandchild = windows.create_child({.parent = child}).value();
  std::vector<std::string> heard;
  auto note = [&](const WindowNotification& n) {
    const char* kind = n.kind == NotificationKind::Size ? "size" : n.kind == NotificationKind::Move ? "move" : "destroy";
    heard.push_back(fmt::format("{}:{}:{}x{}", n.window == child ? "child" : "grandchild", kind, n.bounds.width,
                                n.bounds.height));
    // Procedures run outside the manager's lock and may call back in.
    (void)windows.is_window(n.window);
  };
  ASSERT_TRUE(windows.add_subclass(child, note));
  ASSERT_TRUE(windows.add_subclass(grandchild, note));
  // A third subclass is added and removed at once; each event being heard once shows that the
  // removal took.
  auto removed = windows.add_subclass(child, note).value();
  windows.remove_subclass(child, removed);

  // Width 10 becoming 20 gives a size notification, a new position gives a move, and identical
  // bounds give none.
  ASSERT_TRUE(windows.set_bounds(child, {0, 0, 20, 10}));
  ASSERT_TRUE(windows.set_bounds(child, {5, 5, 20, 10}));
  ASSERT_TRUE(windows.set_bounds(child, {5, 5, 20, 10}));
  // Destroying "main" destroys its descendants, child before grandchild; the grandchild was
  // created without bounds, hence 0x0.
  ASSERT_TRUE(windows.destroy("main"));
  EXPECT_EQ(heard, (std::vector<std::string>{"child:size:20x10", "child:move:20x10", "child:destroy:20x10",
                                             "grandchild:destroy:0x0"}));
  EXPECT_FALSE(windows.is_window(grandchild));
}

}  // namespace
}  // namespace zelk::shell
