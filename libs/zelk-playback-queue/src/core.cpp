/*
 * Implements the queue reducer. Each `reduce` call builds a `Step` over the core, hands the event
 * to one `apply` overload and returns the effects that overload collected, in emission order. The
 * overloads edit the core's entries, user queue, cursor, order and revision, and report each
 * change as a delta or as a whole snapshot. Starting an entry runs `jump_to` (cursor, policy,
 * `CursorMoved`) and then `start_current` (timer cancel, load, dwell timer, preload, more-entries
 * check). `restore` and `snapshot` move the state in and out whole; `restore` also recomputes the
 * policy from the cursor.
 */
#include "zelk/playback_queue/core.hpp"

#include <algorithm>
#include <utility>

namespace zelk::playback_queue {

// Fields in member order: dwell, needs-more threshold, auto-advance, loop on repeat-one, advance
// on engine end, movie rule. Photo and any value outside the enumeration both reach the final
// return: a 5000 ms dwell timer and no advancing on the engine's end.
AdvancePolicy advance_policy(PlayableKind kind) {
  switch (kind) {
    case PlayableKind::track:
      return {std::nullopt, 3, true, true, true, false};
    case PlayableKind::episode:
      return {std::nullopt, 1, true, false, true, false};
    case PlayableKind::movie:
      return {std::nullopt, 1, false, false, true, true};
    case PlayableKind::video:
      return {std::nullopt, 1, true, true, true, false};
    case PlayableKind::photo:
      break;
  }
  return {5000, 1, true, true, false, false};
}

// Builds the identity order and then swaps from the top down, each time with a slot picked by a
// 64-bit linear congruential step. Worked example: n=2, seed 0 gives x=1, then an even x, so slot
// 0 swaps with slot 1, giving [1,0].
std::vector<std::uint64_t> shuffled_permutation(std::uint64_t n, std::uint64_t seed) {
  std::vector<std::uint64_t> perm(n);
  for (std::uint64_t i = 0; i < n; ++i) perm[i] = i;
  if (n < 2) return perm;
  // Setting the low bit is why seeds 0 and 1 give the same order.
  std::uint64_t x = seed | 1U;
  // Unsigned countdown: n is at least 2 here, and the loop stops after i=1 because i >= 1 is false
  // at 0.
  for (std::uint64_t i = n - 1; i >= 1; --i) {
    x = x * 6364136223846793005ULL + 1;
    std::swap(perm[i], perm[x % (i + 1)]);
  }
  return perm;
}

// One call of `reduce`: the core's state and the effects emitted so far.
class QueueCore::Step {
 public:
  explicit Step(QueueCore& core) : q_(core) {}

  std::vector<QueueEffect> take() { return std::move(out_); }

  void apply(StartFrom e) {
    replace_context(std::move(e.context), std::move(e.entries));
    std::uint64_t start = 0;
    // An unknown start id falls back to position 0.
    if (e.start_entry_id) start = find_entry(*e.start_entry_id).value_or(0);
    if (!q_.entries_.empty()) {
      jump_and_start(start);
    } else if (q_.context_) {
      out_.emplace_back(RequestWindow{*q_.context_, 0, 200});
    }
  }

  void apply(ReplaceContext e) {
    replace_context(std::move(e.context), std::move(e.entries));
    if (!q_.entries_.empty()) jump_and_start(0);
  }

  void apply(AppendEntries e) {
    for (QueueEntry& entry : e.entries) {
      // The event's origin overrides whatever origin each entry carried; each entry gets its own
      // revision and `EntryAdded`.
      entry.origin = e.origin;
      q_.entries_.push_back(entry);
      ++q_.revision_;
      delta(EntryAdded{q_.entries_.size() - 1, std::move(entry), q_.revision_});
    }
    // Clearing the flag lets the check below ask for more again now that entries arrived.
    q_.needs_more_requested_ = false;
    check_needs_more();
    // Autoplay only takes effect when nothing has been made current yet.
    if (e.autoplay && !q_.cursor_ && !q_.entries_.empty()) jump_and_start(0);
  }

