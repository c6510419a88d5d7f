// Seeded random snapshots and event streams through the reducer and the JSON
// forms. Every run is reproducible from its seed (printed on failure).

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelk/core/json/parser.hpp"
#include "zelk/core/json/writer.hpp"
#include "zelk/playback_queue/core.hpp"

namespace zelk::playback_queue {
namespace {

namespace json = core::json;

// Random source for the fuzz runs. Every value comes from rng_ in call order, so adding, removing
// or reordering a call changes every later draw and thus the stream behind each seed.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // n == 0 gives 0 rather than dividing by zero; e.g. below(n + 1) yields 0 to n.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  // True with roughly percent-in-100 odds; chance(0) is never true.
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }

  // Few ids and media ids, so repeats and misses both happen.
  std::string id() { return std::string(1, static_cast<char>('a' + below(8))); }

  QueueEntry entry() {
    QueueEntry e;
    e.id = id();
    e.item.kind = static_cast<PlayableKind>(below(5));
    e.item.media_id = "m" + std::to_string(below(8));
    if (chance(40)) e.item.source = chance(50) ? "s1" : "s2";
    if (chance(20)) e.item.playback_url = "http://127.0.0.1/" + e.id;
    e.card.title = "T" + e.id;
    // Any 16-bit year, including 0 and 65535.
    if (chance(10)) e.card.year = static_cast<std::uint16_t>(below(65536));
    // A nested JSON value whose keys are not in sorted order, so the extra field's round trip
    // carries more than a scalar.
    if (chance(10)) e.card.extra = extra_;
    e.origin = static_cast<EntryOrigin>(below(3));
    return e;
  }

  std::vector<QueueEntry> entries(std::uint64_t max) {
    // Between 0 and max entries, inclusive.
    std::vector<QueueEntry> out(below(max + 1));
    for (auto& e : out) e = entry();
    return out;
  }

  std::optional<QueueContext> context() {
    switch (below(4)) {
      case 0:
        return std::nullopt;
      case 1:
        return AlbumContext{"al"};
      case 2:
        return SeasonContext{"se", static_cast<std::uint32_t>(below(10))};
      default:
        return SingleContext{"m1"};
    }
  }

  // Consistent: the cursor inside the list or none, the order linear or a
  // permutation of the entries, user-queue ids that entries have.
  QueueSnapshot consistent_snapshot() {
    QueueSnapshot s;
    s.context = context();
    s.entries = entries(8);
    const auto n = s.entries.size();
    // The cursor is set seven times in ten when there are entries, always below n.
    if (n > 0 && chance(70)) s.cursor = below(n);
    if (n > 0) {
      // Zero to two user-queue ids, each copied from an entry, so repeats are possible.
      for (auto k = below(3); k > 0; --k) s.user_queue.push_back(s.entries[below(n)].id);
    }
    // A shuffled order whose perm is the shared permutation for n, so it names each index once.
    if (chance(50)) s.order = Order{true, below(1000), shuffled_permutation(n, below(1000))};
    s.repeat = static_cast<Repeat>(below(3));
    s.revision = below(1000);
    return s;
  }

  // Anything the reader lets through: cursors past the end (up to the top of
  // the range), permutations with repeats and holes, unknown user-queue ids.
  QueueSnapshot inconsistent_snapshot() {
    // Starts from a consistent snapshot and breaks one thing; with no entries the default branch
    // changes nothing, so some results stay consistent.
    QueueSnapshot s = consistent_snapshot();
    const auto n = s.entries.size();
    switch (below(4)) {
      case 0:
        // Either just past the end (n to n+3), or the top of the 64-bit range, or one below it.
        s.cursor = chance(50) ? n + below(4) : ~std::uint64_t{0} - below(2);
        break;
      case 1:
        s.order.shuffled = true;
        s.order.perm.clear();
        // Up to n+2 numbers, each below n+3, so repeats and gaps are likely.
        for (auto k = below(n + 3); k > 0; --k) s.order.perm.push_back(below(n + 3));
        break;
      case 2:
        s.user_queue = {"zz", id(), "yy"};
        break;
      default:
        if (n > 0) s.entries.push_back(s.entries.front());
        break;
    }
    return s;
  }

