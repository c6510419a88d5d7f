/*
 * Checks SpectrumStore from one thread and from several: it reads zeros until the first publish
 * and then the latest record, and two readers racing one producer never see a mixed record or a
 * sequence number that goes backward.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zelk/render_engine/audio_analysis.hpp"

namespace zelk::render_engine {
namespace {

// Every field carries the same number, so a torn copy shows as a mismatch.
SpectrumSnapshot uniform(std::uint64_t n) {
  SpectrumSnapshot s;
  const auto v = static_cast<float>(n);
  s.bins.fill(v);
  // A field missing from this list stays 0 in every record and so could not reveal a torn copy.
  for (float* f : {&s.rms, &s.bass, &s.mid, &s.high, &s.bass_level, &s.mid_level, &s.mid_high_level, &s.high_level,
                   &s.bass_hits, &s.mid_hits, &s.mid_high_hits, &s.high_hits, &s.bass_presence, &s.mid_presence,
                   &s.mid_high_presence, &s.high_presence, &s.bass_time, &s.mid_time, &s.mid_high_time, &s.high_time,
                   &s.presence, &s.time, &s.curved_time, &s.fade_in_out, &s.level, &s.on_beat, &s.beat_time})
    *f = v;
  s.seq = n;
  return s;
}

TEST(SpectrumStore, ReadsZerosUntilSomethingPublishesThenTheLatestRecord) {
  SpectrumStore store;
  EXPECT_EQ(store.read(), SpectrumSnapshot{});
  store.publish(uniform(7));
  store.publish(uniform(8));
  EXPECT_EQ(store.read(), uniform(8));
}

TEST(SpectrumStore, ReadersNeverSeeHalfARecordWhileAProducerPublishes) {
  SpectrumStore store;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (std::uint64_t n = 1; n <= 20000; ++n) store.publish(uniform(n));
    done = true;
  });
  auto reader = [&] {
    std::uint64_t last = 0, torn = 0;
    while (!done) {
      const auto s = store.read();
      // Before the first publish the record is all zeros, which equals uniform(0), so it is not
      // counted as torn.
      if (s != uniform(s.seq)) ++torn;
      // Holds only because read() rechecks the selector, so a reader never sees a newer record
      // followed by an older one.
      EXPECT_GE(s.seq, last);
      last = s.seq;
    }
    return torn;
  };
  std::uint64_t torn_a = 0, torn_b = 0;
  std::thread a([&] { torn_a = reader(); });
  std::thread b([&] { torn_b = reader(); });
  producer.join();
  a.join();
  b.join();
  EXPECT_EQ(torn_a + torn_b, 0u);
  // All threads are joined, so the last publish (20000) is current.
  EXPECT_EQ(store.read(), uniform(20000));
}

}  // namespace
}  // namespace zelk::render_engine
