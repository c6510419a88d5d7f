#pragma once
// The in-memory window system.
//
// It models what the player and the renderer need of a desktop window system, with no display:
// top-level windows by label (the main one is "main"), each with a raw handle number, and child
// windows created under a parent handle with bounds, visibility and a z-order among siblings.
// Every window has a message queue that only its owner thread (the thread that created it)
// drains, and a list of subclass procedures told about size, move and destroy.
//
// Every entry may be called from any thread. Changes of top-level windows reach the app's run
// event hooks as window events on the main thread; subclass procedures run synchronously on the
// thread that made the change, after the manager's lock is released, so they may call back in.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelk::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// A web view's default background, in the byte order web views keep it: alpha, red, green, blue.
struct WebViewColor {
  std::uint8_t a = 255, r = 255, g = 255, b = 255;
  friend bool operator==(const WebViewColor&, const WebViewColor&) = default;
};

// An RGBA bitmap (window icons, tray images); `rgba` holds width * height * 4 bytes.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba{};
  friend bool operator==(const Image&, const Image&) = default;
};

// Physical pixels throughout; 96 dpi is scale factor 1.0.
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
// A child's place in its parent's client area.
struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// 0 is the null handle; live handles are never reused within a process.
using RawWindowHandle = std::uint64_t;

struct WindowOptions {
  std::string label = "main";
  std::string title = "Zelk";
  bool visible = false;
  PhysicalSize inner_size{1280, 800};
  PhysicalPosition position{0, 0};
  double scale_factor = 1.0;
  // The window's own background, behind its web view; none means the platform default.
  std::optional<Rgba> background_color{};
};

struct ChildWindowOptions {
  RawWindowHandle parent = 0;
  Rect bounds{};
  bool visible = true;
  // Style bits as the creator chose them, kept for descriptions (the model acts on none).
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
};

struct WindowStyle {
  std::uint32_t style = 0, ex_style = 0;
  friend bool operator==(const WindowStyle&, const WindowStyle&) = default;
};

// What a child's frame sink holds: the last frame presented to it (RGBA, 4 bytes a pixel) and
// how many were presented in all.
struct ChildFrame {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba{};
  std::uint64_t count = 0;
};

struct WindowMessage {
  std::uint32_t id = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  friend bool operator==(const WindowMessage&, const WindowMessage&) = default;
};

enum class NotificationKind { Size, Move, Destroy };
struct WindowNotification {
  NotificationKind kind = NotificationKind::Size;
  RawWindowHandle window = 0;
  Rect bounds{};  // the window's bounds after the change (its last bounds for Destroy)
};
using SubclassProc = std::function<void(const WindowNotification&)>;
using SubclassId = std::uint64_t;

struct WindowEvent;
class WindowManager;
class AppHandle;

// The web view of one top-level window as its native side sees it. Handed to a callback of
// `AppHandle::with_webview` on the main thread; valid only during that call.
class NativeWebView {
 public:
  // The engine behind the view: "in-memory" for the headless backend.
  std::string_view engine() const { return "in-memory"; }
  const std::string& label() const { return label_; }
  // Fail once the window has gone.
  std::expected<WebViewColor, std::string> default_background_color() const;
  std::expected<void, std::string> set_default_background_color(WebViewColor color);

 private:
  friend class AppHandle;
  NativeWebView(WindowManager& windows, std::string label) : windows_(windows), label_(std::move(label)) {}
  WindowManager& windows_;
  std::string label_;
};

class WindowManager {
 public:
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // Top-level windows, by label. The calling thread becomes the window's owner thread.
  std::expected<RawWindowHandle, std::string> create(WindowOptions options);
  std::vector<std::string> labels() const;
  bool exists(std::string_view label) const;
  std::expected<RawWindowHandle, std::string> raw_handle(std::string_view label) const;

  std::expected<void, std::string> show(std::string_view label);
  std::expected<void, std::string> hide(std::string_view label);
  std::expected<void, std::string> minimize(std::string_view label);
  std::expected<void, std::string> unminimize(std::string_view label);
  std::expected<void, std::string> focus(std::string_view label);
  // What the user's close button does: a preventable CloseRequested, then destruction.
  std::expected<void, std::string> request_close(std::string_view label);
  // Destroys the window and its children now. Destroying the last top-level window asks the
  // app to exit without a code.
  std::expected<void, std::string> destroy(std::string_view label);

  std::expected<bool, std::string> is_visible(std::string_view label) const;
  std::expected<bool, std::string> is_minimized(std::string_view label) const;
  std::expected<bool, std::string> is_focused(std::string_view label) const;

