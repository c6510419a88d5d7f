/*
 * Creates, places, shows and destroys the child windows that video frames are drawn into under the
 * app's main window. Logical page bounds are scaled by the window's DPI, with 96 taken as 1.0, and
 * rounded outward to physical pixels. Creation runs on the thread that owns the main window; calls
 * from other threads are queued to the main thread and waited on with a timeout. hook_ is given
 * each new surface and each applied rect, may swap in a fullscreen rect, and is told to untrack a
 * surface before it is destroyed. surface_frame_output gives an engine a callback that presents
 * each RGBA frame on one surface.
 */
#include "zelk/native_player_edge/surface.hpp"

#include <cmath>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include "log.hpp"
#include "zelk/webview_compositing/hole_arbiter.hpp"

namespace zelk::native_player_edge {
namespace {

// NaN becomes 0, and values beyond either int32 bound clamp to that bound. In-range values
// truncate, but callers pass results already floored or ceiled.
std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// An unknown owner thread prints as "0".
std::string tid(std::optional<std::thread::id> id) {
  if (!id) return "0";
  std::ostringstream out;
  out << *id;
  return out.str();
}

std::string wait_text(std::chrono::milliseconds wait) {
  // Whole seconds print as seconds. For example, 3000 ms gives "3s" and 1500 ms gives "1500ms".
  return wait.count() % 1000 == 0 ? fmt::format("{}s", wait.count() / 1000) : fmt::format("{}ms", wait.count());
}

}  // namespace

// An unknown DPI of 0 counts as 96. For example, 144 gives a scale of 1.5.
double dpi_scale(std::uint32_t dpi) { return dpi == 0 ? 1.0 : dpi / 96.0; }

// Left and top are floored and right and bottom are ceiled, so the physical rect always covers the
// logical one. Width and height come from the rounded edges. Example at scale 1.5 with x=10,
// width=101: left=15, right=ceil(166.5)=167, so the physical width is 152.
shell::Rect logical_to_physical(double scale, SurfaceBounds b) {
  const double left = std::floor(b.x * scale), top = std::floor(b.y * scale);
  const double right = std::ceil((static_cast<double>(b.x) + b.width) * scale);
  const double bottom = std::ceil((static_cast<double>(b.y) + b.height) * scale);
  return {saturate(left), saturate(top), saturate(right - left), saturate(bottom - top)};
}

VideoSurfaces::VideoSurfaces(shell::AppHandle app, SurfaceTimings timings, SteadyClock clock)
    : app_(std::move(app)), timings_(timings), hook_(app_.windows(), std::move(clock), timings.reapply_log_interval) {}

std::expected<shell::RawWindowHandle, NativePlayerError> VideoSurfaces::create_video_surface(SurfaceBounds bounds,
                                                                                             bool visible) {
  // Creation must happen on the main window's owner thread. If the caller is already that thread
  // it builds directly, because waiting for a queued task would block the very thread meant to run
  // it.
  auto main = webview_compositing::main_window_hwnd(app_);
  if (!main) return std::unexpected(NativePlayerError::engine(main.error()));
  if (app_.windows().owner_thread(*main) == std::this_thread::get_id()) return build_video_surface(bounds, visible);

  // abandoned and set_value are both handled under one mutex. So either the caller receives the
  // window or the main-thread task destroys it; the window is never left with neither.
  struct Handoff {
    std::mutex mutex;
    bool abandoned = false;  // guarded by mutex
    std::promise<std::expected<shell::RawWindowHandle, NativePlayerError>> result;
  };
  auto handoff = std::make_shared<Handoff>();
  auto future = handoff->result.get_future();
  auto queued = app_.run_on_main_thread([this, handoff, bounds, visible] {
    auto built = build_video_surface(bounds, visible);
    std::lock_guard lock(handoff->mutex);
    if (handoff->abandoned) {
      // The caller gave up: a window nobody will ever destroy must not stay behind.
      if (built) webview_compositing::destroy_window_logged(app_.windows(), *built, "direct", "[native-player]");
      return;
    }
    handoff->result.set_value(std::move(built));
  });
  if (!queued) return std::unexpected(NativePlayerError::engine("run_on_main_thread (create surface): " + queued.error()));
  if (future.wait_for(timings_.create_wait) != std::future_status::ready) {
    std::lock_guard lock(handoff->mutex);
    // Checked again under the lock, because the task may have set the value between the timed wait
    // and taking the mutex.
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      handoff->abandoned = true;
      return std::unexpected(NativePlayerError::engine(
          fmt::format("UI thread did not create the video surface within {}", wait_text(timings_.create_wait))));
    }
  }
  return future.get();
}

