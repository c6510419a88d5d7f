#pragma once
// Run events: what the event loop tells the plugins' hooks (in registration order) and then the
// app's run-event handler, always on the main thread.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "zelk/shell/window.hpp"

namespace zelk::shell {

struct AppCore;

// The loop is running; set-up has finished.
struct Ready {};

// Someone asked the app to end. With a code (an explicit exit or restart) the exit goes ahead
// whatever the hooks do; without one (the last window went away) any hook may prevent it and
// the app keeps running.
class ExitRequested {
 public:
  std::optional<int> code;
  // Main thread, during delivery. No effect when `code` is set.
  void prevent_exit() const {
    if (!code) *prevented_ = true;
  }
  bool prevented() const { return *prevented_; }

 private:
  friend struct AppCore;
  explicit ExitRequested(std::optional<int> c) : code(c), prevented_(std::make_shared<bool>(false)) {}
  std::shared_ptr<bool> prevented_;
};

// The loop is ending; the last event of a run.
struct Exit {};

// The system resumed from sleep (the headless backend sends it on request).
struct Resumed {};

// The user asked to close a window; prevent it to keep the window.
class CloseRequested {
 public:
  void prevent_close() const { *prevented_ = true; }
  bool prevented() const { return *prevented_; }

 private:
  friend struct AppCore;
  friend class WindowManager;
  CloseRequested() : prevented_(std::make_shared<bool>(false)) {}
  std::shared_ptr<bool> prevented_;
};
struct Destroyed {};
struct Focused {
  bool focused = false;
};
struct Resized {
  PhysicalSize size{};
};
struct Moved {
  PhysicalPosition position{};
};
struct ScaleFactorChanged {
  double scale_factor = 1.0;
  PhysicalSize inner_size{};
};

struct WindowEvent {
  std::string label{};
  std::variant<CloseRequested, Destroyed, Focused, Resized, Moved, ScaleFactorChanged> kind;
};

using RunEvent = std::variant<Ready, ExitRequested, Exit, WindowEvent, Resumed>;

}  // namespace zelk::shell
