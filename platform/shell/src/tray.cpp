/*
 * Keeps tray icon state in memory. TrayManager and every TrayIcon handle share one Shared object,
 * which holds records by id under a mutex. Handles keep only a weak_ptr, so they can outlive the
 * manager. A handle removes its record when it is destroyed. Clicks look up and copy the handler
 * while holding the lock, then post it through dispatch after releasing it.
 */
#include "zelk/shell/tray.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "zelk/shell/app_handle.hpp"

namespace zelk::shell {

namespace {

std::string unknown_tray(std::string_view id) { return fmt::format("tray icon `{}` not found", id); }

// The snapshot reported through icons() and find(), plus the two handlers that are run through
// dispatch.
struct Record {
  TrayIconSnapshot shown;
  TrayMenuHandler on_menu;
  TrayIconEventHandler on_icon;
};

}  // namespace

struct TrayIcon::Shared {
  explicit Shared(TrayManager::Dispatch d) : dispatch(std::move(d)) {}

  // A linear search by id; the caller must hold mutex, and the pointer is valid only until records
  // next changes.
  Record* find(std::string_view id) {
    auto it = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.shown.id == id; });
    return it == records.end() ? nullptr : &*it;
  }

  // Takes the record out; the caller drops it outside the lock.
  std::optional<Record> take(std::string_view id) {
    auto it = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.shown.id == id; });
    if (it == records.end()) return std::nullopt;
    Record out = std::move(*it);
    records.erase(it);
    return out;
  }

  template <class F>
  std::expected<void, std::string> update(std::string_view id, F&& f) {
    std::lock_guard lock(mutex);
    Record* r = find(id);
    if (r == nullptr) return std::unexpected(unknown_tray(id));
    f(*r);
    return {};
  }

  // Per the callers, a false return means the main event loop has ended.
  const TrayManager::Dispatch dispatch;
  // Leaf lock: handlers and the dispatcher are called after it is released.
  mutable std::mutex mutex;
  std::vector<Record> records;  // creation order
};

// ---------------------------------------------------------------------------------------------
// Menu

std::expected<Menu, std::string> Menu::make(std::vector<MenuEntry> entries) {
  // Only items are checked; separators are skipped. Every item needs a non-empty id that no other
  // item in the menu uses.
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : entries) {
    const auto* item = std::get_if<MenuItem>(&entry);
    if (item == nullptr) continue;
    if (item->id.empty()) return std::unexpected(fmt::format("menu item `{}` has no id", item->text));
    if (!seen.insert(item->id).second) return std::unexpected(fmt::format("menu item id `{}` is used twice", item->id));
  }
  Menu menu;
  menu.entries_ = std::move(entries);
  return menu;
}

// Returns the first item with this id, or nullptr when there is no such item or the id names only
// separators.
const MenuItem* Menu::find(std::string_view id) const {
  for (const auto& entry : entries_)
    if (const auto* item = std::get_if<MenuItem>(&entry); item != nullptr && item->id == id) return item;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TrayIcon

TrayIcon::~TrayIcon() {
  // If the manager is gone, its records are gone too, so there is nothing to remove.
  auto shared = shared_.lock();
  if (!shared) return;
  // Declared before the lock guard, so the record is destroyed after the guard releases the mutex,
  // and the handlers' destructors run unlocked.
  std::optional<Record> dropped;
  std::lock_guard lock(shared->mutex);
  dropped = shared->take(id_);
}

std::expected<void, std::string> TrayIcon::set_tooltip(std::optional<std::string> tooltip) {
  auto shared = shared_.lock();
  // Once the manager is destroyed, every setter reports the icon as not found.
  if (!shared) return std::unexpected(unknown_tray(id_));
  return shared->update(id_, [&](Record& r) { r.shown.tooltip = std::move(tooltip); });
}

std::expected<void, std::string> TrayIcon::set_visible(bool visible) {
  auto shared = shared_.lock();
  if (!shared) return std::unexpected(unknown_tray(id_));
  return shared->update(id_, [&](Record& r) { r.shown.visible = visible; });
}

std::expected<void, std::string> TrayIcon::set_menu(std::optional<Menu> menu) {
  auto shared = shared_.lock();
  if (!shared) return std::unexpected(unknown_tray(id_));
  return shared->update(id_, [&](Record& r) { r.shown.menu = std::move(menu); });
}

// ---------------------------------------------------------------------------------------------
// TrayManager

TrayManager::TrayManager(Dispatch dispatch) : shared_(std::make_shared<TrayIcon::Shared>(std::move(dispatch))) {}
TrayManager::~TrayManager() = default;

void TrayManager::clear() {
  // Swapped out while locked and destroyed after the guard is released, as in the TrayIcon
  // destructor.
  std::vector<Record> dropped;
  std::lock_guard lock(shared_->mutex);
  dropped.swap(shared_->records);
}

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayManager::create(TrayIconOptions options) {
  if (options.id.empty()) return std::unexpected(std::string("a tray icon id must not be empty"));
  std::lock_guard lock(shared_->mutex);
  // Ids are unique among live records, so an id can be reused once its handle is destroyed.
  if (shared_->find(options.id) != nullptr)
    return std::unexpected(fmt::format("a tray icon with id `{}` already exists", options.id));
  Record r;
  r.shown.id = options.id;
  r.shown.tooltip = std::move(options.tooltip);
  r.shown.icon = std::move(options.icon);
  r.shown.menu = std::move(options.menu);
  r.shown.menu_on_left_click = options.menu_on_left_click;
  r.on_menu = std::move(options.on_menu_event);
  r.on_icon = std::move(options.on_icon_event);
  shared_->records.push_back(std::move(r));
  // The returned handle removes this record when it is destroyed.
  return std::unique_ptr<TrayIcon>(new TrayIcon(shared_, std::move(options.id)));
}

std::vector<TrayIconSnapshot> TrayManager::icons() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<TrayIconSnapshot> out;
  // Copies the snapshots while holding the lock, so callers get a consistent list in creation
  // order.
  for (const auto& r : shared_->records) out.push_back(r.shown);
  return out;
}

