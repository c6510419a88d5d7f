/*
 * Tests the tray icon model behind a headless runner. Icons are created under a unique id and
 * vanish when their owning handle is reset, and menu clicks and icon events reach their handlers
 * on the main thread. Seen records each handler call together with its thread under a mutex,
 * because handlers run on the runner's main thread while the test reads the results from its own.
 * drain() queues a marker on the main thread and waits for it, so everything handed over before it
 * has run. Each fixture test first waits for the runner to be ready.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/shell/tray.hpp"

namespace zelk::shell {
namespace {

using namespace std::chrono_literals;

// What the handlers saw, and on which thread.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> items;
  std::vector<std::string> events;
  std::vector<bool> on_main;
  // Both the list and on_main are appended under one lock, so on_main follows the combined order
  // of items and events.
  void add(std::vector<std::string>& list, std::string what, bool main) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(what));
    on_main.push_back(main);
  }
  std::size_t total() {
    std::lock_guard lock(mutex);
    return items.size() + events.size();
  }
};

class TrayTest : public ::testing::Test {
 protected:
  // Waits until the main thread has run everything handed to it so far.
  void drain() {
    std::promise<void> done;
    // The marker runs after the work already handed to the main thread, and the 5-second wait
    // keeps a stuck loop from hanging the test.
    ASSERT_TRUE(runner.handle().run_on_main_thread([&] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }

  TrayIconOptions options(std::string id) {
    TrayIconOptions o;
    o.id = std::move(id);
    o.tooltip = "Zelk";
    // Four entries, one of them a separator; the third MenuItem argument false disables "status",
    // which the click test relies on.
    o.menu = Menu::make({MenuItem{"open", "Open"}, MenuSeparator{}, MenuItem{"status", "Status", false},
                         MenuItem{"quit", "Quit"}})
                 .value();
    o.on_menu_event = [this](const AppHandle& app, std::string_view item) {
      seen.add(seen.items, std::string(item), app.is_main_thread());
    };
    o.on_icon_event = [this](const AppHandle& app, const TrayIconEvent& event) {
      seen.add(seen.events, std::holds_alternative<TrayClick>(event) ? "click" : "other", app.is_main_thread());
    };
    return o;
  }

  // Member order matters. rt must exist before app takes its executor, and runner wraps app.
  // Destruction runs in reverse, so the runner stops before app and rt go away.
  Seen seen;
  testing::TestRuntime rt;
  // No windows are configured, so only trays are involved.
  App app{rt.executor(), AppOptions{.windows = {}}};
  HeadlessRunner runner{app};
  TrayManager& trays = app.handle().trays();
};

TEST(Menu, RefusesItemsWithoutAnIdOrWithARepeatedOne) {
  EXPECT_EQ(Menu::make({MenuItem{"", "Nameless"}}).error(), "menu item `Nameless` has no id");
  EXPECT_EQ(Menu::make({MenuItem{"a", "A"}, MenuSeparator{}, MenuItem{"a", "B"}}).error(),
            "menu item id `a` is used twice");
  auto menu = Menu::make({MenuItem{"a", "A"}, MenuSeparator{}, MenuSeparator{}});
  ASSERT_TRUE(menu);
  // Separators need no id, so two in a row are accepted and each counts as an entry: 1 item plus 2
  // separators gives 3.
  EXPECT_EQ(menu->entries().size(), 3u);
}

TEST_F(TrayTest, TheModelShowsTheIconUntilItsOwnerIsDropped) {
  ASSERT_TRUE(runner.wait_ready());
  auto icon = trays.create(options("tray"));
  ASSERT_TRUE(icon) << icon.error();
  // The id stays taken while the first icon's owner is alive.
  EXPECT_EQ(trays.create(options("tray")).error(), "a tray icon with id `tray` already exists");
  EXPECT_EQ(trays.create(options("")).error(), "a tray icon id must not be empty");

  auto shown = trays.find("tray");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->tooltip, "Zelk");
  ASSERT_TRUE(shown->menu);
  EXPECT_EQ(shown->menu->entries().size(), 4u);
  ASSERT_TRUE((*icon)->set_tooltip("Busy"));
  EXPECT_EQ(trays.find("tray")->tooltip, "Busy");
  ASSERT_TRUE((*icon)->set_visible(false));
  EXPECT_FALSE(trays.find("tray")->visible);

  // icon holds the owning pointer; resetting it drops the icon from the model and frees its id.
  icon->reset();
  EXPECT_FALSE(trays.find("tray"));
  EXPECT_TRUE(trays.icons().empty());
  EXPECT_TRUE(trays.create(options("tray"))) << "the id is free again";
}

TEST_F(TrayTest, MenuClicksReachTheHandlerOnTheMainThreadUnlessDisabled) {
  ASSERT_TRUE(runner.wait_ready());
  auto icon = trays.create(options("tray")).value();
  ASSERT_TRUE(trays.click_menu_item("tray", "quit"));
  ASSERT_TRUE(trays.click_menu_item("tray", "open"));
  // A disabled item is refused before any handler runs, so the later check sees only "quit" and
  // "open".
  EXPECT_EQ(trays.click_menu_item("tray", "status").error(), "menu item `status` is disabled");
  EXPECT_EQ(trays.click_menu_item("tray", "nope").error(), "tray `tray` has no menu item `nope`");
  EXPECT_EQ(trays.click_menu_item("ghost", "open").error(), "tray icon `ghost` not found");
  drain();
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.items, (std::vector<std::string>{"quit", "open"}));
  EXPECT_EQ(seen.on_main, (std::vector<bool>{true, true}));
}

TEST_F(TrayTest, ALeftClickOpensTheMenuOnlyWhenAskedTo) {
  ASSERT_TRUE(runner.wait_ready());
  struct Case {
    bool menu_on_left_click;
    TrayClick click;
    std::uint64_t menu_opened;
  };
  // Only a left button release with menu_on_left_click set opens the menu, and a right button
  // release always does. A left release without the flag, or a left press, opens nothing.
  const Case cases[] = {
      {true, {MouseButton::Left, MouseButtonState::Up}, 1},
      {false, {MouseButton::Left, MouseButtonState::Up}, 0},
      {false, {MouseButton::Left, MouseButtonState::Down}, 0},
      {false, {MouseButton::Right, MouseButtonState::Up}, 1},
  };
  for (const auto& c : cases) {
    auto o = options("tray");
    o.menu_on_left_click = c.menu_on_left_click;
    // The previous turn's icon is destroyed at the end of the loop body, so "tray" is free for
    // each case.
    auto icon = trays.create(std::move(o)).value();
    const auto before = seen.total();
    ASSERT_TRUE(trays.send_icon_event("tray", c.click));
    drain();
    EXPECT_EQ(trays.find("tray")->menu_opened, c.menu_opened);
    // The icon handler runs for every click, whether or not the menu opened.
    EXPECT_EQ(seen.total(), before + 1) << "the icon handler hears every event";
  }
}

TEST_F(TrayTest, ActionsAfterTheLoopEndedAreRefused) {
  ASSERT_TRUE(runner.wait_ready());
  auto icon = trays.create(options("tray")).value();
  runner.handle().exit(0);
  ASSERT_TRUE(runner.wait_exit());
  // Once the loop has exited, clicks are refused with an error instead of being queued.
  EXPECT_EQ(trays.click_menu_item("tray", "open").error(), "the main event loop has ended");
}

}  // namespace
}  // namespace zelk::shell
