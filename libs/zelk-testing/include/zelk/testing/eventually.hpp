#pragma once
// Waiting for a condition that another thread or process brings about, with a bound: for
// tests with nothing to wait on but the state itself.

#include <chrono>
#include <thread>

namespace zelk::testing {

// Asks `done` every `every` until it holds or `limit` has passed; the last answer counts.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace zelk::testing