  QueueEvent event(bool allow_shuffle, std::uint64_t size) {
    // Nineteen choices, each a different event type; the default branch is dropForeignOrigin.
    switch (below(19)) {
      case 0:
        return StartFrom{context(), entries(6), chance(50) ? std::optional(id()) : std::nullopt};
      case 1:
        return ReplaceContext{context(), entries(6)};
      case 2:
        return AppendEntries{entries(3), static_cast<EntryOrigin>(below(3)), chance(50)};
      case 3:
        return WindowLoaded{below(100), entries(4)};
      case 4:
        return PlayNext{};
      case 5:
        return PlayPrevious{};
      case 6:
        return JumpTo{id()};
      case 7:
        return QueueNext{entry()};
      case 8:
        return Remove{id()};
      case 9:
        return Clear{};
      case 10:
        // Indexes run from 0 to size+1, so both size and size+1, past the end, occur.
        return Move{below(size + 2), below(size + 2)};
      case 11:
        return SetRepeat{static_cast<Repeat>(below(3))};
      case 12:
        // Shuffle is only switched on in runs that allow it; in other runs it is always off.
        return SetShuffle{allow_shuffle && chance(60)};
      case 13:
        return CurrentEnded{static_cast<CurrentEndReason>(below(4))};
      case 14:
        return CurrentApproachingEnd{};
      case 15:
        return PlaylistAdvanced{"m" + std::to_string(below(9))};
      case 16:
        return TimerFired{};
      case 17:
        return SnapshotRequested{};
      default:
        // Uses the same two sources entry() assigns, so some entries match.
        return DropForeignOrigin{chance(50) ? "s1" : "s2"};
    }
  }

 private:
  std::mt19937_64 rng_;
  const nlohmann::ordered_json extra_ = {{"z", 1}, {"a", {true, "x"}}};
};

template <class T, class Read>
void expect_round_trip(const T& value, Read read, const std::string& what) {
  // Writes the value, parses the text with core::json, reads it back with the given reader and
  // requires equality; a failed ASSERT here leaves only this helper, not its caller.
  const std::string text = json::write_compact(nlohmann::ordered_json(value));
  auto tree = json::parse(text);
  ASSERT_TRUE(tree) << what << ": " << tree.error();
  auto back = read(*tree);
  ASSERT_TRUE(back) << what << ": " << back.error() << "\n  " << text;
  EXPECT_TRUE(*back == value) << what << " changed on its way through JSON:\n  " << text;
}

std::optional<std::uint64_t> revision_of(const QueueEffect& effect) {
  // Only snapshot and delta effects carry a revision; every other effect yields none.
  if (const auto* s = std::get_if<EmitSnapshot>(&effect)) return s->snapshot.revision;
  if (const auto* d = std::get_if<EmitDelta>(&effect)) {
    // Every delta alternative has a revision member, which the generic lambda reads.
    return std::visit([](const auto& delta) { return delta.revision; }, d->delta);
  }
  return std::nullopt;
}