  void apply(WindowLoaded e) {
    for (QueueEntry& entry : e.entries) {
      // An id already present, including one added earlier in this batch, is skipped. The window
      // reports through a single revision bump and a snapshot, and it starts nothing.
      if (!find_entry(entry.id)) q_.entries_.push_back(std::move(entry));
    }
    ++q_.revision_;
    emit_snapshot();
  }

  void apply(PlayNext) { advance(true); }

  void apply(PlayPrevious) {
    // A cursor of 0 returns here even when shuffled, before the permutation is consulted.
    if (!q_.cursor_ || *q_.cursor_ == 0) return;
    const std::uint64_t cursor = *q_.cursor_;
    std::uint64_t previous = cursor - 1;
    if (q_.order_.shuffled) {
      const auto& perm = q_.order_.perm;
      const auto it = std::find(perm.begin(), perm.end(), cursor);
      // A cursor missing from the permutation, or first in it, has no previous entry.
      if (it == perm.end() || it == perm.begin()) return;
      previous = *(it - 1);
    }
    jump_and_start(previous);
  }

  void apply(JumpTo e) {
    if (auto at = find_entry(e.entry_id)) jump_and_start(*at);
  }

  void apply(QueueNext e) {
    // The id joins the user queue even when it is already queued or already an entry. The entry
    // keeps its own origin.
    q_.user_queue_.push_back(e.entry.id);
    if (find_entry(e.entry.id)) return;
    q_.entries_.push_back(e.entry);
    ++q_.revision_;
    delta(EntryAdded{q_.entries_.size() - 1, std::move(e.entry), q_.revision_});
  }

  void apply(Remove e) {
    const auto found = find_entry(e.entry_id);
    if (!found) return;
    const std::uint64_t at = *found;
    // Copied before erasing, so the id and the `QueueEnded` payload outlive the erase.
    QueueEntry removed = q_.entries_[at];
    const bool was_current = q_.cursor_ == at;
    q_.entries_.erase(q_.entries_.begin() + static_cast<std::ptrdiff_t>(at));
    // Every user-queue occurrence of the id goes, although only the first matching entry is
    // erased.
    std::erase(q_.user_queue_, removed.id);
    const std::uint64_t size = q_.entries_.size();
    if (was_current) {
      // The cursor keeps its index, so the following entry slides under it. Example: with [a,b,c]
      // and the cursor on c, removing c moves the cursor to b, and b is started.
      if (at < size) {
        q_.cursor_ = at;
      } else if (size > 0) {
        q_.cursor_ = size - 1;
      } else {
        q_.cursor_.reset();
      }
      // The policy follows the new current entry here without a `CursorMoved` delta.
      if (q_.cursor_) q_.policy_ = advance_policy(q_.entries_[*q_.cursor_].item.kind);
    } else if (q_.cursor_ && *q_.cursor_ > at) {
      --*q_.cursor_;
    }
    ++q_.revision_;
    delta(EntryRemoved{removed.id, q_.revision_});
    if (!was_current) return;
    if (current()) {
      start_current();
    } else {
      out_.emplace_back(QueueEnded{std::move(removed), QueueEndReason::user_skip});
    }
  }

  void apply(Clear) {
    const QueueEntry* cur = current();
    if (cur == nullptr) return;
    QueueEntry kept = *cur;
    // Only the current entry survives, and it becomes a single-item context. Repeat is kept, but
    // the order returns to linear.
    q_.context_ = SingleContext{kept.item.media_id};
    q_.entries_.assign(1, std::move(kept));
    q_.user_queue_.clear();
    q_.cursor_ = 0;
    q_.order_ = Order{};
    q_.needs_more_requested_ = false;
    ++q_.revision_;
    emit_snapshot();
  }

