#pragma once
// The server-mode flags the exit handling reads: whether the application lives on in the tray
// with no window, and whether an exit is already under way. Registered once as application
// state by the server-mode set-up; read and written from any thread without a lock.

#include <atomic>

namespace zelk::host {

struct ServerModeState {
  std::atomic<bool> close_to_tray{false};  // the current close-to-tray setting
  std::atomic<bool> resident{false};       // the window is gone (or going); the tray keeps the app
  std::atomic<bool> quitting{false};       // an exit is under way; never cleared
};

}  // namespace zelk::host
