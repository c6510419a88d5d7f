/*
 * Tests how native-player events are decoded from JSON and how engine events are forwarded to the
 * host and to the interface. `decode_event` takes either raw text or an already parsed
 * `ordered_json`, and `written` turns either result into one comparable string, so a single table
 * can check that both entry points accept and reject the same inputs with the same messages.
 * Limits that only text can show (repeated keys, trailing characters) and the nesting depth are
 * checked separately. `event_from_native` maps a native event name plus payload to an optional
 * core event. The `Forwarding` fixture records, for each event the host receiver sees, how many
 * events the interface sink already held, which exposes the order in which `emit_engine_event`
 * delivers to each side.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "zelk/core/json/writer.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/native_player/events.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/recording_interface_sink.hpp"
#include "zelk/testing/log_capture.hpp"

namespace zelk::native_player {
namespace {

using nlohmann::ordered_json;
using playback::Event;
namespace ev = playback::events;

// The decoded event written back, or "error: <message>".
std::string written(const core::expected<Event, std::string>& e) {
  // A decoded event is re-encoded through `to_json` and the compact writer, so each expected
  // string fixes both which fields survive decoding and the order the writer puts them in,
  // whatever order the input used.
  return e ? core::json::write_compact(playback::to_json(*e)) : "error: " + e.error();
}

// `depth` nested arrays under a member the decoder skips.
std::string nested(int depth) {
  // For example nested(2) gives {"type":"playIntent","x":[[]]}; the arrays sit under a member the
  // decoder ignores, so only the depth limit can make the input fail.
  return R"({"type":"playIntent","x":)" + std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']') + "}";
}

// The unknown-variant message is compared as an exact string, so the tags here must keep the
// decoder's order and spelling, backticks included.
constexpr const char* all_tags =
    "`load`, `engineLoadComplete`, `modeChanged`, `playIntent`, `pauseIntent`, `setRateIntent`, "
    "`setAudioTrackIntent`, `seekInput`, `seekTo`, `timerFired`, `engineTick`, `engineSeekSettled`, "
    "`enginePlayheadFrozen`, `engineStalled`, `engineEnded`, `adoptEngineClock`, `engineError`, "
    "`engineCapabilitiesReported`, `enginePreviewSettled`, `previewPathDegraded`, `serverSeekAcked`, "
    "`serverError`, `keyframeMapUpdated`";

// Runs every case through both decode paths and expects the identical output or error from each.
TEST(EventDecoding, BothEntryPointsDecodeByTheSameRules) {
  struct Case {
    const char* in;
    std::string out;  // the event written back, or "error: ..."
  };
  // The success cases show that unknown members are dropped, the array form assigns fields by
  // position (["seekTo",5] sets target 5), a null position leaves its field out, a one-key object
  // such as {"main-exact":null} reads as that variant, and keyframe times keep their order and
  // duplicates.
  const Case cases[] = {
      {R"({"success":true,"type":"engineLoadComplete"})", R"({"type":"engineLoadComplete","success":true})"},
      {R"({"type":"engineEnded","extra":1})", R"({"type":"engineEnded"})"},
      {R"({"type":"playIntent","seq":"anything"})", R"({"type":"playIntent"})"},
      {R"(["seekTo",5])", R"({"type":"seekTo","target":5})"},
      {R"(["engineLoadComplete",false,null,3])", R"({"type":"engineLoadComplete","success":false,"prepareMs":3})"},
      {R"({"type":"engineError","recoverable":true,"code":"X","message":"m","hr":"0x80004005"})",
       R"({"type":"engineError","recoverable":true})"},
      {R"({"type":"timerFired","id":"confirmLadder","at":5})", R"({"type":"timerFired","id":"confirmLadder"})"},
      {R"({"type":"engineTick","snapshot":{"position":1,"buffered":[],"isPlaying":true,"isBuffering":false,"readyState":4,"isPresenting":true,"playbackRate":1.0}})",
       R"({"type":"engineTick","snapshot":{"position":1,"buffered":[],"isPlaying":true,"isBuffering":false,"isPresenting":true,"readyState":4,"playbackRate":1.0}})"},
      {R"({"type":"keyframeMapUpdated","index":{"times":[3000,1000,1000],"complete":true,"generation":1}})",
       R"({"type":"keyframeMapUpdated","index":{"times":[3000,1000,1000],"complete":true,"generation":1}})"},
      {R"({"type":"engineSeekSettled","seekId":1,"epoch":2,"landed":3,"mode":{"main-exact":null},"success":true})",
       R"({"type":"engineSeekSettled","seekId":1,"epoch":2,"landed":3,"mode":"main-exact","success":true})"},
      // shapes and tags
      {R"("playIntent")", "error: invalid type: string \"playIntent\", expected internally tagged enum Event"},
      {"5", "error: invalid type: integer `5`, expected internally tagged enum Event"},
      {"null", "error: invalid type: unit value, expected internally tagged enum Event"},
      {"{}", "error: missing field `type`"},
      {"[]", "error: missing field `type`"},
      {R"({"type":"warp"})", std::string("error: unknown variant `warp`, expected one of ") + all_tags},
      {R"({"type":"EngineEnded"})", std::string("error: unknown variant `EngineEnded`, expected one of ") + all_tags},
      {R"({"type":3})", "error: invalid type: integer `3`, expected variant identifier"},
      {R"(["seekTo"])", "error: invalid length 0, expected struct variant Event::SeekTo with 1 element"},
      {R"(["engineSeekSettled",1,2])",
       "error: invalid length 2, expected struct variant Event::EngineSeekSettled with 5 elements"},
      // bodies
      {R"({"type":"engineTick","snapshot":{"position":1,"buffered":[],"isPlaying":true,"isBuffering":false,"readyState":7,"isPresenting":true,"playbackRate":1.0}})",
       "error: readyState out of range: 7"},
      {R"({"type":"engineTick","snapshot":{"position":1,"buffered":[],"isPlaying":true,"isBuffering":false,"playbackRate":null}})",
       "error: invalid type: unit value, expected f32"},
      {R"({"type":"load","timeline":[0,0,0],"delivery":"direct","mode":"fast","autoplay":true,"start":0,"epochSeed":1,"slowSource":true})",
       "error: missing field `epoch_seed`"},
      {R"({"type":"load","timeline":[0,0],"delivery":"direct"})",
       "error: invalid length 2, expected struct Timeline with 3 elements"},
      {R"({"type":"modeChanged","mode":"Fast"})",
       "error: unknown variant `Fast`, expected one of `fast`, `hybrid`, `accurate`"},
      {R"({"type":"setAudioTrackIntent","index":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"type":"setAudioTrackIntent","index":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"setAudioTrackIntent","index":1.5})", "error: invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"seekInput","seq":1,"source":"key","kind":"step","deltaMs":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"seekInput","seq":1,"source":"mouse","kind":"step"})",
       "error: unknown variant `mouse`, expected one of `pointer`, `wheel`, `key`, `dpad`, `remote`, `programmatic`"},
      {R"({"type":"timerFired","id":"Progress"})",
       "error: unknown variant `Progress`, expected one of `scrubPreviewFlush`, `scrubServerNotify`, "
       "`confirmLadder`, `scrubIdleTimeout`, `stepSettle`, `progress`, `previewSettleDeadline`, `resumeFallback`"},
      {R"({"type":"engineCapabilitiesReported","caps":{"preview":"none","hlsCommitTolerance":"exact","x":0}})",
       "error: unknown field `x`, expected one of `preview`, `hlsCommitTolerance`, `previewMinIntervalMs`, "
       "`reprimeMs`, `reloadMs`, `failMs`, `stepSettleMs`"},
      {R"({"type":"previewPathDegraded","epoch":1,"reason":"r","fallback":"main-only"})",
       "error: unknown variant `main-only`, expected one of `iframe`, `main-tolerant`, `main-exact`, `none`"},
      {R"({"type":"enginePreviewSettled","previewId":1,"landed":2})", "error: missing field `outcome`"},
  };
  // The streamed tag ("text" or "value") shows which of the two entry points broke a case.
  for (const Case& c : cases) {
    EXPECT_EQ(written(decode_event(std::string_view(c.in))), c.out) << "text: " << c.in;
    EXPECT_EQ(written(decode_event(ordered_json::parse(c.in))), c.out) << "value: " << c.in;
  }
}

// Checks the rules that apply only to raw text, and checks that the nesting limit holds for both
// entry points.
TEST(EventDecoding, TextLimitsHold) {
  // Repeats survive only in text; the value form has already collapsed them.
  EXPECT_EQ(written(decode_event(std::string_view(R"({"type":"seekTo","target":1,"target":1})"))),
            "error: duplicate field `target`");
  EXPECT_EQ(written(decode_event(std::string_view(R"({"type":"seekTo","type":"seekTo","target":1})"))),
            "error: duplicate field `type`");
  // The text decoder counts `delta_ms` as a second spelling of `deltaMs`, so supplying both is
  // reported as a duplicate of `deltaMs`.
  EXPECT_EQ(written(decode_event(std::string_view(
                R"({"type":"seekInput","seq":1,"source":"key","kind":"step","deltaMs":1,"delta_ms":2})"))),
            "error: duplicate field `deltaMs`");
  // Whitespace before and after the object is accepted.
  EXPECT_EQ(written(decode_event(std::string_view(" {\"type\":\"playIntent\"} \n\t"))), R"({"type":"playIntent"})");
  // Any non-whitespace after the object is rejected. Only the phrase is checked, not the full
  // message.
  const auto trailing = decode_event(std::string_view(R"({"type":"playIntent"} x)"));
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().find("trailing characters"), std::string::npos) << trailing.error();
  // The outer object is level 1: 126 arrays inside it read, 127 do not.
  EXPECT_TRUE(decode_event(std::string_view(nested(126))));
  const auto deep = decode_event(std::string_view(nested(127)));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos) << deep.error();
  // The value form cannot be rejected by the parser here, since `ordered_json::parse` reads 127
  // levels; `decode_event` itself enforces the same limit on the value.
  EXPECT_TRUE(decode_event(ordered_json::parse(nested(126))));
  EXPECT_FALSE(decode_event(ordered_json::parse(nested(127))));
}

// Only the exact name ending in `engine-event` has its payload decoded, and any decode failure
// becomes nullopt. `playlist-advanced` ignores its payload and always yields AdoptEngineClock.
// Every other name gives nullopt.
TEST(EventDecoding, EventFromNativeMapsNamesToCoreEvents) {
  EXPECT_EQ(event_from_native("plugin:native-player:engine-event", R"({"type":"engineEnded"})"),
            Event{ev::EngineEnded{}});
  EXPECT_EQ(event_from_native("plugin:native-player:engine-event", R"({"type":"seekTo","target":9})"),
            Event{ev::SeekTo{playback::UiMs{9}}});
  // An unknown tag, malformed JSON, a missing required field and an empty payload all give nullopt
  // rather than an error.
  for (const char* payload : {R"({"type":"x"})", "{not json", R"({"type":"seekTo"})", ""}) {
    EXPECT_EQ(event_from_native("plugin:native-player:engine-event", payload), std::nullopt) << payload;
  }
  // Even a well-formed event payload is ignored for `playlist-advanced`.
  for (const char* payload : {R"({"type":"seekTo","target":9})", "{not json", ""}) {
    EXPECT_EQ(event_from_native("plugin:native-player:playlist-advanced", payload), Event{ev::AdoptEngineClock{}});
  }
  // Names are matched exactly: a trailing space or a change of case makes the name unknown.
  for (const char* name : {"plugin:native-player:tracks-changed", "plugin:native-player:surface-presented",
                           "plugin:native-player:engine-event ", "Plugin:native-player:engine-event"}) {
    EXPECT_EQ(event_from_native(name, R"({"type":"engineEnded"})"), std::nullopt) << name;
  }
}

// A headless app whose interface is a recording sink, and a host receiver
// that notes, for each event, how many events the interface already had.
struct Forwarding {
  // Declared first, so it is constructed before `app` and destroyed after it.
  boost::asio::io_context io;
  shell::App app{io.get_executor()};
  // Registered with the app in the constructor; `interface()` reads what it recorded.
  std::shared_ptr<shell::RecordingInterfaceSink> sink = std::make_shared<shell::RecordingInterfaceSink>();
  // Guards `host`; the receiver takes this lock on every call.
  std::mutex mutex;
  std::vector<std::string> host;  // "<name> <payload> (interface had N)"

  Forwarding() { app.handle().add_interface_sink(sink); }

  // The lambda captures `this`, so it must not outlive the fixture. Reading the sink's size at
  // call time records how many interface events came before this host call.
  HostEventReceiver receiver() {
    return [this](const shell::AppHandle&, std::string_view name, std::string_view payload) {
      const std::lock_guard lock(mutex);
      host.push_back(std::string(name) + " " + std::string(payload) + " (interface had " +
                     std::to_string(sink->events().size()) + ")");
    };
  }
  void emit(std::string_view name, std::string_view payload) {
    emit_engine_event(app.handle(), receiver(), name, payload);
  }
  // Each recorded interface event is rendered as its name, a space, and its compact JSON payload.
  std::vector<std::string> interface() const {
    std::vector<std::string> out;
    for (const shell::Event& e : sink->events()) out.push_back(e.name + " " + core::json::write_compact(e.payload));
    return out;
  }
};

// All seven events reach the host, each before the interface. Payloads decoded as an exact
// `engineEnded` are withheld from the interface whatever extra members they carry. `EngineEnded`
// and {"type":1} fail to decode, so they are forwarded unchanged. The raw text, including the key
// order b,a, is passed through as given.
TEST(EventForwarding, TheHostGetsEveryEventFirstAndTheInterfaceAllButTheEnd) {
  Forwarding f;
  f.emit("plugin:native-player:engine-event", R"({"type":"engineTick","b":1,"a":2})");
  f.emit("plugin:native-player:engine-event", R"({"type":"engineEnded"})");
  f.emit("plugin:native-player:engine-event", R"({"type":"engineEnded","extra":1})");
  f.emit("plugin:native-player:engine-event", R"({"type":"EngineEnded"})");
  f.emit("plugin:native-player:engine-event", R"({"type":1})");
  f.emit("plugin:native-player:tracks-changed", R"([{"index":0}])");
  f.emit("plugin:native-player:error", "7");
  // The counts show the order: the tick sees 0 because the host is called first, and the count
  // stays at 1 across both withheld `engineEnded` events.
  EXPECT_EQ(f.host, (std::vector<std::string>{
                        R"(plugin:native-player:engine-event {"type":"engineTick","b":1,"a":2} (interface had 0))",
                        R"(plugin:native-player:engine-event {"type":"engineEnded"} (interface had 1))",
                        R"(plugin:native-player:engine-event {"type":"engineEnded","extra":1} (interface had 1))",
                        R"(plugin:native-player:engine-event {"type":"EngineEnded"} (interface had 1))",
                        R"(plugin:native-player:engine-event {"type":1} (interface had 2))",
                        R"(plugin:native-player:tracks-changed [{"index":0}] (interface had 3))",
                        R"(plugin:native-player:error 7 (interface had 4))",
                    }));
  EXPECT_EQ(f.interface(), (std::vector<std::string>{
                               R"(plugin:native-player:engine-event {"type":"engineTick","b":1,"a":2})",
                               R"(plugin:native-player:engine-event {"type":"EngineEnded"})",
                               R"(plugin:native-player:engine-event {"type":1})",
                               R"(plugin:native-player:tracks-changed [{"index":0}])",
                               R"(plugin:native-player:error 7)",
                           }));
}

// Invalid JSON still reaches the host but not the interface, and a failed sink emit is only warned
// about. Exactly two warnings show that nothing was retried or warned twice.
TEST(EventForwarding, InvalidPayloadsAndFailedEmitsAreWarnedAndNotRetried) {
  Forwarding f;
  testing::LogCapture logs;
  logs.attach(core::logger(core::target("native_player::events")));
  f.emit("plugin:native-player:engine-event", "{\"type\":");
  EXPECT_EQ(f.host.size(), 1U);
  EXPECT_TRUE(f.interface().empty());
  EXPECT_TRUE(logs.contains("[native-player] invalid event json for plugin:native-player:engine-event: "));

  // Makes every following emit to the interface fail with this message until it is cleared at the
  // second call below.
  f.sink->fail_with("sink down");
  f.emit("plugin:native-player:error", R"({"code":"X"})");
  EXPECT_EQ(f.host.size(), 2U);
  EXPECT_TRUE(logs.contains("[native-player] emit plugin:native-player:error failed: sink down"));
  f.sink->fail_with(std::nullopt);
  // Still empty after the sink recovers, so the failed event was not queued for a later retry.
  EXPECT_TRUE(f.interface().empty());
  std::size_t warnings = 0;
  for (const testing::LogLine& line : logs.lines()) {
    if (line.level == spdlog::level::warn && line.message.starts_with("[native-player] ")) ++warnings;
  }
  EXPECT_EQ(warnings, 2U);

  // Without a host the interface still gets the event.
  emit_engine_event(f.app.handle(), HostEventReceiver{}, "plugin:native-player:surface-presented", "{}");
  EXPECT_EQ(f.interface(), std::vector<std::string>{"plugin:native-player:surface-presented {}"});
}

}  // namespace
}  // namespace zelk::native_player
