/*
 * Exercises the fake engine's test hooks: scripted results, calls held until released,
 * notifications delivered in order on another thread, and silence after shutdown. It also checks
 * the language-tag mapping and the HResult text helpers.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "media_test_support.hpp"
#include "zelk/media/fake_media_engine.hpp"

namespace zelk::media::testing {
namespace {

using namespace std::chrono_literals;

// A result scripted without a count answers once, one with count 0 answers every time, and a
// scripted failure leaves state unchanged; calls() logs each call, queries included, with
// set_volume's argument.
TEST(FakeMediaEngine, ScriptedFailuresAnswerOnceOrAlwaysAndChangeNothing) {
  FakeMediaEngine fake({});
  fake.script_result("play", kFail);
  fake.script_result("set_volume", kAbort, 0);
  EXPECT_EQ(fake.play(), kFail);
  EXPECT_TRUE(fake.paused().value());
  EXPECT_EQ(fake.play(), kOk);
  EXPECT_FALSE(fake.paused().value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fake.set_volume(0.5), kAbort);
  EXPECT_DOUBLE_EQ(fake.volume().value(), 1.0);
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"play", "paused", "play", "paused", "set_volume(0.5)",
                                                    "set_volume(0.5)", "set_volume(0.5)", "volume"}));
}

// wait_blocked confirms the call is parked before the test checks that the future is not ready;
// release then lets it finish and apply 2.0.
TEST(FakeMediaEngine, ABlockedCallWaitsForItsRelease) {
  FakeMediaEngine fake({});
  fake.block("set_current_time");
  auto seek = std::async(std::launch::async, [&] { return fake.set_current_time(2.0, SeekMode::Exact); });
  ASSERT_TRUE(fake.wait_blocked("set_current_time", 5s));
  EXPECT_EQ(seek.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(fake.pause(), kOk);  // other calls go on meanwhile
  fake.release("set_current_time");
  EXPECT_EQ(seek.get(), kOk);
  EXPECT_DOUBLE_EQ(fake.current_time().value(), 2.0);
}

// fire queues an event and drain waits for delivery; the callback locks its own mutex because it
// runs on a thread other than the test's.
TEST(FakeMediaEngine, FiredNotificationsArriveInOrderOnTheirOwnThread) {
  std::mutex mutex;
  std::vector<MediaEngineEvent> seen;
  std::thread::id on;
  FakeMediaEngine fake([&](MediaEngineEvent e, std::uint64_t p1, std::uint32_t p2) {
    std::lock_guard lock(mutex);
    seen.push_back(e);
    on = std::this_thread::get_id();
    if (e == MediaEngineEvent::Error) {
      EXPECT_EQ(p1, 4u);
      EXPECT_EQ(p2, kUnsupportedByteStreamType.value);
    }
  });
  fake.fire(MediaEngineEvent::LoadedMetadata);
  fake.fire(MediaEngineEvent::CanPlay);
  fake.fire(MediaEngineEvent::Error, 4, kUnsupportedByteStreamType.value);
  ASSERT_TRUE(fake.drain(5s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector{MediaEngineEvent::LoadedMetadata, MediaEngineEvent::CanPlay, MediaEngineEvent::Error}));
  EXPECT_NE(on, std::this_thread::get_id());
}

TEST(FakeMediaEngine, NothingIsDeliveredAfterShutdown) {
  EventRecorder events;
  FakeMediaEngine fake(events.sink());
  ASSERT_EQ(fake.shutdown(), kOk);
  fake.fire(MediaEngineEvent::Ended);
  ASSERT_TRUE(fake.drain(5s));
  EXPECT_EQ(events.count(MediaEngineEvent::Ended), 0u);
}

// Three-letter codes map to two letters whatever their case and in both variants, two-letter codes
// pass through, and a code with no two-letter form is kept as given.
TEST(MediaLanguage, TwoLetterCodesWhereOneExists) {
  struct Case {
    const char* tag;
    std::optional<std::string> expected;
  };
  for (const auto& [tag, expected] : {Case{"eng", "en"}, Case{"FRA", "fr"}, Case{"fre", "fr"}, Case{"ger", "de"},
                                      Case{"deu", "de"}, Case{"de", "de"}, Case{"und", std::nullopt},
                                      Case{"", std::nullopt}, Case{"haw", "haw"}})
    EXPECT_EQ(two_letter_language(tag), expected) << tag;
}

// hresult_hex drops leading zeros, hresult_hex8 pads to eight digits, and to_string puts a known
// code's name before its hex but shows an unknown one as bare hex.
TEST(MediaHResult, TextForms) {
  EXPECT_EQ(hresult_hex(kFail), "0x80004005");
  EXPECT_EQ(hresult_hex(HResult{5}), "0x5");
  EXPECT_EQ(hresult_hex8(HResult{5}), "0x00000005");
  EXPECT_EQ(to_string(kShutdown), "MF_E_SHUTDOWN (0xc00d3e85)");
  EXPECT_EQ(to_string(HResult{0x80001234}), "0x80001234");
  EXPECT_TRUE(kFalse.ok());
  EXPECT_TRUE(kDeviceRemoved.failed());
}

}  // namespace
}  // namespace zelk::media::testing
