#pragma once
// Tray icons: an icon in the notification area with an id, a tooltip, an optional image and a
// menu of items with ids.
//
// The headless backend keeps a recorded model of every icon (what a desktop would show) and
// lets tests and the stdio bridge act as the user: a click on a menu item, or a mouse event on
// the icon. Those reach the icon's handlers on the main thread, one at a time, in the order they
// were sent. A disabled item or a separator is never delivered, as a desktop menu would not.
//
// Every entry may be called from any thread. A `TrayIcon` is the one owner of its icon:
// destroying it removes the icon (and drops its handlers) at once.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/shell/window.hpp"

namespace zelk::shell {

class AppHandle;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator{};
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};
struct MenuSeparator {
  friend bool operator==(const MenuSeparator&, const MenuSeparator&) = default;
};
using MenuEntry = std::variant<MenuItem, MenuSeparator>;

// An ordered menu. Built through `make`, which refuses items without an id and repeated ids.
class Menu {
 public:
  Menu() = default;
  [[nodiscard]] static std::expected<Menu, std::string> make(std::vector<MenuEntry> entries);
  const std::vector<MenuEntry>& entries() const { return entries_; }
  // The item with `id`, or nullptr.
  const MenuItem* find(std::string_view id) const;
  friend bool operator==(const Menu&, const Menu&) = default;

 private:
  std::vector<MenuEntry> entries_;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayClick {
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
};
struct TrayDoubleClick {
  MouseButton button = MouseButton::Left;
};
struct TrayEnter {};
struct TrayMove {};
struct TrayLeave {};
using TrayIconEvent = std::variant<TrayClick, TrayDoubleClick, TrayEnter, TrayMove, TrayLeave>;

// Main thread. `item_id` is the id of the clicked item.
using TrayMenuHandler = std::function<void(const AppHandle& app, std::string_view item_id)>;
// Main thread.
using TrayIconEventHandler = std::function<void(const AppHandle& app, const TrayIconEvent& event)>;

struct TrayIconOptions {
  std::string id;
  std::optional<std::string> tooltip{};
  std::optional<Image> icon{};
  std::optional<Menu> menu{};
  // Whether a left click opens the menu (it then also reaches the icon-event handler).
  bool menu_on_left_click = true;
  TrayMenuHandler on_menu_event{};
  TrayIconEventHandler on_icon_event{};
};

// What the notification area shows of one icon.
struct TrayIconSnapshot {
  std::string id;
  std::optional<std::string> tooltip;
  std::optional<Image> icon;
  std::optional<Menu> menu;
  bool menu_on_left_click = true;
  bool visible = true;
  std::uint64_t menu_opened = 0;  // how often a click opened the menu
};

class TrayManager;

// Owns one icon; see the header note. Move-only.
class TrayIcon {
 public:
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  const std::string& id() const { return id_; }
  std::expected<void, std::string> set_tooltip(std::optional<std::string> tooltip);
  std::expected<void, std::string> set_visible(bool visible);
  std::expected<void, std::string> set_menu(std::optional<Menu> menu);

 private:
  friend class TrayManager;
  struct Shared;
  TrayIcon(std::weak_ptr<Shared> shared, std::string id) : shared_(std::move(shared)), id_(std::move(id)) {}
  std::weak_ptr<Shared> shared_;
  std::string id_;
};

class TrayManager {
 public:
  ~TrayManager();
  TrayManager(const TrayManager&) = delete;
  TrayManager& operator=(const TrayManager&) = delete;

  // Fails for an empty id or one already shown.
  [[nodiscard]] std::expected<std::unique_ptr<TrayIcon>, std::string> create(TrayIconOptions options);

  // The recorded model, in creation order.
  std::vector<TrayIconSnapshot> icons() const;
  std::optional<TrayIconSnapshot> find(std::string_view id) const;

  // The user's actions, delivered to the handlers on the main thread. Fail when the icon is
  // unknown, or the item is unknown or not a clickable (enabled) item.
  std::expected<void, std::string> click_menu_item(std::string_view tray_id, std::string_view item_id);
  std::expected<void, std::string> send_icon_event(std::string_view tray_id, TrayIconEvent event);

  // Hands a task to the main thread; false once the loop has ended.
  using Dispatch = std::function<bool(std::function<void(const AppHandle&)>)>;

 private:
  friend struct AppCore;
  explicit TrayManager(Dispatch dispatch);
  // Removes every icon and drops the handlers (they may hold app handles).
  void clear();

  std::shared_ptr<TrayIcon::Shared> shared_;
};

}  // namespace zelk::shell