  void apply(Move e) {
    const std::uint64_t size = q_.entries_.size();
    // Moves with either end out of range are ignored silently.
    if (e.from >= size || e.to >= size) return;
    QueueEntry moving = std::move(q_.entries_[e.from]);
    q_.entries_.erase(q_.entries_.begin() + static_cast<std::ptrdiff_t>(e.from));
    q_.entries_.insert(q_.entries_.begin() + static_cast<std::ptrdiff_t>(e.to), std::move(moving));
    if (q_.cursor_) {
      std::uint64_t& c = *q_.cursor_;
      if (c == e.from) {
        c = e.to;
      } else if (e.from < c && c <= e.to) {
        --c;
      } else if (e.to <= c && c < e.from) {
        ++c;
      }
    }
    ++q_.revision_;
    delta(EntryMoved{e.from, e.to, q_.revision_});
  }

  void apply(SetRepeat e) {
    q_.repeat_ = e.repeat;
    ++q_.revision_;
    delta(RepeatChanged{e.repeat, q_.revision_});
  }

  void apply(SetShuffle e) {
    if (e.shuffled) {
      // The seed equals the revision this step ends at. The permutation covers only the entries
      // present now.
      const std::uint64_t seed = q_.revision_ + 1;
      q_.order_ = Order{true, seed, shuffled_permutation(q_.entries_.size(), seed)};
    } else {
      q_.order_ = Order{};
    }
    ++q_.revision_;
    delta(OrderChanged{q_.order_, q_.revision_});
  }

  void apply(CurrentEnded e) {
    if (e.reason == CurrentEndReason::engine_ended) {
      const QueueEntry* cur = current();
      // Without a policy, only a current photo ignores the engine's end. Every other end reason
      // always advances.
      const bool ignored = q_.policy_ ? !q_.policy_->advance_on_engine_end
                                      : cur != nullptr && cur->item.kind == PlayableKind::photo;
      if (ignored) return;
    }
    advance(false);
  }

  void apply(CurrentApproachingEnd) {
    check_needs_more();
    preload_next();
  }

  void apply(PlaylistAdvanced e) {
    // The first entry with that media id is taken, whatever its entry id.
    const auto it = std::find_if(q_.entries_.begin(), q_.entries_.end(),
                                 [&](const QueueEntry& entry) { return entry.item.media_id == e.media_id; });
    if (it == q_.entries_.end()) return;
    const auto at = static_cast<std::uint64_t>(it - q_.entries_.begin());
    if (q_.cursor_ == at) return;
    // The player already plays it: no load, no timer.
    jump_to(at);
    preload_next();
    check_needs_more();
  }

  // Any timer id advances the queue as a natural end.
  void apply(TimerFired) { advance(false); }

  void apply(SnapshotRequested) { emit_snapshot(); }

  void apply(DropForeignOrigin e) {
    std::optional<QueueEntry> cur;
    if (const QueueEntry* c = current()) cur = *c;
    std::erase_if(q_.entries_, [&](const QueueEntry& entry) {
      // Entries with no source are kept.
      return entry.item.source && *entry.item.source != e.origin;
    });
    std::erase_if(q_.user_queue_, [&](const std::string& id) { return !find_entry(id); });
    // The cursor is found again by the kept entry's id (first match). If that entry was dropped,
    // the cursor becomes none and the queue ends after the snapshot.
    q_.cursor_ = cur ? find_entry(cur->id) : std::nullopt;
    ++q_.revision_;
    emit_snapshot();
    if (cur && !q_.cursor_) out_.emplace_back(QueueEnded{std::move(*cur), QueueEndReason::user_skip});
  }

 private:
  // A cursor past the end counts as no current entry.
  [[nodiscard]] const QueueEntry* current() const {
    if (!q_.cursor_ || *q_.cursor_ >= q_.entries_.size()) return nullptr;
    return &q_.entries_[*q_.cursor_];
  }

  [[nodiscard]] std::optional<std::uint64_t> find_entry(const std::string& id) const {
    for (std::uint64_t i = 0; i < q_.entries_.size(); ++i) {
      if (q_.entries_[i].id == id) return i;
    }
    return std::nullopt;
  }

