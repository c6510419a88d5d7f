/*
 * Tests three runtime helpers: the display text of each error kind, the lock helper that takes a
 * poisoned mutex anyway, and the spectrum snapshot copy. Captured attaches a log sink for as long
 * as it lives, so a test sees only what was logged inside that span.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "zelk/core/json/writer.hpp"
#include "zelk/native_player_edge/error.hpp"
#include "zelk/native_player_edge/runtime.hpp"
#include "zelk/native_player_edge/sync_util.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::native_player_edge {
namespace {

// Records what the engine side logs while it lives.
class Captured {
 public:
  Captured() { core::add_sink(sink_, core::SinkFormat::Own); }
  ~Captured() { core::remove_sink(sink_); }
  std::vector<core::CapturedRecord> records() {
    // Flushing first lets records still queued in the logger reach the sink before they are read.
    core::flush_logs();
    return sink_->records();
  }

 private:
  std::shared_ptr<core::CaptureSink> sink_ = std::make_shared<core::CaptureSink>();
};

TEST(NativePlayerError, DisplayTexts) {
  struct Case {
    NativePlayerError error;
    const char* shown;
  };
  // An engine error with an empty message still keeps the prefix, ending in ": ". A shell error
  // gets no prefix at all.
  for (const auto& [error, shown] :
       {Case{NativePlayerError::engine("audio track index out of range: -1"),
             "linux native player: audio track index out of range: -1"},
        Case{NativePlayerError::engine(""), "linux native player: "},
        Case{NativePlayerError::host("engine not attached"), "playback host: engine not attached"},
        Case{NativePlayerError::shell("state not managed"), "state not managed"},
        Case{NativePlayerError::unavailable(), "native player is not available on this platform"}})
    EXPECT_EQ(error.display(), shown);
}

TEST(LockRecover, APoisonedMutexIsLockedAnywayWithItsLineEachTime) {
  core::PoisonableMutex<int> mutex(1);
  // The guard is still alive when the exception leaves the block. That poisons the mutex while
  // keeping the write of 2.
  EXPECT_THROW(
      {
        auto guard = lock_recover(mutex);
        *guard = 2;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  ASSERT_TRUE(mutex.is_poisoned());
  // The sink is attached only after the poisoning, so the only lines counted are those from the
  // recovering locks below.
  Captured logs;
  for (int i = 0; i < 2; ++i) {
    auto guard = lock_recover(mutex);
    // The first pass reads 2. The second reads 3, because the first pass added 1 before its guard
    // was released.
    EXPECT_EQ(*guard, 2 + i);  // the value as the failed holder left it
    *guard += 1;
  }
  std::size_t lines = 0;
  for (const auto& line : logs.records())
    if (line.message.find("[native-player] linux mutex poisoned — recovering inner value") == 0) {
      ++lines;
      EXPECT_EQ(line.level, spdlog::level::err);
    }
  EXPECT_EQ(lines, 2u);
  EXPECT_TRUE(mutex.is_poisoned());  // unlocking keeps the mark
}

TEST(LockRecover, AHealthyMutexLogsNothing) {
  core::PoisonableMutex<int> mutex(5);
  Captured logs;
  EXPECT_EQ(*lock_recover(mutex), 5);
  EXPECT_TRUE(logs.records().empty());
}

TEST(CloneSpectrumSnapshot, ZeroBinsStaySixtyFourAndEveryFieldIsCopied) {
  render_engine::SpectrumStore store;
  // A fresh store reads as an all-zero snapshot, whose JSON form has 29 top-level keys.
  const auto zero = to_json(clone_spectrum_snapshot(store.read()));
  ASSERT_EQ(zero["bins"].size(), 64u);
  for (const auto& b : zero["bins"]) EXPECT_EQ(b, 0);
  EXPECT_EQ(zero.size(), 29u);

  render_engine::SpectrumSnapshot s;
  // Each bin holds i/10, so the last bin, index 63, holds 6.3.
  for (std::size_t i = 0; i < s.bins.size(); ++i) s.bins[i] = static_cast<float>(i) / 10.0f;
  s.bass_level = 0.25f;
  s.beat_time = 12.5f;
  s.seq = 99;
  const auto result = clone_spectrum_snapshot(s);
  ASSERT_EQ(result.bins.size(), 64u);
  EXPECT_FLOAT_EQ(result.bins[63], 6.3f);
  const auto text = core::json::write_compact(to_json(result));
  // The first 25 characters are the opening brace and the bins key, followed by the first four
  // bins.
  EXPECT_EQ(text.substr(0, 25), R"({"bins":[0.0,0.1,0.2,0.3,)");
  // Fields left unset are written as 0.0. The key order is checked as well.
  EXPECT_NE(text.find(R"("high":0.0,"bassLevel":0.25,"midLevel":0.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("onBeat":0.0,"beatTime":12.5,"seq":99})"), std::string::npos) << text;
}

}  // namespace
}  // namespace zelk::native_player_edge