std::expected<shell::RawWindowHandle, NativePlayerError> VideoSurfaces::build_video_surface(SurfaceBounds bounds,
                                                                                            bool visible) {
  auto main = webview_compositing::main_window_hwnd(app_);
  if (!main) return std::unexpected(NativePlayerError::engine(main.error()));
  auto& windows = app_.windows();
  // An unreadable DPI falls back to scale 1.0.
  const double scale = dpi_scale(windows.dpi(*main).value_or(0));
  const auto physical = logical_to_physical(scale, bounds);
  auto child = windows.create_child({.parent = *main,
                                     .bounds = physical,
                                     .visible = visible,
                                     .style = kWsChild | (visible ? kWsVisible : 0u),
                                     .ex_style = kWsExNoActivate | kWsExTransparent});
  if (!child) return std::unexpected(NativePlayerError::engine(fmt::format("CreateWindowExW returned null (err={})", child.error())));
  (void)windows.lower(*child);
  // The hook is told about every surface as it is created, along with its visibility.
  hook_.install(*main, *child, visible);
  const auto owner = windows.owner_thread(*child), parent_owner = windows.owner_thread(*main);
  edge_log()->info(
      "[native-player] linux child HWND created logical=({},{}) {}x{} physical=({},{}) {}x{} (dpi_scale={:.2f}, "
      "visible={}, z=HWND_BOTTOM, ex=NOACTIVATE|TRANSPARENT) owner_tid={} parent_tid={} {}",
      bounds.x, bounds.y, bounds.width, bounds.height, physical.x, physical.y, physical.width, physical.height, scale,
      visible, tid(owner), tid(parent_owner), describe_window(*child));
  // A mismatch is only logged; the window is still returned.
  if (owner != parent_owner)
    edge_log()->error(
        "[native-player] linux surface owner thread {} is not the UI thread {} — bounds sync and teardown will not "
        "reach this window",
        tid(owner), tid(parent_owner));
  return *child;
}

shell::Rect VideoSurfaces::logical_to_physical_rect(shell::RawWindowHandle window, SurfaceBounds bounds) const {
  return logical_to_physical(dpi_scale(app_.windows().dpi(window).value_or(0)), bounds);
}

// Returns the rect actually applied, which is empty for a null window. The fullscreen override can
// replace the DOM-derived rect. Only size changes are logged at info; a failed read of the old
// bounds counts as a size change.
shell::Rect VideoSurfaces::apply_surface_bounds(shell::RawWindowHandle window, SurfaceBounds bounds, bool to_bottom) {
  if (window == 0) return {};
  auto& windows = app_.windows();
  const auto parent = windows.parent(window).value_or(0);
  const auto computed = logical_to_physical_rect(window, bounds);
  const auto final_rect = hook_.fullscreen_override_rect(parent, computed);
  const bool overridden = final_rect != computed;
  const auto before = windows.bounds(window);
  const bool size_changed = !before || before->width != final_rect.width || before->height != final_rect.height;
  const auto moved = windows.set_bounds(window, final_rect);
  if (!moved)
    edge_log()->error("[native-player] linux MoveWindow failed err={} owner_tid={} — the video rect is now stale",
                      moved.error(), tid(windows.owner_thread(window)));
  if (size_changed)
    edge_log()->info(
        "[native-player] linux surface resized logical=({},{}) {}x{} physical=({},{}) {}x{} moved={}{} owner_tid={} {}",
        bounds.x, bounds.y, bounds.width, bounds.height, final_rect.x, final_rect.y, final_rect.width,
        final_rect.height, moved.has_value(), overridden ? " (fullscreen override — DOM rect ignored)" : "",
        tid(windows.owner_thread(window)), describe_window(window));
  // The hook records the rect that was finally applied, override included.
  hook_.record_surface_fractions(parent, final_rect);
  if (to_bottom) (void)windows.lower(window);
  return final_rect;
}