  std::expected<void, std::string> set_title(std::string_view label, std::string title);
  std::expected<std::string, std::string> title(std::string_view label) const;
  std::expected<void, std::string> set_inner_size(std::string_view label, PhysicalSize size);
  std::expected<PhysicalSize, std::string> inner_size(std::string_view label) const;
  std::expected<void, std::string> set_position(std::string_view label, PhysicalPosition position);
  std::expected<PhysicalPosition, std::string> position(std::string_view label) const;
  // Stands in for the monitor's DPI; tests set it.
  std::expected<void, std::string> set_scale_factor(std::string_view label, double scale);
  // The size of the monitor the window is on (1920 x 1080 until set); tests set it.
  std::expected<void, std::string> set_monitor_size(std::string_view label, PhysicalSize size);
  std::expected<double, std::string> scale_factor(std::string_view label) const;
  // The window's own background (behind the web view); none means the platform default.
  std::expected<void, std::string> set_background_color(std::string_view label, std::optional<Rgba> color);
  std::expected<std::optional<Rgba>, std::string> background_color(std::string_view label) const;
  // The default background of the window's web view (opaque white until set). The native side
  // reaches it through `AppHandle::with_webview`; these are for tests and tools.
  std::expected<void, std::string> set_webview_background(std::string_view label, WebViewColor color);
  std::expected<WebViewColor, std::string> webview_background(std::string_view label) const;

  // Any window, by handle.
  bool is_window(RawWindowHandle window) const;
  // DPI of the window's top-level ancestor (96 for scale factor 1.0).
  std::expected<std::uint32_t, std::string> dpi(RawWindowHandle window) const;
  // None when the window no longer exists.
  std::optional<std::thread::id> owner_thread(RawWindowHandle window) const;
  std::expected<RawWindowHandle, std::string> parent(RawWindowHandle window) const;
  // The monitor of the window's top-level ancestor.
  std::expected<PhysicalSize, std::string> monitor_size(RawWindowHandle window) const;
  // The window's rectangle on the screen: a top-level window's position and inner size; a
  // child's bounds offset by its parent's screen origin.
  std::expected<Rect, std::string> screen_rect(RawWindowHandle window) const;
  // The style bits a child was created with (zero for top-level windows).
  std::expected<WindowStyle, std::string> style(RawWindowHandle window) const;
  // Destroys any window (top-level or child) and its children.
  std::expected<void, std::string> destroy_window(RawWindowHandle window);

  // Child windows. The calling thread becomes the child's owner thread; a new child is placed
  // in front of its siblings.
  std::expected<RawWindowHandle, std::string> create_child(ChildWindowOptions options);
  std::expected<void, std::string> set_bounds(RawWindowHandle child, Rect bounds);
  std::expected<Rect, std::string> bounds(RawWindowHandle child) const;
  std::expected<void, std::string> set_child_visible(RawWindowHandle child, bool visible);
  std::expected<bool, std::string> is_child_visible(RawWindowHandle child) const;
  // Z-order among siblings, front to back.
  std::expected<std::vector<RawWindowHandle>, std::string> children(RawWindowHandle parent) const;
  std::expected<void, std::string> raise(RawWindowHandle child);  // to the front
  std::expected<void, std::string> lower(RawWindowHandle child);  // to the back
  // Places `child` directly behind its sibling `after`.
  std::expected<void, std::string> insert_after(RawWindowHandle child, RawWindowHandle after);
  // A child's frame sink: any thread presents; the sink keeps the last frame and the count.
  std::expected<void, std::string> present_frame(RawWindowHandle child, std::uint32_t width, std::uint32_t height,
                                                 std::vector<std::uint8_t> rgba);
  std::expected<ChildFrame, std::string> last_frame(RawWindowHandle child) const;

  // Posted messages: any thread posts; only the owner thread takes them, oldest first.
  std::expected<void, std::string> post_message(RawWindowHandle window, WindowMessage message);
  std::expected<std::vector<WindowMessage>, std::string> take_messages(RawWindowHandle window);

  std::expected<SubclassId, std::string> add_subclass(RawWindowHandle window, SubclassProc proc);
  void remove_subclass(RawWindowHandle window, SubclassId id);

 private:
  friend struct AppCore;
  // Gets every top-level window event; `last_window_gone` is set on the Destroyed event of
  // the last top-level window. Called outside the lock, from the changing thread.
  using EventSink = std::function<void(WindowEvent event, bool last_window_gone)>;
  explicit WindowManager(EventSink sink);
  // Drops every subclass procedure (they may hold app handles).
  void clear_hooks();

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zelk::shell
