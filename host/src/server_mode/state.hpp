#pragma once
// The server-mode state: the tray icon while it exists, and the flags the exit handling reads
// (whether the application lives on in the tray with no window, and whether an exit is already
// under way). Registered once as application state by `init_server_mode` and never removed.

#include <atomic>
#include <memory>
#include <mutex>

#include "zelk/shell/tray.hpp"

namespace zelk::host {

struct ServerModeState {
  // Guarded by `tray_mutex`, which is held across the whole tray creation and the removal;
  // no other lock of the application is taken while it is held.
  std::mutex tray_mutex;
  std::unique_ptr<shell::TrayIcon> tray;  // dropping it removes the icon

  // Independent flags, read and written from any thread without a lock.
  std::atomic<bool> close_to_tray{false};  // the current close-to-tray setting
  std::atomic<bool> resident{false};       // the window is gone (or going); the tray keeps the app
  std::atomic<bool> quitting{false};       // an exit is under way; never cleared
};

}  // namespace zelk::host
