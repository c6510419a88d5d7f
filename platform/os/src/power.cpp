/*
 * Reads power-supply state from a sysfs-style folder in which each subfolder is one supply, with
 * one value per attribute file. Mains and USB supplies decide whether AC is online; Battery
 * supplies become BatteryStatus entries with state, percent and time to empty, sorted by name.
 * Missing or unreadable attributes leave the matching fields empty, and an unreadable root gives
 * an empty status.
 */
#include "zelk/os/power.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace zelk::os {

namespace {

// The whole file, with trailing newlines, spaces and carriage returns removed; none if the file
// cannot be opened.
std::optional<std::string> read_attribute(const std::filesystem::path& directory, const char* name) {
  std::ifstream file(directory / name);
  if (!file) {
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// The whole trimmed text must be an integer: "42" gives 42, while "42 mA" or "" give none.
std::optional<std::int64_t> read_number(const std::filesystem::path& directory, const char* name) {
  const auto text = read_attribute(directory, name);
  if (!text) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc{} || ptr != text->data() + text->size()) {
    return std::nullopt;
  }
  return value;
}

BatteryState parse_state(const std::optional<std::string>& status) {
  if (!status) return BatteryState::unknown;
  if (*status == "Charging") return BatteryState::charging;
  if (*status == "Discharging") return BatteryState::discharging;
  if (*status == "Not charging") return BatteryState::not_charging;
  if (*status == "Full") return BatteryState::full;
  return BatteryState::unknown;
}

// Drivers report either energy (µWh, µW) or charge (µAh, µA); both give
// level and remaining time the same way.
struct Reserve {
  std::optional<std::int64_t> now;
  std::optional<std::int64_t> full;
  std::optional<std::int64_t> rate;
};

// energy_now alone decides the unit: when it exists the energy triple is used even if its other
// parts are missing, otherwise the charge triple.
Reserve read_reserve(const std::filesystem::path& directory) {
  Reserve energy{read_number(directory, "energy_now"), read_number(directory, "energy_full"),
                 read_number(directory, "power_now")};
  if (energy.now) {
    return energy;
  }
  return {read_number(directory, "charge_now"), read_number(directory, "charge_full"),
          read_number(directory, "current_now")};
}

std::optional<BatteryStatus> read_battery(const std::filesystem::path& directory) {
  if (read_attribute(directory, "scope") == "Device") {
    return std::nullopt;  // a peripheral's battery, not the machine's
  }
  // present == 0 drops a slot with no battery; a missing present file keeps it, since an empty
  // optional never equals 0.
  if (read_number(directory, "present") == 0) {
    return std::nullopt;
  }
  BatteryStatus battery;
  battery.name = directory.filename().string();
  battery.state = parse_state(read_attribute(directory, "status"));
  const Reserve reserve = read_reserve(directory);
  // capacity wins when it is non-negative, capped at 100; otherwise now/full is used, so 30000000
  // of 60000000 gives 50.
  if (const auto capacity = read_number(directory, "capacity"); capacity && *capacity >= 0) {
    battery.percent = static_cast<float>(std::min<std::int64_t>(*capacity, 100));
  } else if (reserve.now && reserve.full && *reserve.full > 0) {
    battery.percent = std::min(100.0f, static_cast<float>(*reserve.now) * 100.0f / static_cast<float>(*reserve.full));
  }
  if (battery.state == BatteryState::discharging) {
    // time_to_empty_now is used when positive; otherwise now * 3600 / |rate|, so 20000000 µWh at
    // 10000000 µW gives 7200 seconds.
    if (const auto seconds = read_number(directory, "time_to_empty_now"); seconds && *seconds > 0) {
      battery.time_to_empty = std::chrono::seconds(*seconds);
    } else if (reserve.now && reserve.rate && *reserve.rate != 0) {
      // Some drivers report the rate negative while discharging.
      battery.time_to_empty = std::chrono::seconds(*reserve.now * 3600 / std::abs(*reserve.rate));
    }
  }
  return battery;
}

}  // namespace

// The mean over the batteries that report a percent; none when no battery does.
std::optional<float> PowerStatus::battery_percent() const {
  float sum = 0;
  int count = 0;
  for (const auto& battery : batteries) {
    if (battery.percent) {
      sum += *battery.percent;
      ++count;
    }
  }
  if (count == 0) {
    return std::nullopt;
  }
  return sum / static_cast<float>(count);
}

PowerStatus read_power_status(const std::filesystem::path& root) {
  PowerStatus status;
  std::error_code ec;
  std::filesystem::directory_iterator entries(root, ec);
  if (ec) {
    return status;
  }
  bool any_mains = false;
  bool any_online = false;
  for (const auto& entry : entries) {
    const auto& directory = entry.path();
    const auto type = read_attribute(directory, "type");
    if (!type) {
      continue;
    }
    // Any Mains or USB supply makes ac_online known; it is true if at least one of them reports
    // online == 1.
    if (*type == "Mains" || *type == "USB") {
      any_mains = true;
      any_online = any_online || read_number(directory, "online") == 1;
    } else if (*type == "Battery") {
      if (auto battery = read_battery(directory)) {
        status.batteries.push_back(std::move(*battery));
      }
    }
  }
  // With no such supply, ac_online stays unset rather than false.
  if (any_mains) {
    status.ac_online = any_online;
  }
  // Sorted by folder name, so the order does not depend on directory iteration.
  std::sort(status.batteries.begin(), status.batteries.end(),
            [](const BatteryStatus& a, const BatteryStatus& b) { return a.name < b.name; });
  return status;
}

}  // namespace zelk::os