  void delta(QueueDelta d) { out_.emplace_back(EmitDelta{std::move(d)}); }
  void emit_snapshot() { out_.emplace_back(EmitSnapshot{q_.snapshot()}); }

  void jump_to(std::uint64_t at) {
    q_.cursor_ = at;
    // An out-of-range position still becomes the cursor, but it gets no policy, no revision and no
    // delta.
    if (at >= q_.entries_.size()) return;
    q_.policy_ = advance_policy(q_.entries_[at].item.kind);
    ++q_.revision_;
    delta(CursorMoved{q_.entries_[at].id, at, q_.revision_});
  }

  void jump_and_start(std::uint64_t at) {
    jump_to(at);
    start_current();
  }

  void start_current() {
    // The cancel is emitted even when there is nothing to start, so a dwell timer from the
    // previous entry never outlives it.
    out_.emplace_back(CancelTimer{QueueTimerId::dwell});
    const QueueEntry* cur = current();
    if (cur == nullptr) return;
    out_.emplace_back(LoadItem{*cur, 0, true});
    // Only policies with a dwell (photos) arm the timer.
    if (q_.policy_ && q_.policy_->dwell_ms) out_.emplace_back(SetTimer{QueueTimerId::dwell, *q_.policy_->dwell_ms});
    preload_next();
    check_needs_more();
  }

  [[nodiscard]] std::optional<std::uint64_t> next_index() const {
    if (!q_.cursor_) return std::nullopt;
    const std::uint64_t c = *q_.cursor_;
    if (!q_.order_.shuffled) {
      // Compared without adding, so a cursor at the top of the range cannot wrap.
      if (c < q_.entries_.size() && q_.entries_.size() - c > 1) return c + 1;
      return std::nullopt;
    }
    const auto& perm = q_.order_.perm;
    const auto it = std::find(perm.begin(), perm.end(), c);
    // A shuffled cursor that is missing from the permutation, or last in it, has no next. The
    // value returned may lie past the end of the entries.
    if (it == perm.end() || it + 1 == perm.end()) return std::nullopt;
    return *(it + 1);
  }

  [[nodiscard]] const QueueEntry* peek_next() const {
    // With repeat-one there is nothing to preload.
    if (q_.repeat_ == Repeat::one) return nullptr;
    if (!q_.user_queue_.empty()) {
      const auto at = find_entry(q_.user_queue_.front());
      // A front id that is no longer an entry gives no preload, although `advance` would pop it
      // and go on.
      return at ? &q_.entries_[*at] : nullptr;
    }
    const auto next = next_index();
    if (!next || *next >= q_.entries_.size()) return nullptr;
    return &q_.entries_[*next];
  }

  void preload_next() {
    if (const QueueEntry* next = peek_next()) out_.emplace_back(PreloadNext{*next, 8000});
  }

  void check_needs_more() {
    if (!q_.policy_) return;
    const std::uint64_t size = q_.entries_.size();
    std::uint64_t remaining = size;
    // With no cursor, every entry counts as remaining. Example: with the track threshold of 3, 10
    // entries, the cursor at 7 and an empty user queue, 2 remain, so one request is sent and the
    // flag blocks repeats.
    if (q_.cursor_) remaining = *q_.cursor_ < size ? size - *q_.cursor_ - 1 : 0;
    remaining += q_.user_queue_.size();
    // The flag is cleared by appending entries, by replacing or clearing the context, and by
    // restore.
    if (remaining <= q_.policy_->needs_more_threshold && !q_.needs_more_requested_ && q_.context_) {
      q_.needs_more_requested_ = true;
      out_.emplace_back(QueueNeedsMore{*q_.context_, remaining});
    }
  }

