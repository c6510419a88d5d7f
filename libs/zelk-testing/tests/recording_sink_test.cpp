/*
 * Tests RecordingEventSink, which stores named JSON events in arrival order. Events come in either
 * by calling the sink directly or through the function returned by callback. Tests read them back
 * with events and named, and block on wait_for and wait_for_count. Those waits return at once for
 * an event already recorded, succeed when one arrives from another thread, and give up after the
 * timeout.
 */
#include "zelk/testing/recording_sink.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

TEST(RecordingEventSink, KeepsOrderAndFiltersByName) {
  RecordingEventSink sink;
  auto emit = sink.callback();
  emit("a", {{"n", 1}});
  sink("b", Json::array({1, 2}));
  emit("a", {{"n", 2}});

  auto events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].name, "b");
  EXPECT_EQ(events[1].payload, Json::array({1, 2}));
  // named returns only the payloads of that name, in the order they arrived.
  EXPECT_EQ(sink.named("a"), (std::vector<Json>{{{"n", 1}}, {{"n", 2}}}));
  EXPECT_TRUE(sink.named("c").empty());

  sink.clear();
  EXPECT_TRUE(sink.events().empty());
}

TEST(RecordingEventSink, WaitsForEventsFromAnotherThread) {
  RecordingEventSink sink;
  std::thread emitter([&] {
    // The pause makes the waits below start before any event exists.
    std::this_thread::sleep_for(20ms);
    sink("other", nullptr);
    sink("ready", {{"ok", true}});
    sink("ready", {{"ok", false}});
  });
  // wait_for yields the first matching payload, not the latest.
  auto first = sink.wait_for("ready", 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Json({{"ok", true}}));
  EXPECT_TRUE(sink.wait_for_count("ready", 2, 5s));
  emitter.join();

  // An event already recorded is found at once.
  EXPECT_TRUE(sink.wait_for("other", 0ms));
}

TEST(RecordingEventSink, WaitGivesUpAfterTheTimeOut) {
  RecordingEventSink sink;
  sink("present", 1);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(sink.wait_for("absent", 80ms));
  EXPECT_FALSE(sink.wait_for_count("present", 2, 80ms));
  // The two waits run one after the other and each uses its full 80 ms, so together they take at
  // least 160 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 160ms);
}

}  // namespace
}  // namespace zelk::testing
