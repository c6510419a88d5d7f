/*
 * Tests VirtualClock, whose steady and wall time move only through advance() or set_system_time().
 * Its sleep_for and sleep_until block the calling thread until virtual time reaches the deadline
 * or a real-time limit runs out. Sleepers run on real threads, and wait_for_sleepers makes sure
 * they are blocked before time is advanced.
 */
#include "zelk/testing/virtual_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, MovesOnlyWhenAdvanced) {
  VirtualClock clock;
  const auto steady = clock.now();
  const auto wall = clock.system_now();
  EXPECT_EQ(wall, std::chrono::sys_days{std::chrono::year{2024} / 1 / 1});
  // A real sleep must not move virtual time.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(clock.now(), steady);

  clock.advance(90min);
  EXPECT_EQ(clock.now() - steady, 90min);
  EXPECT_EQ(clock.system_now() - wall, 90min);

  // A wall clock change leaves steady time alone.
  clock.set_system_time(wall - 24h);
  EXPECT_EQ(clock.system_now(), wall - 24h);
  EXPECT_EQ(clock.now() - steady, 90min);

  auto source = clock.steady_source();
  auto wall_source = clock.system_source();
  EXPECT_EQ(source(), clock.now());
  EXPECT_EQ(wall_source(), wall - 24h);
}

TEST(VirtualClock, SleepersWakeOnlyOncePastTheirDeadline) {
  VirtualClock clock;
  std::atomic<int> woken = 0;
  auto sleep = [&](std::chrono::seconds d) {
    return std::async(std::launch::async, [&, d] {
      // The second argument is a real-time limit; at 10s it is long enough that only an advance
      // wakes these sleepers.
      bool reached = clock.sleep_for(d, 10s);
      ++woken;
      return reached;
    });
  };
  auto short_sleep = sleep(30s);
  auto long_sleep = sleep(3600s);
  // Both threads must be blocked before time moves, or the exact 29s/1s boundary checks below
  // would race with thread start.
  ASSERT_TRUE(clock.wait_for_sleepers(2, 5s));

  // 29s leaves the 30s sleeper one second short; the next 1s lands exactly on its deadline, which
  // counts as reached.
  clock.advance(29s);
  EXPECT_EQ(short_sleep.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_TRUE(short_sleep.get());
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(long_sleep.wait_for(20ms), std::future_status::timeout);

  clock.advance(2h);
  EXPECT_TRUE(long_sleep.get());
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(VirtualClock, SleepPastDeadlineReturnsAtOnceAndForgottenAdvanceHitsTheLimit) {
  VirtualClock clock;
  EXPECT_TRUE(clock.sleep_until(clock.now() - 1s, 1ms));
  EXPECT_TRUE(clock.sleep_until(clock.now(), 1ms));

  const auto before = std::chrono::steady_clock::now();
  // Nothing advances the clock, so the sleep runs out its 60ms real limit, reports false and still
  // deregisters itself.
  EXPECT_FALSE(clock.sleep_for(1s, 60ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 60ms);
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace zelk::testing