  void advance(bool user_skip) {
    bool auto_advance = true;
    bool loop_on_repeat_one = true;
    bool movie_rule = false;
    std::optional<AdvancePolicy> policy = q_.policy_;
    // After a restore past the end, or with no jump yet, the policy is taken from the current
    // entry if there is one.
    if (!policy) {
      if (const QueueEntry* cur = current()) policy = advance_policy(cur->item.kind);
    }
    if (policy) {
      auto_advance = policy->auto_advance;
      loop_on_repeat_one = policy->loop_on_repeat_one;
      movie_rule = policy->movie_rule;
    }

    // Repeat-one replays only natural ends, and only for kinds that loop; episodes and movies move
    // on.
    if (!user_skip && q_.repeat_ == Repeat::one && loop_on_repeat_one) {
      start_current();
      return;
    }
    if (!q_.user_queue_.empty()) {
      const std::string id = std::move(q_.user_queue_.front());
      q_.user_queue_.pop_front();
      // A queued id that is no longer an entry is dropped, and the step falls through to normal
      // order; only one id is popped.
      if (auto at = find_entry(id)) {
        jump_and_start(*at);
        return;
      }
    }
    bool move_on = user_skip;
    if (auto_advance) {
      move_on = true;
    } else if (movie_rule) {
      // The movie rule moves on only for a user skip or for a user queue still non-empty after the
      // pop.
      move_on = user_skip || !q_.user_queue_.empty();
    }
    const QueueEntry* cur = current();
    if (!move_on) {
      if (cur != nullptr) out_.emplace_back(QueueEnded{*cur, QueueEndReason::natural});
      return;
    }
    if (auto next = next_index()) {
      jump_and_start(*next);
    } else if (q_.repeat_ == Repeat::all && !q_.entries_.empty()) {
      const auto& perm = q_.order_.perm;
      jump_and_start(q_.order_.shuffled && !perm.empty() ? perm.front() : 0);
    } else if (cur != nullptr) {
      out_.emplace_back(QueueEnded{*cur, user_skip ? QueueEndReason::user_skip : QueueEndReason::natural});
    }
  }

  void replace_context(std::optional<QueueContext> context, std::vector<QueueEntry> entries) {
    q_.context_ = std::move(context);
    q_.entries_ = std::move(entries);
    q_.user_queue_.clear();
    q_.cursor_.reset();
    q_.order_ = Order{};
    q_.needs_more_requested_ = false;
    // Repeat is reset along with the rest; the policy is left as it was until the next jump.
    q_.repeat_ = Repeat::off;
    ++q_.revision_;
    emit_snapshot();
  }

  QueueCore& q_;
  std::vector<QueueEffect> out_;
};

std::vector<QueueEffect> QueueCore::reduce(QueueEvent event) {
  Step step(*this);
  // The event is moved into the chosen overload; effects accumulate in the step and are moved out
  // by `take`.
  std::visit([&step](auto&& e) { step.apply(std::move(e)); }, std::move(event));
  return step.take();
}

void QueueCore::restore(QueueSnapshot snapshot) {
  context_ = std::move(snapshot.context);
  entries_ = std::move(snapshot.entries);
  user_queue_.assign(std::make_move_iterator(snapshot.user_queue.begin()),
                     std::make_move_iterator(snapshot.user_queue.end()));
  cursor_ = snapshot.cursor;
  order_ = std::move(snapshot.order);
  repeat_ = snapshot.repeat;
  revision_ = snapshot.revision;
  policy_.reset();
  // A cursor past the end leaves the policy unset, so `advance` and `check_needs_more` treat the
  // queue as having no policy.
  if (cursor_ && *cursor_ < entries_.size()) policy_ = advance_policy(entries_[*cursor_].item.kind);
  needs_more_requested_ = false;
}

QueueSnapshot QueueCore::snapshot() const {
  QueueSnapshot s;
  s.context = context_;
  s.entries = entries_;
  // The deque is copied front first, the order `restore` reads back.
  s.user_queue.assign(user_queue_.begin(), user_queue_.end());
  s.cursor = cursor_;
  s.order = order_;
  s.repeat = repeat_;
  s.revision = revision_;
  return s;
}

}  // namespace zelk::playback_queue