// With a main window given, the overlay goes directly above it in z-order; with none, it goes to
// the bottom.
void VideoSurfaces::show_video_surface(shell::RawWindowHandle window, shell::RawWindowHandle main) {
  if (window == 0) return;
  (void)app_.windows().set_child_visible(window, true);
  if (main != 0) place_overlay_above_main(window, main);
  else (void)app_.windows().lower(window);
}

void VideoSurfaces::place_overlay_above_main(shell::RawWindowHandle overlay, shell::RawWindowHandle main) {
  // A null overlay or main window makes this a no-op.
  if (overlay == 0 || main == 0) return;
  (void)app_.windows().lower(overlay);
  (void)app_.windows().insert_after(main, overlay);
  edge_log()->debug("[native-player] linux overlay above main overlay={} main={}", describe_window(overlay),
                    describe_window(main));
}

void VideoSurfaces::destroy_video_surface(shell::RawWindowHandle window) {
  if (window == 0) return;
  // Untracked first, so the hook stops acting on a handle that is about to be destroyed.
  hook_.untrack(window);
  auto& windows = app_.windows();
  const auto owner = windows.owner_thread(window);
  webview_compositing::destroy_child_window(windows, window, webview_compositing::kDestroyChildMessage,
                                            "[native-player]");
  // Only needed when another thread owns the window; the drain is queued on the main thread.
  if (owner && *owner != std::this_thread::get_id()) {
    // What the window procedure would do on the owner's loop: take the posted destroy.
    (void)app_.run_on_main_thread([windows = &windows, window] {
      webview_compositing::drain_posted_destroy(*windows, window, webview_compositing::kDestroyChildMessage,
                                                "[native-player]");
    });
  }
}

bool VideoSurfaces::surface_is_placeholder_size(shell::RawWindowHandle window) const {
  // Reports true only when the screen rect can be read and is under 2 px in width or height. An
  // unreadable rect counts as not a placeholder.
  if (window == 0) return false;
  auto r = app_.windows().screen_rect(window);
  return r && (r->width < 2 || r->height < 2);
}

std::string VideoSurfaces::describe_window(shell::RawWindowHandle window) const {
  auto& windows = app_.windows();
  std::string out;
  if (auto r = windows.screen_rect(window))
    out = fmt::format("screen_rect=({},{})-({},{}) {}x{}", r->x, r->y, r->x + r->width, r->y + r->height, r->width,
                      r->height);
  else
    out = "screen_rect=<GetWindowRect failed>";
  // An unreadable style prints as zeros.
  const auto style = windows.style(window).value_or(shell::WindowStyle{});
  out += fmt::format(" parent={:#x} style=0x{:08x} ex_style=0x{:08x} child={}", windows.parent(window).value_or(0),
                     style.style, style.ex_style, (style.style & kWsChild) != 0);
  return out;
}

media::FrameOutput surface_frame_output(shell::WindowManager& windows, shell::RawWindowHandle surface) {
  // windows is captured by reference, so the WindowManager must outlive the returned callback. A
  // frame that fails to present is logged at debug and dropped; the next frame is tried normally.
  return [&windows, surface](const media::VideoFrame& frame) {
    if (auto presented = windows.present_frame(surface, frame.width, frame.height, frame.rgba); !presented)
      edge_log()->debug("[native-player] linux frame for surface {:#x} dropped: {}", surface, presented.error());
  };
}

}  // namespace zelk::native_player_edge