std::optional<TrayIconSnapshot> TrayManager::find(std::string_view id) const {
  std::lock_guard lock(shared_->mutex);
  if (const Record* r = shared_->find(id)) return r->shown;
  return std::nullopt;
}

std::expected<void, std::string> TrayManager::click_menu_item(std::string_view tray_id, std::string_view item_id) {
  TrayMenuHandler handler;
  {
    std::lock_guard lock(shared_->mutex);
    Record* r = shared_->find(tray_id);
    if (r == nullptr) return std::unexpected(unknown_tray(tray_id));
    // Fails if the tray is unknown, has no menu, lacks the item, or the item is disabled.
    const MenuItem* item = r->shown.menu ? r->shown.menu->find(item_id) : nullptr;
    if (item == nullptr) return std::unexpected(fmt::format("tray `{}` has no menu item `{}`", tray_id, item_id));
    if (!item->enabled) return std::unexpected(fmt::format("menu item `{}` is disabled", item_id));
    // The handler is copied so it can run after the lock is released.
    handler = r->on_menu;
  }
  // With no handler, the click still succeeds and nothing is dispatched.
  if (!handler) return {};
  // The lambda owns copies of the handler and the id, because item_id is a view that may not
  // outlive this call.
  if (!shared_->dispatch([handler = std::move(handler), id = std::string(item_id)](const AppHandle& app) {
        handler(app, id);
      }))
    return std::unexpected(std::string("the main event loop has ended"));
  return {};
}

std::expected<void, std::string> TrayManager::send_icon_event(std::string_view tray_id, TrayIconEvent event) {
  TrayIconEventHandler handler;
  {
    std::lock_guard lock(shared_->mutex);
    Record* r = shared_->find(tray_id);
    if (r == nullptr) return std::unexpected(unknown_tray(tray_id));
    const auto* click = std::get_if<TrayClick>(&event);
    // The menu counts as opened only if one exists and the button is released: right always, left
    // only with menu_on_left_click, middle never. For example, a left release with that flag off
    // does not open the menu.
    const bool opens_menu = click != nullptr && r->shown.menu &&
                            ((click->button == MouseButton::Right && click->state == MouseButtonState::Up) ||
                             (click->button == MouseButton::Left && click->state == MouseButtonState::Up &&
                              r->shown.menu_on_left_click));
    // menu_opened is a running count reported in the snapshot.
    if (opens_menu) ++r->shown.menu_opened;
    handler = r->on_icon;
  }
  if (!handler) return {};
  // The event is copied into the lambda, which runs later on the main loop.
  if (!shared_->dispatch([handler = std::move(handler), event](const AppHandle& app) { handler(app, event); }))
    return std::unexpected(std::string("the main event loop has ended"));
  return {};
}

}  // namespace zelk::shell
