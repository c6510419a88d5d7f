#pragma once
// The play queue as a pure state machine.
//
// `queue_core_reduce` applies one event and returns that step's effects in
// order. The core reads no clock, does no input or output and has no
// randomness of its own: a shuffle is seeded from the revision, so the same
// events give the same effects everywhere (natively and in the browser).
//
// A restored snapshot is taken as it is: a cursor past the end, a permutation
// that does not match the entries or user-queue ids no entry has stay, and
// every step works on them without failing (a position past the end is no
// current entry). Positions saturate rather than wrap.
//
// One owner at a time (the queue plugin's actor); no threads inside.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "zelk/playback_queue/events.hpp"
#include "zelk/playback_queue/records.hpp"

namespace zelk::playback_queue {

// How the queue moves on from an entry of one kind.
struct AdvancePolicy {
  std::optional<std::uint64_t> dwell_ms;  // set: starting the entry arms the "dwell" timer
  std::uint64_t needs_more_threshold = 1;
  bool auto_advance = true;
  bool loop_on_repeat_one = true;
  bool advance_on_engine_end = true;
  bool movie_rule = false;
  bool operator==(const AdvancePolicy&) const = default;
};

[[nodiscard]] AdvancePolicy advance_policy(PlayableKind kind);

class QueueCore {
 public:
  QueueCore() = default;

  // The step's effects; never fails.
  std::vector<QueueEffect> reduce(QueueEvent event);
  // Replaces the whole state, revision included; emits nothing.
  void restore(QueueSnapshot snapshot);
  [[nodiscard]] QueueSnapshot snapshot() const;

  // The policy of the entry last made current by a jump or a restore.
  [[nodiscard]] const std::optional<AdvancePolicy>& policy() const { return policy_; }
  [[nodiscard]] bool needs_more_requested() const { return needs_more_requested_; }

 private:
  class Step;

  std::optional<std::uint64_t> cursor_;
  std::optional<AdvancePolicy> policy_;
  std::vector<QueueEntry> entries_;
  std::deque<std::string> user_queue_;
  Order order_;
  std::optional<QueueContext> context_;
  std::uint64_t revision_ = 0;
  bool needs_more_requested_ = false;
  Repeat repeat_ = Repeat::off;
};

inline std::vector<QueueEffect> queue_core_reduce(QueueCore& core, QueueEvent event) {
  return core.reduce(std::move(event));
}
inline void queue_restore_snapshot(QueueCore& core, QueueSnapshot snapshot) { core.restore(std::move(snapshot)); }
inline QueueSnapshot queue_build_snapshot(const QueueCore& core) { return core.snapshot(); }

// Positions 0..n-1 shuffled by the seeded generator every host shares;
// seeds 0 and 1 give the same order.
[[nodiscard]] std::vector<std::uint64_t> shuffled_permutation(std::uint64_t n, std::uint64_t seed);

}  // namespace zelk::playback_queue
