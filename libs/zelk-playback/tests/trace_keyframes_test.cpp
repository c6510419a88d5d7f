/*
 * Tests the keyframe index helpers directly, and through PlaybackCore, which snaps a fast-mode
 * commit to the keyframe at or before the target. The target of a commit for 5500 therefore shows
 * which index the core currently holds. The trace tests feed events at rising times and read the
 * ring back through trace() and trace_json().
 */
#include <gtest/gtest.h>

#include "zelk/playback/core.hpp"
#include "zelk/playback/keyframes.hpp"

namespace zelk::playback {
namespace {

std::vector<SourceMs> ms(std::initializer_list<std::uint64_t> v) {
  std::vector<SourceMs> out;
  for (auto x : v) out.push_back(SourceMs{x});
  return out;
}

TEST(PlaybackKeyframes, IndexIsSortedAndLookedUpAtOrBefore) {
  // Building the index sorts the times and keeps one copy of the duplicate 4000.
  const KeyframeIndex k = keyframe_index_new(ms({8000, 0, 4000, 4000}), true, 1);
  EXPECT_EQ(k.times, ms({0, 4000, 8000}));
  struct Case {
    std::uint64_t t;
    std::optional<std::uint64_t> at_or_before;
    std::optional<std::uint64_t> gap;
  };
  // gap is the distance from the keyframe at or before t to the next one: for 3999, keyframe 0 to
  // 4000 gives 4000. At or past the last keyframe 8000 there is no next one, so there is no gap.
  const Case cases[] = {
      {4000, 4000, 4000}, {3999, 0, 4000}, {5000, 4000, 4000}, {9000, 8000, std::nullopt}, {8000, 8000, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto f = keyframe_at_or_before(k, SourceMs{c.t});
    EXPECT_EQ(f ? std::optional(f->ms) : std::nullopt, c.at_or_before) << c.t;
    EXPECT_EQ(keyframe_gap(k, SourceMs{c.t}), c.gap) << c.t;
  }
  // The first time here is 1000, so 999 has no keyframe at or before it, which leaves both lookups
  // empty, as with a default index. keyframe_after is strictly later, giving 2000 for 1000.
  const KeyframeIndex late = keyframe_index_new(ms({1000, 2000}), false, 1);
  EXPECT_FALSE(keyframe_at_or_before(late, SourceMs{999}));
  EXPECT_FALSE(keyframe_gap(late, SourceMs{999}));
  EXPECT_FALSE(keyframe_at_or_before(KeyframeIndex{}, SourceMs{5}));
  EXPECT_EQ(keyframe_after(late, SourceMs{1000}), SourceMs{2000});
}

// Epoch seed 1 is what makes the later ServerError{0} stale.
events::Load fast_load() {
  events::Load l;
  l.timeline.duration_ms = UiMs{60000};
  l.mode = SeekingMode::fast;
  l.delivery = DeliveryKind::direct;
  l.epoch_seed = 1;
  return l;
}

events::KeyframeMapUpdated map(std::initializer_list<std::uint64_t> times, std::uint64_t generation) {
  return {keyframe_index_new(ms(times), true, generation)};
}

// Where a fast-mode seek to 5500 is committed shows which index the core holds.
std::uint64_t committed_target(PlaybackCore& core, std::uint64_t now) {
  for (const Effect& e : core.handle(events::SeekTo{UiMs{5500}}, now)) {
    if (auto* c = std::get_if<effects::EngineCommitSeek>(&e)) return c->target.ms;
  }
  // UINT64_MAX marks a seek that produced no commit, and no expectation matches it.
  return UINT64_MAX;
}

// A held index that has times ignores a lower generation and is replaced by an equal or higher
// one. Here gen 3 is dropped under gen 5, while gen 5 replaces gen 5. An empty index (gen 6) is
// then replaced even by gen 1, and a load clears the index, so the commit target goes back to
// 5500.
TEST(PlaybackKeyframes, OlderGenerationIsIgnoredOnlyWhileTheHeldIndexHasTimes) {
  PlaybackCore core(PlaybackTuning{});
  (void)core.handle(fast_load(), 0);
  EXPECT_EQ(committed_target(core, 1), 5500u);  // empty index: the target itself
  (void)core.handle(map({0, 3000}, 5), 2);
  EXPECT_EQ(committed_target(core, 3), 3000u);
  (void)core.handle(map({0, 2000}, 3), 4);
  EXPECT_EQ(committed_target(core, 5), 3000u);  // older generation ignored
  (void)core.handle(map({0, 5000}, 5), 6);
  EXPECT_EQ(committed_target(core, 7), 5000u);  // same generation replaces
  (void)core.handle(map({}, 6), 8);
  (void)core.handle(map({0, 1000}, 1), 9);
  EXPECT_EQ(committed_target(core, 10), 1000u);  // any generation replaces an empty index
  (void)core.handle(fast_load(), 11);
  EXPECT_EQ(committed_target(core, 12), 5500u);  // a load empties it
}

// One playIntent, one load and 511 rate intents make 513 events against room for 512. The oldest
// event, at 1200, is dropped and counted, the load at 1300 becomes the front, and the last event
// is at 2000+510=2510.
TEST(PlaybackTrace, RingKeepsTheLast512AndCountsTheRest) {
  PlaybackCore core(PlaybackTuning{});
  EXPECT_EQ(core.trace_json(), R"({"dropped":0,"events":[]})");
  (void)core.handle(events::PlayIntent{}, 1200);
  EXPECT_EQ(core.trace_json(), R"({"dropped":0,"events":[{"at":1200,"event":{"type":"playIntent"}}]})");
  (void)core.handle(fast_load(), 1300);  // a load keeps the trace
  for (std::uint64_t i = 0; i < 511; ++i) (void)core.handle(events::SetRateIntent{0.1F}, 2000 + i);
  EXPECT_EQ(core.trace().events().size(), 512u);
  EXPECT_EQ(core.trace().dropped(), 1u);
  EXPECT_EQ(core.trace().events().front().at, 1300u);  // the first recorded event is gone
  const std::string dump = core.trace_json();
  EXPECT_TRUE(dump.starts_with(R"({"dropped":1,"events":[{"at":1300,"event":{"type":"load",)")) << dump.substr(0, 80);
  EXPECT_TRUE(dump.ends_with(R"({"at":2510,"event":{"type":"setRateIntent","rate":0.1}}]})")) << dump.substr(dump.size() - 80);
}

// All three handled events are recorded, including the stale server error. The release is written
// without its two absent optionals.
TEST(PlaybackTrace, StaleAndIgnoredEventsAreRecordedToo) {
  PlaybackCore core(PlaybackTuning{});
  (void)core.handle(fast_load(), 0);
  (void)core.handle(events::ServerError{0}, 10);  // stale: epoch 0 < 1
  (void)core.handle(events::SeekInput{1, SeekInputSource::key, SeekGesture::release, std::nullopt, std::nullopt}, 20);
  // Three entries: the load, the server error and the seekInput.
  EXPECT_EQ(core.trace().events().size(), 3u);
  EXPECT_TRUE(core.trace_json().ends_with(
      R"({"at":10,"event":{"type":"serverError","epoch":0}},{"at":20,"event":{"type":"seekInput","seq":1,"source":"key","kind":"release"}}]})"));
}

}  // namespace
}  // namespace zelk::playback
