#pragma once
// The one arbiter of the main web view's background.
//
// Native surfaces (the video player, the render surface) draw into child windows beneath the
// web view and show only where it is transparent. While any owner holds the hole the main web
// view's default background is transparent black (alpha 0); at rest it is opaque black, so an
// unpainted page shows black rather than the web view's white default. Owners are flags, not
// counts: an owner that opens twice and closes once has released the hole.
//
// Threads: every entry may be called from any thread. The flags are taken under the arbiter's
// own lock only to read or write them; the background change runs on the main thread through
// the shell (in place when the caller is the main thread), and an off-main caller waits for it
// at most `Timings::webview_wait`. An open by one owner and the last close by the other may
// send their two background changes in either order; the flags stay consistent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "zelk/core/poisonable_mutex.hpp"
#include "zelk/shell/app_handle.hpp"
#include "zelk/shell/window.hpp"

namespace zelk::webview_compositing {

enum class HoleOwner { Player = 0, GalaxyMap = 1 };
// "player", "galaxy-map".
[[nodiscard]] std::string_view owner_name(HoleOwner owner);

struct Timings {
  std::chrono::milliseconds webview_wait{2000};
  int resting_attempts = 80;
  std::chrono::milliseconds resting_retry{100};
};

class HoleArbiter : public std::enable_shared_from_this<HoleArbiter> {
 public:
  explicit HoleArbiter(Timings timings = {}) : timings_(timings) {}

  [[nodiscard]] std::expected<void, std::string> open_hole(const shell::AppHandle& app, HoleOwner owner);
  [[nodiscard]] std::expected<void, std::string> close_hole(const shell::AppHandle& app, HoleOwner owner);
  // Applies the resting colour now, or starts a detached thread that retries it
  // `resting_attempts` times, `resting_retry` apart. Call on a shared arbiter. The future is
  // ready once the colour is applied or the thread gave up; nobody needs to wait for it.
  std::shared_future<void> ensure_resting_background(const shell::AppHandle& app);
  // True when applied or not needed (a hole is open); false when it must be tried again.
  [[nodiscard]] bool apply_resting_background(const shell::AppHandle& app);
  // True when the main web view's default background has alpha 0.
  [[nodiscard]] std::expected<bool, std::string> probe_webview_transparency(const shell::AppHandle& app);
  [[nodiscard]] std::expected<void, std::string> set_webview_background_alpha(const shell::AppHandle& app,
                                                                            std::uint8_t alpha);
  // Whether each owner holds the hole, for diagnostics and tests.
  [[nodiscard]] bool holds(HoleOwner owner);

 private:
  struct HoleState {
    bool player = false;
    bool galaxy_map = false;
  };
  // Locks the flags, taking over a mutex poisoned by a failed holder (with its error line).
  core::PoisonableMutex<HoleState>::Guard lock_hole_state();

  const Timings timings_;
  core::PoisonableMutex<HoleState> state_;
};

// The main window's handle, the parent of every native surface.
[[nodiscard]] std::expected<shell::RawWindowHandle, std::string> main_window_hwnd(const shell::AppHandle& app);
// Stands in for repainting the main window and its children; the in-memory window system keeps
// no pixels of its own, so this only checks the window and logs at debug level.
void redraw_main_window(const shell::AppHandle& app);

// Destroys a child window on the thread that owns it: at once when called there, otherwise by
// posting `message` to it. Nothing for a null handle; a window already gone is only logged.
void destroy_child_window(shell::WindowManager& windows, shell::RawWindowHandle window, std::uint32_t message,
                          std::string_view tag);
// Destroys the window, logging the outcome with `mode` ("direct" or "posted").
bool destroy_window_logged(shell::WindowManager& windows, shell::RawWindowHandle window, std::string_view mode,
                           std::string_view tag);
// What a child's window procedure does for its owner thread: takes the window's posted messages
// and destroys the window when `message` is among them ("posted"). The in-memory window system
// has no window procedures, so the owner thread's loop calls this. Owner thread only.
void drain_posted_destroy(shell::WindowManager& windows, shell::RawWindowHandle window, std::uint32_t message,
                          std::string_view tag);

inline constexpr std::uint32_t kDestroyChildMessage = 0x8001;  // posted-destroy message of both child kinds

}  // namespace zelk::webview_compositing
