#pragma once
// How the engine side locks its mutexes: a mutex left poisoned by a failed holder is taken
// anyway, with an error line each time, so one failure inside a locked region does not stop the
// player. Any thread.

#include "zelk/core/poisonable_mutex.hpp"

namespace zelk::native_player_edge {

// "[native-player] linux mutex poisoned — ..." at error level; separate so the template stays small.
void log_poisoned_lock();

template <class T>
[[nodiscard]] typename core::PoisonableMutex<T>::Guard lock_recover(core::PoisonableMutex<T>& mutex) {
  auto guard = mutex.lock_ignoring_poison();
  if (mutex.is_poisoned()) log_poisoned_lock();
  return guard;
}

}  // namespace zelk::native_player_edge
