/*
 * Tests the engine event layer. EventSinkCell is a slot that accepts one non-empty sink callable
 * and silently drops emits until it is filled. The free emit_* writers each serialise one engine
 * event to JSON and send it through the sink that SinkRecorder records. Cases compare exact
 * payload text, so key order, omitted optional keys and null for a NaN rate are all part of the
 * expected output. The error report writer is checked to send two events in a set order, and
 * concurrent emitters are checked to lose none.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "sink_recorder.hpp"
#include "zelk/native_player_edge/engine_events.hpp"

namespace zelk::native_player_edge {
namespace {

using testing::SentEvent;
using testing::SinkRecorder;

// An emit before any install is dropped without failing. An empty EventSink is refused and leaves
// the cell unfilled. A later install returns false and leaves the first callable in place, so the
// second vector stays empty.
TEST(EventSinkCell, DropsUntilFilledAndKeepsTheFirstCallable) {
  EventSinkCell cell;
  std::vector<std::string> first, second;
  cell.emit("early", "{}");  // nothing to call: dropped, no failure
  EXPECT_FALSE(cell.installed());
  EXPECT_FALSE(cell.install(EventSink{}));  // an empty callable does not fill it
  ASSERT_TRUE(cell.install([&](std::string_view name, std::string_view payload) {
    first.push_back(std::string(name) + " " + std::string(payload));
  }));
  EXPECT_FALSE(cell.install([&](std::string_view name, std::string_view) { second.emplace_back(name); }));
  cell.emit("late", R"({"a":1})");
  EXPECT_EQ(first, std::vector<std::string>{R"(late {"a":1})"});
  EXPECT_TRUE(second.empty());
}

// Eight threads race to install, and exactly one install must report success. At least the
// winner's own emit, made after its install, must reach the callable.
TEST(EventSinkCell, ConcurrentInstallsFillItOnce) {
  EventSinkCell cell;
  std::atomic<int> wins{0}, calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (cell.install([&](std::string_view, std::string_view) { ++calls; })) ++wins;
      cell.emit("x", "{}");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_GE(calls.load(), 1);
}

// The sink is cleared before each case, and each writer must send exactly one event under the
// engine-event name. A NaN playbackRate is written as null, and 1.0 keeps its ".0". load_complete
// leaves out each nullopt field but keeps a zero, as in "firstFrameMs":0. The capabilities flag
// only switches preview between "none" and "iframe-concurrent"; the other caps stay fixed.
TEST(EngineEventWriters, PayloadsKeepTheirKeyOrderAndLeaveOutAbsentKeys) {
  SinkRecorder sink;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::function<void()> emit;
    const char* payload;
  };
  const Case cases[] = {
      {[] { emit_engine_ended(); }, R"({"type":"engineEnded"})"},
      {[] { emit_engine_tick(1234, {{0, 5000}, {8000, 9000}}, true, false, 4, true, 1.0); },
       R"({"type":"engineTick","snapshot":{"position":1234,"buffered":[[0,5000],[8000,9000]],"isPlaying":true,)"
       R"("isBuffering":false,"readyState":4,"isPresenting":true,"playbackRate":1.0}})"},
      {[nan] { emit_engine_tick(0, {}, false, true, 0, false, nan); },
       R"({"type":"engineTick","snapshot":{"position":0,"buffered":[],"isPlaying":false,"isBuffering":true,)"
       R"("readyState":0,"isPresenting":false,"playbackRate":null}})"},
      {[] { emit_engine_tick(1, {}, true, false, 3, true, 1.25); },
       R"({"type":"engineTick","snapshot":{"position":1,"buffered":[],"isPlaying":true,"isBuffering":false,)"
       R"("readyState":3,"isPresenting":true,"playbackRate":1.25}})"},
      {[] { emit_engine_error(false, "MF_MEDIA_ENGINE_ERR_ABORTED", "Media Foundation error X (hr=0x0)"); },
       R"({"type":"engineError","recoverable":false,"code":"MF_MEDIA_ENGINE_ERR_ABORTED",)"
       R"j("message":"Media Foundation error X (hr=0x0)"})j"},
      {[] { emit_seek_settled(7, 3, 60000, "main-exact", true); },
       R"({"type":"engineSeekSettled","seekId":7,"epoch":3,"landed":60000,"mode":"main-exact","success":true})"},
      {[] { emit_load_complete(true, 842, std::nullopt, std::nullopt); },
       R"({"type":"engineLoadComplete","success":true,"loadMs":842})"},
      {[] { emit_load_complete(true, std::nullopt, std::nullopt, std::nullopt); },
       R"({"type":"engineLoadComplete","success":true})"},
      {[] { emit_load_complete(false, std::nullopt, 5, 0); },
       R"({"type":"engineLoadComplete","success":false,"prepareMs":5,"firstFrameMs":0})"},
      {[] { emit_preview_settled(11, 30500, "timedOut"); },
       R"({"type":"enginePreviewSettled","previewId":11,"landed":30500,"outcome":"timedOut"})"},
      {[] { emit_capabilities_reported(false); },
       R"({"type":"engineCapabilitiesReported","caps":{"preview":"none","hlsCommitTolerance":"exact",)"
       R"("previewMinIntervalMs":150}})"},
      {[] { emit_capabilities_reported(true); },
       R"({"type":"engineCapabilitiesReported","caps":{"preview":"iframe-concurrent","hlsCommitTolerance":"exact",)"
       R"("previewMinIntervalMs":150}})"},
  };
  for (const auto& c : cases) {
    sink.clear();
    c.emit();
    EXPECT_EQ(sink.events(), (std::vector<SentEvent>{{"plugin:native-player:engine-event", c.payload}}));
  }
}

// The hr is written as "0x" plus eight zero-padded lowercase hex digits: 5 becomes "0x00000005"
// and 0 becomes "0x00000000". The engine event carries the hr, and it is sent first. The second
// event, on the error channel, has code, message and recoverable but no hr. The test itself passes
// recoverable as true only for 0x887A0005.
TEST(EngineEventWriters, AReportedErrorSendsTheEngineEventThenTheReportWithATenCharacterHr) {
  SinkRecorder sink;
  struct Case {
    std::uint32_t hr;
    const char* text;
  };
  for (const auto& [hr, text] : {Case{0x80004005u, "0x80004005"}, Case{5u, "0x00000005"}, Case{0u, "0x00000000"},
                                 Case{0x887A0005u, "0x887a0005"}}) {
    sink.clear();
    emit_engine_error_report(hr == 0x887A0005u, "GPU_DEVICE_LOST", "Media Foundation error \"d\"", hr);
    const std::string flag = hr == 0x887A0005u ? "true" : "false";
    EXPECT_EQ(sink.events(),
              (std::vector<SentEvent>{
                  {"plugin:native-player:engine-event",
                   R"({"type":"engineError","recoverable":)" + flag +
                       R"(,"code":"GPU_DEVICE_LOST","message":"Media Foundation error \"d\"","hr":")" + text + "\"}"},
                  {"plugin:native-player:error", R"({"code":"GPU_DEVICE_LOST","message":"Media Foundation error \"d\"",)"
                                                 R"("recoverable":)" + flag + "}"}}));
  }
}

// Four threads emitting 50 events each must leave exactly 200 payloads under the engine-event
// name.
TEST(EngineEventWriters, ThreadsEmitWithoutLosingEvents) {
  SinkRecorder sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) emit_engine_ended();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink.payloads(kEngineEventName).size(), 200u);
}

}  // namespace
}  // namespace zelk::native_player_edge
