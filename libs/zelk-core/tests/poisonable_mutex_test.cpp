#include "zelk/core/poisonable_mutex.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace zelk::core {
namespace {

TEST(PoisonableMutex, GuardGivesTheValueAndReleasesIt) {
  PoisonableMutex<int> m(4);
  {
    auto g = m.lock();
    ASSERT_TRUE(g.has_value());
    **g += 1;
  }
  // A second thread can take it once the first guard is gone.
  int seen = 0;
  std::thread([&] { seen = **m.lock(); }).join();
  EXPECT_EQ(seen, 5);
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonableMutex, ReleaseDuringUnwindingPoisons) {
  PoisonableMutex<int> m(1);
  try {
    auto g = m.lock();
    **g = 2;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  // The failed attempt released the mutex: another thread is not blocked.
  std::thread([&] { EXPECT_FALSE(m.lock().has_value()); }).join();

  m.clear_poison();
  auto cleared = m.lock();
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(**cleared, 2);
}

TEST(PoisonableMutex, GuardTakenDuringUnwindingOnlyPoisonsOnANewException) {
  PoisonableMutex<int> m;
  struct Cleanup {
    PoisonableMutex<int>* m;
    ~Cleanup() {
      // Runs while an exception unwinds; its own guard ends normally.
      auto g = m->lock();
      if (g) **g = 7;
    }
  };
  try {
    Cleanup c{&m};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(**m.lock(), 7);
}

}  // namespace
}  // namespace zelk::core
