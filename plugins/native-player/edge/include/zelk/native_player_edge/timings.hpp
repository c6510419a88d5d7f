#pragma once
// Every wait and watchdog time of a native session, and the clock the watchdogs sleep on.
// Defaults are the product's values; tests shorten them or drive a virtual clock.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace zelk::native_player_edge {

using namespace std::chrono_literals;

struct Timings {
  // The load's wait for the engine thread's start-up; above the range stream's retry ladder,
  // so a slow server fails the load instead of hanging it.
  std::chrono::milliseconds ready_wait = 120s;
  // `get_engine_state`'s wait for the engine thread, so a wedged call cannot hold the slot.
  std::chrono::milliseconds state_wait = 10s;
  std::chrono::milliseconds snapshot_wait = 1500ms;  // debug snapshot
  std::chrono::milliseconds join_wait = 3s;          // each joined thread at destroy
  std::chrono::milliseconds tick_interval = 250ms;
  std::chrono::milliseconds first_frame_deadline = 250ms;  // after CANPLAY
  std::chrono::milliseconds transparency_delay = 2s;
  std::chrono::milliseconds placeholder_delay = 3s;
  std::chrono::milliseconds inflight_check = 500ms;
  std::chrono::milliseconds inflight_report_after = 1500ms;
  std::chrono::milliseconds preview_settle_wait = 8s;
};

// How watchdogs read the time and sleep. Any thread.
struct WatchdogClock {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
};

// "3s" for whole seconds, "1.5s" for tenths, "250ms" otherwise: the short form log lines print.
[[nodiscard]] std::string short_duration(std::chrono::milliseconds duration);

}  // namespace zelk::native_player_edge