void run_stream(std::uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Gen gen(seed);
  QueueCore core;
  // 0 starts from an empty core, 1 from a consistent snapshot and 2 from an inconsistent one; only
  // 2 turns off the consistency checks below.
  const int start = static_cast<int>(gen.below(3));
  const bool consistent = start != 2;
  // Without shuffle and from a consistent start the cursor never leaves the list.
  const bool allow_shuffle = gen.chance(60);
  if (start == 1) core.restore(gen.consistent_snapshot());
  if (start == 2) core.restore(gen.inconsistent_snapshot());
  const Order initial = core.snapshot().order;
  bool ever_shuffled = initial.shuffled;
  // Every number any order has held during the run; a cursor past the entries must be one of
  // these.
  std::set<std::uint64_t> perm_numbers(initial.perm.begin(), initial.perm.end());

  for (int step = 0; step < 32; ++step) {
    const QueueSnapshot before = core.snapshot();
    QueueEvent event = gen.event(allow_shuffle, before.entries.size());
    // Events are round-tripped at steps 0, 8, 16 and 24, effects at 3, 11, 19 and 27, and
    // snapshots at 7, 15, 23 and 31.
    if (step % 8 == 0) {
      expect_round_trip(event, [](const json::Value& v) { return read_queue_event(v); }, "event");
    }
    // Read before reduce, since the event is moved into it.
    const bool shuffle_on = std::holds_alternative<SetShuffle>(event) && std::get<SetShuffle>(event).shuffled;

    const std::vector<QueueEffect> effects = core.reduce(std::move(event));
    const QueueSnapshot after = core.snapshot();

    // Revisions only grow, and the ones a step announces grow in its order.
    ASSERT_GE(after.revision, before.revision);
    // Starts at the old revision, so the first announced revision may equal it, while a delta must
    // exceed it.
    std::uint64_t last_revision = before.revision;
    int loads = 0;
    int ends = 0;
    for (const QueueEffect& effect : effects) {
      if (auto r = revision_of(effect)) {
        EXPECT_GE(*r, last_revision);
        EXPECT_LE(*r, after.revision);
        if (std::holds_alternative<EmitDelta>(effect)) {
          EXPECT_GT(*r, before.revision);
        }
        last_revision = *r;
      }
      if (const auto* load = std::get_if<LoadItem>(&effect)) {
        ++loads;
        // What is loaded is what the queue then calls current.
        ASSERT_TRUE(after.cursor && *after.cursor < after.entries.size());
        EXPECT_EQ(load->entry, after.entries[*after.cursor]);
      }
      if (std::holds_alternative<QueueEnded>(effect)) ++ends;
      if (step % 8 == 3) {
        expect_round_trip(effect, [](const json::Value& v) { return read_queue_effect(v); }, "effect");
      }
    }
    EXPECT_LE(loads, 1);
    // At most one load per step, and never a load together with a queue end.
    EXPECT_LE(loads + ends, 1) << "a step both loads and ends";

    // The order: its numbers never repeat; switched on, it is a permutation
    // of exactly the entries.
    if (after.order.shuffled) {
      ever_shuffled = true;
      perm_numbers.insert(after.order.perm.begin(), after.order.perm.end());
      std::vector<std::uint64_t> sorted = after.order.perm;
      std::sort(sorted.begin(), sorted.end());
      // Repeated numbers are only rejected when the start was consistent or shuffle was just
      // switched on, since an inconsistent restore may carry repeats.
      if (consistent || shuffle_on) {
        EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
      }
      if (shuffle_on) {
        // Switching shuffle on must give exactly 0 to n-1: e.g. with 3 entries, the sorted perm is
        // 0, 1, 2.
        ASSERT_EQ(sorted.size(), after.entries.size());
        for (std::uint64_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);
      }
    }

    // The cursor: none, inside the list, or a position the order named.
    if (consistent && after.cursor && *after.cursor >= after.entries.size()) {
      // A cursor past the list is only allowed once some order was shuffled and the cursor value
      // came from one of its perms.
      EXPECT_TRUE(ever_shuffled) << "cursor " << *after.cursor << " past " << after.entries.size()
                                 << " entries without a shuffle";
      EXPECT_TRUE(perm_numbers.count(*after.cursor)) << "cursor " << *after.cursor << " from nowhere";
    }

    if (step % 8 == 7) {
      expect_round_trip(after, [](const json::Value& v) { return read_queue_snapshot(v); }, "snapshot");
    }
    // Stops at the first failing step, so the output stays tied to one seed.
    if (::testing::Test::HasFailure()) return;
  }
}

// Four slices of 750 seeds each, so the runs spread over CTest's jobs.
class QueueFuzz : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(QueueFuzz, RandomSnapshotsAndStreamsKeepTheInvariants) {
  // Slice p covers seeds p*750+1 to p*750+750, e.g. 1 gives 751 to 1500; the four slices together
  // cover 1 to 3000.
  const std::uint64_t first = GetParam() * 750 + 1;
  for (std::uint64_t seed = first; seed < first + 750; ++seed) {
    run_stream(seed);
    // Stops this slice at the first failing seed.
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, QueueFuzz, ::testing::Values(0, 1, 2, 3));

}  // namespace
}  // namespace zelk::playback_queue
