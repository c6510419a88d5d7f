#pragma once
// A mutex that owns its value and remembers a panic.
//
// C++ mutexes unlock on unwind, so a value left half-changed by an exception
// looks as good as any other to the next holder. `PoisonableMutex<T>` marks
// itself poisoned when a guard is released while an exception is unwinding
// through its holder; every later `lock()` answers the poison text instead of
// the value. Used only where the poisoned state is observable (the plugin
// store, the render engine slot, the player session slot).
//
// Threading: lock() may be called from any thread and blocks; a guard is
// released on the thread that took it. `clear_poison()` is for the recovery
// paths that rebuild the value.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zelk::core {

// The error text of a lock attempt on a poisoned mutex.
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonableMutex {
 public:
  // Exclusive access to the value while it lives. Movable, not copyable.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > uncaught_)
        owner_->poisoned_.store(true, std::memory_order_release);
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), uncaught_(std::uncaught_exceptions()) {}
    Guard(PoisonableMutex& owner, std::unique_lock<std::mutex> held)
        : owner_(&owner), lock_(std::move(held)), uncaught_(std::uncaught_exceptions()) {}

    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;  // exceptions in flight when the guard was taken
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Blocks until the value is free. A poisoned mutex is unlocked again at once
  // and answers kPoisonedLockText.
  [[nodiscard]] std::expected<Guard, std::string> lock() {
    Guard guard(*this);
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(std::string(kPoisonedLockText));
    return std::expected<Guard, std::string>(std::in_place, std::move(guard));
  }

  // Like lock(), but none at once while another holder has the value.
  [[nodiscard]] std::optional<std::expected<Guard, std::string>> try_lock() {
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    Guard guard(*this, std::move(held));
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(std::string(kPoisonedLockText));
    return std::expected<Guard, std::string>(std::in_place, std::move(guard));
  }

  // Blocks until the value is free and hands it out poisoned or not, for holders that go on
  // with the value as the failed holder left it; the mark stays.
  [[nodiscard]] Guard lock_ignoring_poison() { return Guard(*this); }

  [[nodiscard]] bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};  // guarded by mutex_
};

}  // namespace zelk::core
