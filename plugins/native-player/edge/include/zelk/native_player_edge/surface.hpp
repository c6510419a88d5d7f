#pragma once
// Video surface windows: one child window of the main window per engine (the session's main
// surface, created visible; each preview's, created hidden), kept beneath the web view, moved to
// the page's video rectangle in device pixels, destroyed by the thread that owns it.
//
// Threads: surfaces are built on the thread that owns the main window (the caller waits at most
// `SurfaceTimings::create_wait` when that is another thread); bounds changes and destroy
// requests may come from any thread. A posted destroy is drained by a main-thread task queued
// right after the post, standing in for the window procedure the in-memory window system lacks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "zelk/media/outputs.hpp"
#include "zelk/native_player_edge/error.hpp"
#include "zelk/native_player_edge/parent_resize.hpp"
#include "zelk/shell/app_handle.hpp"
#include "zelk/shell/window.hpp"

namespace zelk::native_player_edge {

// Logical pixels relative to the main window's client area.
struct SurfaceBounds {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};
// Before any bounds are known.
inline constexpr SurfaceBounds kPlaceholderBounds{0, 0, 1, 1};

inline constexpr std::uint32_t kWsChild = 0x40000000, kWsVisible = 0x10000000;
inline constexpr std::uint32_t kWsExNoActivate = 0x08000000, kWsExTransparent = 0x00000020;

// DPI / 96, and 1 for a DPI of 0.
[[nodiscard]] double dpi_scale(std::uint32_t dpi);
// Left and top round down, right and bottom up, so every device pixel the rectangle touches is
// covered; each value saturates to 32 bits, NaN giving 0.
[[nodiscard]] shell::Rect logical_to_physical(double scale, SurfaceBounds bounds);

struct SurfaceTimings {
  std::chrono::milliseconds create_wait{5000};
  std::chrono::milliseconds reapply_log_interval{1000};
};

class VideoSurfaces {
 public:
  explicit VideoSurfaces(shell::AppHandle app, SurfaceTimings timings = {},
                         SteadyClock clock = std::chrono::steady_clock::now);

  // Builds on the main window's owner thread; a failure leaves no window behind.
  [[nodiscard]] std::expected<shell::RawWindowHandle, NativePlayerError> create_video_surface(SurfaceBounds bounds,
                                                                                              bool visible);
  // The same work on the calling thread, which must own the main window.
  [[nodiscard]] std::expected<shell::RawWindowHandle, NativePlayerError> build_video_surface(SurfaceBounds bounds,
                                                                                             bool visible);
  // The physical rectangle applied (all zero for a null window).
  shell::Rect apply_surface_bounds(shell::RawWindowHandle window, SurfaceBounds bounds, bool to_bottom);
  [[nodiscard]] shell::Rect logical_to_physical_rect(shell::RawWindowHandle window, SurfaceBounds bounds) const;
  void show_video_surface(shell::RawWindowHandle window, shell::RawWindowHandle main);
  void place_overlay_above_main(shell::RawWindowHandle overlay, shell::RawWindowHandle main);
  void destroy_video_surface(shell::RawWindowHandle window);
  // Narrower or lower than 2 pixels; false for a window that is gone.
  [[nodiscard]] bool surface_is_placeholder_size(shell::RawWindowHandle window) const;
  [[nodiscard]] std::string describe_window(shell::RawWindowHandle window) const;
  ParentResizeHook& resize_hook() { return hook_; }

 private:
  shell::AppHandle app_;
  const SurfaceTimings timings_;
  ParentResizeHook hook_;
};

// The engine's frame output wired to a surface's frame sink. Runs on the engine's presentation
// thread; a frame for a surface that is gone is dropped. `windows` must outlive the output.
[[nodiscard]] media::FrameOutput surface_frame_output(shell::WindowManager& windows, shell::RawWindowHandle surface);

}  // namespace zelk::native_player_edge
