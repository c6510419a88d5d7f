#pragma once
// Keeps the main video surface at its place when the main window is resized or moved, before
// the interface sends new bounds: on every size or move notice of the main window the surface is
// re-placed at the fractions of the client area it had after its last bounds change. When the
// main window fills its monitor the surface covers the whole client area (the fullscreen
// override, used by the surface's bounds changes too).
//
// Threads: every member may be called from any thread. Notices arrive on the thread that changed
// the main window (the model's subclass procedures run there). The tracked surface is atomic;
// the fractions and the log throttle each have their own lock, held only to copy values.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "zelk/core/poisonable_mutex.hpp"
#include "zelk/shell/window.hpp"

namespace zelk::native_player_edge {

// Millionths of the parent's client width (left, right) or height (top, bottom); all zero
// means nothing was measured yet.
struct SurfaceFractions {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const SurfaceFractions&, const SurfaceFractions&) = default;
};

// Left and top truncate, right and bottom round up, in 64-bit arithmetic.
[[nodiscard]] SurfaceFractions surface_fractions(shell::PhysicalSize client, shell::Rect rect);
// The rectangle the fractions give in a client area; none while nothing was measured.
[[nodiscard]] std::optional<shell::Rect> rect_from_fractions(shell::PhysicalSize client, SurfaceFractions fractions);
// The whole client area when the client has its monitor's size, else `computed`.
[[nodiscard]] shell::Rect fullscreen_override(std::optional<shell::PhysicalSize> client,
                                              std::optional<shell::PhysicalSize> monitor, shell::Rect computed);

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class ParentResizeHook {
 public:
  // `log_interval`: at most one re-apply line per interval and fullscreen state.
  ParentResizeHook(shell::WindowManager& windows, SteadyClock clock = std::chrono::steady_clock::now,
                   std::chrono::milliseconds log_interval = std::chrono::seconds(1));
  // Removes the hook from the parent it was installed on.
  ~ParentResizeHook();
  ParentResizeHook(const ParentResizeHook&) = delete;
  ParentResizeHook& operator=(const ParentResizeHook&) = delete;

  // Tracks `surface` when it is the main surface and hooks `parent` once.
  void install(shell::RawWindowHandle parent, shell::RawWindowHandle surface, bool main);
  // Stops tracking `window` when it is the tracked surface.
  void untrack(shell::RawWindowHandle window);
  [[nodiscard]] shell::RawWindowHandle tracked() const { return tracked_.load(); }
  // After every bounds change, with the physical rectangle applied.
  void record_surface_fractions(shell::RawWindowHandle parent, shell::Rect rect);
  [[nodiscard]] SurfaceFractions fractions();
  [[nodiscard]] shell::Rect fullscreen_override_rect(shell::RawWindowHandle parent, shell::Rect computed) const;
  // None when unreadable or below 1 pixel.
  [[nodiscard]] std::optional<shell::PhysicalSize> client_size(shell::RawWindowHandle window) const;
  [[nodiscard]] std::optional<shell::PhysicalSize> monitor_size(shell::RawWindowHandle window) const;

 private:
  void on_parent_changed(const shell::WindowNotification& note);
  void log_reapply(shell::PhysicalSize client, std::optional<shell::PhysicalSize> monitor, bool fullscreen,
                   std::optional<shell::Rect> applied);

  shell::WindowManager& windows_;
  const SteadyClock clock_;
  const std::chrono::milliseconds log_interval_;
  std::atomic<shell::RawWindowHandle> tracked_{0};
  std::atomic<bool> installed_{false};
  std::atomic<shell::RawWindowHandle> hooked_parent_{0};
  std::atomic<shell::SubclassId> subclass_{0};
  core::PoisonableMutex<SurfaceFractions> fractions_;
  // Guarded by throttle_mutex_.
  std::mutex throttle_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_log_;
  bool last_fullscreen_ = false;
};

}  // namespace zelk::native_player_edge
