#pragma once

// Power status from the kernel's power supply class (/sys/class/power_supply):
// mains adapters and system batteries. A machine without a battery is a
// normal answer (no batteries), not an error. Peripheral batteries (mice,
// headsets) are left out. Any thread; reads a few small files.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelk::os {

enum class BatteryState { unknown, charging, discharging, not_charging, full };

struct BatteryStatus {
  std::string name;                 // the supply's folder name, e.g. "BAT0"
  std::optional<float> percent;     // 0-100; none when the kernel gives no level
  BatteryState state = BatteryState::unknown;
  std::optional<std::chrono::seconds> time_to_empty;  // only while discharging, when known
};

struct PowerStatus {
  // True when any mains/USB supply is online, false when supplies exist and
  // none is; none when the machine lists no such supply.
  std::optional<bool> ac_online;
  std::vector<BatteryStatus> batteries;  // present system batteries, sorted by name

  [[nodiscard]] bool battery_present() const noexcept { return !batteries.empty(); }
  // Mean level of the batteries that report one; none without any.
  [[nodiscard]] std::optional<float> battery_percent() const;
};

// Reads every supply under `root`. A missing or unreadable root gives an
// empty status.
[[nodiscard]] PowerStatus read_power_status(
    const std::filesystem::path& root = "/sys/class/power_supply");

}  // namespace zelk::os
