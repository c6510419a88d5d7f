#pragma once

// The shared part of the copyable channel handles: a handle on a shared state
// that keeps a count of its live copies there, so the state can close when the
// last copy of one kind of handle is gone.

#include <memory>
#include <utility>

namespace zelk::core::detail {

// `(state.*Add)()` runs for every new copy and `(state.*Drop)()` when a copy
// goes; moving hands the count over and leaves the source empty. An empty
// handle (default-made or moved from) counts for nothing. Any thread; one
// handle object is used by one thread at a time.
template <class State, auto Add, auto Drop>
class CountedHandle {
 public:
  CountedHandle() = default;
  explicit CountedHandle(std::shared_ptr<State> state) : state_(std::move(state)) { add(); }
  CountedHandle(const CountedHandle& other) : state_(other.state_) { add(); }
  CountedHandle(CountedHandle&& other) noexcept = default;
  CountedHandle& operator=(CountedHandle other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~CountedHandle() {
    if (auto state = std::move(state_)) ((*state).*Drop)();
  }

  explicit operator bool() const { return state_ != nullptr; }
  State* operator->() const { return state_.get(); }
  const std::shared_ptr<State>& shared() const { return state_; }

 private:
  void add() {
    if (state_) ((*state_).*Add)();
  }

  std::shared_ptr<State> state_;
};

}  // namespace zelk::core::detail
