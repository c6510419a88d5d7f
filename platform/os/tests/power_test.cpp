/*
 * Tests read_power_status against fake power supply trees. FakeSupplies builds one subdirectory
 * per supply under a temporary root, with each attribute as a one-line file, and that root is
 * passed where the system path would be. The cases cover no supplies, mains and battery states,
 * levels and remaining time from energy or charge readings, and which supplies are left out of the
 * battery list.
 */
#include "zelk/os/power.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>

namespace zelk::os {
namespace {

class FakeSupplies {
 public:
  FakeSupplies() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelk-power-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
  }
  ~FakeSupplies() { std::filesystem::remove_all(root_); }
  // Each value is written with a trailing newline, as kernel attribute files have.
  void add(const std::string& name, const std::map<std::string, std::string>& attributes) const {
    std::filesystem::create_directories(root_ / name);
    for (const auto& [key, value] : attributes) {
      std::ofstream(root_ / name / key) << value << "\n";
    }
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

TEST(PowerStatus, DesktopWithoutSuppliesOrRootIsUnknownNotAnError) {
  FakeSupplies supplies;
  auto empty = read_power_status(supplies.root());
  EXPECT_EQ(empty.ac_online, std::nullopt);
  EXPECT_FALSE(empty.battery_present());
  EXPECT_EQ(empty.battery_percent(), std::nullopt);

  // A root that does not exist reads the same as an empty one: unknown, not an error.
  auto missing = read_power_status(supplies.root() / "absent");
  EXPECT_EQ(missing.ac_online, std::nullopt);
  EXPECT_FALSE(missing.battery_present());
}

TEST(PowerStatus, LaptopOnMainsWithUnknownRemainingTime) {
  FakeSupplies supplies;
  supplies.add("AC", {{"type", "Mains"}, {"online", "1"}});
  supplies.add("BAT0", {{"type", "Battery"}, {"present", "1"}, {"status", "Charging"}, {"capacity", "64"}});
  auto status = read_power_status(supplies.root());
  EXPECT_EQ(status.ac_online, true);
  ASSERT_EQ(status.batteries.size(), 1u);
  EXPECT_EQ(status.batteries[0].name, "BAT0");
  EXPECT_EQ(status.batteries[0].state, BatteryState::charging);
  EXPECT_EQ(status.batteries[0].percent, 64.0f);
  // Charging with no energy, charge or rate files gives no time to empty.
  EXPECT_EQ(status.batteries[0].time_to_empty, std::nullopt);
}

TEST(PowerStatus, DischargingBatteryGivesLevelAndTimeFromEnergyOrCharge) {
  FakeSupplies supplies;
  supplies.add("ADP1", {{"type", "Mains"}, {"online", "0"}});
  // 30 Wh left at 15 W: two hours; level from energy since no capacity file.
  supplies.add("BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "30000000"},
                        {"energy_full", "40000000"}, {"power_now", "15000000"}});
  // Charge-based driver with the rate reported negative: 1 Ah at 2 A is 30 minutes.
  supplies.add("BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "20"},
                        {"charge_now", "1000000"}, {"charge_full", "5000000"}, {"current_now", "-2000000"}});
  // This Device-scoped battery and BAT2, marked not present, are both left out of the list, which
  // is why only two batteries remain.
  supplies.add("hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "90"}});
  supplies.add("BAT2", {{"type", "Battery"}, {"present", "0"}});

  auto status = read_power_status(supplies.root());
  EXPECT_EQ(status.ac_online, false);
  ASSERT_EQ(status.batteries.size(), 2u);
  // BAT0 has no capacity file, so its level is 30000000 / 40000000 = 75%; BAT1 reads 20 straight
  // from its capacity file.
  EXPECT_EQ(status.batteries[0].percent, 75.0f);
  EXPECT_EQ(status.batteries[0].time_to_empty, std::chrono::hours(2));
  EXPECT_EQ(status.batteries[1].percent, 20.0f);
  EXPECT_EQ(status.batteries[1].time_to_empty, std::chrono::minutes(30));
  // Here the overall level is the plain mean of the two, (75 + 20) / 2 = 47.5.
  EXPECT_EQ(status.battery_percent(), 47.5f);
}

TEST(PowerStatus, StatusTextsMapToStates) {
  const std::pair<const char*, BatteryState> cases[] = {
      {"Charging", BatteryState::charging},   {"Discharging", BatteryState::discharging},
      {"Not charging", BatteryState::not_charging}, {"Full", BatteryState::full},
      {"Unknown", BatteryState::unknown},     {"gibberish", BatteryState::unknown},
  };
  for (const auto& [text, state] : cases) {
    FakeSupplies supplies;
    supplies.add("BAT0", {{"type", "Battery"}, {"status", text}});
    auto status = read_power_status(supplies.root());
    ASSERT_EQ(status.batteries.size(), 1u) << text;
    EXPECT_EQ(status.batteries[0].state, state) << text;
    // With only a status file, the level stays unknown.
    EXPECT_EQ(status.batteries[0].percent, std::nullopt) << text;
  }
}

}  // namespace
}  // namespace zelk::os
