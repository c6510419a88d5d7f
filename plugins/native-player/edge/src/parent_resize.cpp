/*
 * Keeps the main video surface matched to its parent window as the parent changes. The interface's
 * bounds for the surface are stored as millionths of the parent's client area by
 * record_surface_fractions. When the parent sends a notification, on_parent_changed turns those
 * fractions back into pixels for the new client size, or fills the whole client area when it
 * equals the monitor size, and applies the result to the tracked surface. install hooks the parent
 * once and sets the tracked surface, untrack clears it, and the destructor removes the hook.
 * Reapply logs are throttled per fullscreen state.
 */
#include "zelk/native_player_edge/parent_resize.hpp"

#include <algorithm>
#include <limits>

#include "log.hpp"
#include "zelk/native_player_edge/sync_util.hpp"

namespace zelk::native_player_edge {
namespace {

// Adds in 64 bits and clamps to the int32 range, so a far right or bottom edge saturates instead
// of wrapping negative.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const auto sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}
// Clamps into the int32 range instead of truncating the upper bits.
std::int32_t to_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Left and top round down while right and bottom round up, so converting back covers at least the
// original rect. E.g. client width 1920, x=100, width=200: left = 100000000/1920 = 52083 and right
// = (300000000+1919)/1920 = 156250. A client with a zero side gives all-zero fractions.
SurfaceFractions surface_fractions(shell::PhysicalSize client, shell::Rect r) {
  const std::int64_t cw = client.width, ch = client.height;
  if (cw < 1 || ch < 1) return {};
  const std::int64_t right = saturating_add(r.x, r.width), bottom = saturating_add(r.y, r.height);
  return {to_i32(std::int64_t{r.x} * 1000000 / cw), to_i32(std::int64_t{r.y} * 1000000 / ch),
          to_i32((right * 1000000 + cw - 1) / cw), to_i32((bottom * 1000000 + ch - 1) / ch)};
}

// Returns nothing while right or bottom is not positive, which includes the all-zero default
// before anything is recorded. E.g. left 52083 and right 156250 on a 960-wide client give x =
// 49999680/1000000 = 49 and right = (150000000+999999)/1000000 = 150, so the width is 101.
std::optional<shell::Rect> rect_from_fractions(shell::PhysicalSize client, SurfaceFractions f) {
  if (f.right <= 0 || f.bottom <= 0) return std::nullopt;
  const std::int64_t cw = client.width, ch = client.height;
  const std::int64_t x = std::int64_t{f.left} * cw / 1000000, y = std::int64_t{f.top} * ch / 1000000;
  const std::int64_t right = (std::int64_t{f.right} * cw + 999999) / 1000000;
  const std::int64_t bottom = (std::int64_t{f.bottom} * ch + 999999) / 1000000;
  return shell::Rect{to_i32(x), to_i32(y), to_i32(right - x), to_i32(bottom - y)};
}

// A client area exactly the monitor's size counts as fullscreen and gets the whole client rect at
// the origin. If either size is unknown, the computed rect is kept.
shell::Rect fullscreen_override(std::optional<shell::PhysicalSize> client, std::optional<shell::PhysicalSize> monitor,
                                shell::Rect computed) {
  if (client && monitor && *client == *monitor)
    return {0, 0, static_cast<std::int32_t>(client->width), static_cast<std::int32_t>(client->height)};
  return computed;
}

ParentResizeHook::ParentResizeHook(shell::WindowManager& windows, SteadyClock clock,
                                   std::chrono::milliseconds log_interval)
    : windows_(windows), clock_(std::move(clock)), log_interval_(log_interval) {}

// hooked_parent_ is set only after add_subclass succeeds, so only a hook that was actually added
// is removed.
ParentResizeHook::~ParentResizeHook() {
  if (const auto parent = hooked_parent_.load(); parent != 0) windows_.remove_subclass(parent, subclass_.load());
}

// Only a main surface is tracked. Each call retargets the tracked surface, but installed_ is
// flipped before add_subclass, so repeated or concurrent calls skip adding a second hook. A failed
// add resets the flag.
void ParentResizeHook::install(shell::RawWindowHandle parent, shell::RawWindowHandle surface, bool main) {
  if (parent == 0 || surface == 0) return;
  if (!main) {
    edge_log()->debug("[native-player] linux parent resize hook: ignoring non-main surface");
    return;
  }
  tracked_.store(surface);
  edge_log()->info("[native-player] linux parent resize hook tracking main surface {:#x}", surface);
  if (installed_.exchange(true)) {
    edge_log()->debug("[native-player] linux parent resize hook already installed on parent");
    return;
  }
  // The callback captures this, which is why the destructor removes the subclass before the object
  // goes away.
  auto id = windows_.add_subclass(parent, [this](const shell::WindowNotification& note) { on_parent_changed(note); });
  if (!id) {
    installed_.store(false);  // the next main surface tries again
    edge_log()->warn("[native-player] linux parent resize hook failed to install — surface will lag window resizes");
    return;
  }
  subclass_.store(*id);
  hooked_parent_.store(parent);
  edge_log()->info("[native-player] linux parent resize hook installed");
}

// Clears the tracked surface only while it still equals window, so untracking an old surface after
// a newer one was installed leaves the newer one tracked. A window of 0 is ignored.
void ParentResizeHook::untrack(shell::RawWindowHandle window) {
  auto expected = window;
  if (window != 0 && tracked_.compare_exchange_strong(expected, 0))
    edge_log()->info("[native-player] linux parent resize hook untracked surface");
}

// When the parent's bounds cannot be read or are empty, the previously stored fractions are kept.
void ParentResizeHook::record_surface_fractions(shell::RawWindowHandle parent, shell::Rect rect) {
  const auto client = client_size(parent);
  if (!client) return;
  *lock_recover(fractions_) = surface_fractions(*client, rect);
}

SurfaceFractions ParentResizeHook::fractions() { return *lock_recover(fractions_); }

// Reports nothing for unreadable bounds or any side under 1, so a zero or negative size never
// reaches the unsigned cast.
std::optional<shell::PhysicalSize> ParentResizeHook::client_size(shell::RawWindowHandle window) const {
  auto b = windows_.bounds(window);
  if (!b || b->width < 1 || b->height < 1) return std::nullopt;
  return shell::PhysicalSize{static_cast<std::uint32_t>(b->width), static_cast<std::uint32_t>(b->height)};
}

std::optional<shell::PhysicalSize> ParentResizeHook::monitor_size(shell::RawWindowHandle window) const {
  auto m = windows_.monitor_size(window);
  if (!m) return std::nullopt;
  return *m;
}

shell::Rect ParentResizeHook::fullscreen_override_rect(shell::RawWindowHandle parent, shell::Rect computed) const {
  return fullscreen_override(client_size(parent), monitor_size(parent), computed);
}

// Does nothing on Destroy, before a main surface is tracked, or while the parent has no usable
// client size.
void ParentResizeHook::on_parent_changed(const shell::WindowNotification& note) {
  if (note.kind == shell::NotificationKind::Destroy) return;
  const auto surface = tracked_.load();
  if (surface == 0) return;
  const auto client = client_size(note.window);
  if (!client) return;
  const auto monitor = monitor_size(note.window);
  // An unknown monitor size never counts as fullscreen.
  const bool fullscreen = monitor && *monitor == *client;
  std::optional<shell::Rect> applied;
  if (fullscreen) {
    applied = shell::Rect{0, 0, static_cast<std::int32_t>(client->width), static_cast<std::int32_t>(client->height)};
  } else {
    // Empty until record_surface_fractions has stored positive right and bottom edges.
    applied = rect_from_fractions(*client, fractions());
  }
  log_reapply(*client, monitor, fullscreen, applied);
  // With nothing measured yet, only the log is written and the surface is left untouched.
  if (!applied) return;
  // Fractions stay as they are: only a bounds change from the interface records new ones.
  (void)windows_.set_bounds(surface, *applied);
  (void)windows_.lower(surface);
}

void ParentResizeHook::log_reapply(shell::PhysicalSize client, std::optional<shell::PhysicalSize> monitor,
                                   bool fullscreen, std::optional<shell::Rect> applied) {
  {
    std::lock_guard lock(throttle_mutex_);
    const auto now = clock_();
    // Skips the log while the fullscreen state is unchanged and less than log_interval_ has
    // passed, and also when the clock reads earlier than the last log. A change in fullscreen
    // state always logs at once.
    if (last_log_ && last_fullscreen_ == fullscreen && (now < *last_log_ || now - *last_log_ < log_interval_)) return;
    last_log_ = now;
    last_fullscreen_ = fullscreen;
  }
  const std::string monitor_text = monitor ? fmt::format("{}x{}", monitor->width, monitor->height) : "?";
  if (applied)
    edge_log()->info(
        "[native-player] linux parent_resize reapply client={}x{} monitor={} fullscreen={} -> applied=({},{}) {}x{}",
        client.width, client.height, monitor_text, fullscreen, applied->x, applied->y, applied->width,
        applied->height);
  else
    edge_log()->debug(
        "[native-player] linux parent_resize reapply client={}x{} monitor={} fullscreen={} -> nothing measured yet, "
        "skipped",
        client.width, client.height, monitor_text, fullscreen);
}

}  // namespace zelk::native_player_edge
