/*
 * Checks how command request records are read from JSON. read_request<T> turns a parsed value into
 * a record or an error string. read_command_arg first takes one named key out of the command
 * arguments, then reads that value and prefixes any error with the key and command name. One table
 * fixes the refusal texts; further tests trace PlaybackSessionStartRequest through full, default
 * and array forms, check the defaults of the small requests, and run the argument step both on a
 * bare JSON object and on a shell::Invoke built against a bare App.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "zelk/native_player/requests.hpp"
#include "zelk/shell/app.hpp"

namespace zelk::native_player {
namespace {

using nlohmann::ordered_json;

// "ok" or the reader's message, so one table holds every record.
template <class T>
std::string outcome(const char* text) {
  // The whole argument value is read as the record; only the reader's message reaches the string.
  auto r = read_request<T>(ordered_json::parse(text));
  return r ? "ok" : r.error();
}

// Records a failure with the text that caused it, then returns a default-constructed T, so the
// caller's own comparison still runs.
template <class T>
T read_ok(const char* text) {
  auto r = read_request<T>(ordered_json::parse(text));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? *r : T{};
}

// The time line in object form, with its three required members set to 1, 2 and 3.
constexpr const char* timeline = R"({"contentStartMs":1,"engineOffsetMs":2,"durationMs":3})";

// The six required keys, then `members`.
std::string start_request(const std::string& members, const std::string& delivery = R"("streamed")") {
  // Builds the six required keys; `members` must start with a comma, and `delivery` is raw JSON,
  // so a caller can pass the map form.
  return R"({"playbackUrl":"http://127.0.0.1/api/stream/m1","startMs":0,"autoplay":true,"timeline":)" +
         std::string(timeline) + R"(,"delivery":)" + delivery + R"(,"mode":"fast")" + members + "}";
}

TEST(CommandRequests, MalformedRecordsAreRefusedWithTheReaderTexts) {
  struct Case {
    std::string got;
    const char* expected;
  };
  // 3000000000 and -2147483649 each lie just outside the i32 range of -2147483648 to 2147483647.
  // Both 1000.0 and 1e3 parse as floating point, so they are refused as u64 even though their
  // value is whole. Here a null is described as "null", unlike the "unit value" wording of the
  // playback records. A bad `mode` inside an otherwise empty object is reported ahead of the
  // missing `playbackUrl`. A short array names the struct's twelve members, while a
  // thirteen-element array gets the "fewer elements" text.
  const Case cases[] = {
      // types, ranges and the found-value descriptions
      {outcome<NativePlayerZoomRequest>(R"({"fill":1})"), "invalid type: integer `1`, expected a boolean"},
      {outcome<NativePlayerBounds>(R"({"x":10.5,"y":0,"width":1,"height":1})"),
       "invalid type: floating point `10.5`, expected i32"},
      {outcome<NativePlayerBounds>(R"({"x":0,"y":0,"width":3000000000,"height":1})"),
       "invalid value: integer `3000000000`, expected i32"},
      {outcome<NativePlayerHapticRequest>(R"({"style":-2147483649})"),
       "invalid value: integer `-2147483649`, expected i32"},
      {outcome<NativePlayerVolumeRequest>(R"({"volume":null,"muted":false})"), "invalid type: null, expected f32"},
      {outcome<NativePlayerDestroyRequest>(R"({"restoreWebViewShell":null})"), "invalid type: null, expected a boolean"},
      {outcome<NativeThumbnailCancelRequest>(R"({"mediaId":["m"]})"), "invalid type: sequence, expected a string"},
      {outcome<PlaybackSessionStartRequest>(R"({"startMs":-1})"), "invalid value: integer `-1`, expected u64"},
      {outcome<PlaybackSessionStartRequest>(R"({"startMs":1000.0})"),
       "invalid type: floating point `1000.0`, expected u64"},
      {outcome<PlaybackSessionStartRequest>(R"({"startMs":1e3})"), "invalid type: floating point `1000.0`, expected u64"},
      {outcome<NativePlayerBounds>(R"("x")"), "invalid type: string \"x\", expected struct NativePlayerBounds"},
      {outcome<NativePlayerRateRequest>("true"), "invalid type: boolean `true`, expected struct NativePlayerRateRequest"},
      // missing fields: the first in declaration order
      {outcome<NativePlayerVolumeRequest>(R"({"volume":1})"), "missing field `muted`"},
      {outcome<NativePlayerVolumeRequest>("{}"), "missing field `volume`"},
      {outcome<NativePlayerZoomRequest>("{}"), "missing field `fill`"},
      {outcome<PlaybackSessionStartRequest>("{}"), "missing field `playbackUrl`"},
      {outcome<NativeThumbnailRequest>(R"({"mediaId":"m"})"), "missing field `filePath`"},
      // values are read before the missing-field check
      {outcome<PlaybackSessionStartRequest>(R"({"mode":"turbo"})"),
       "unknown variant `turbo`, expected one of `fast`, `hybrid`, `accurate`"},
      // enumerations
      {outcome<PlaybackSessionStartRequest>(R"({"mode":"Fast"})"),
       "unknown variant `Fast`, expected one of `fast`, `hybrid`, `accurate`"},
      {outcome<PlaybackSessionStartRequest>(R"({"delivery":"pushed"})"),
       "unknown variant `pushed`, expected `streamed` or `direct`"},
      {outcome<PlaybackSessionStartRequest>(R"({"delivery":{"direct":null,"streamed":null}})"),
       "invalid value: map, expected map with a single key"},
      {outcome<PlaybackSessionStartRequest>(R"({"delivery":{}})"), "invalid value: map, expected map with a single key"},
      {outcome<PlaybackSessionStartRequest>(R"({"delivery":{"direct":{}}})"), "invalid type: map, expected unit"},
      {outcome<PlaybackSessionStartRequest>(R"({"delivery":1})"), "invalid type: integer `1`, expected string or map"},
      // no path inside the time line
      {outcome<PlaybackSessionStartRequest>(R"({"timeline":{"contentStartMs":1,"engineOffsetMs":2}})"),
       "missing field `durationMs`"},
      {outcome<PlaybackSessionStartRequest>(R"({"timeline":[1,2]})"),
       "invalid length 2, expected struct Timeline with 3 elements"},
      {outcome<PlaybackSessionStartRequest>(R"({"timeline":{"durationMs":-5}})"),
       "invalid value: integer `-5`, expected u64"},
      // array forms
      {outcome<PlaybackSessionStartRequest>(R"(["u",0,true,[1,2,3],"direct"])"),
       "invalid length 5, expected struct PlaybackSessionStartRequest with 12 elements"},
      {outcome<PlaybackSessionStartRequest>(
           R"(["u",0,true,[1,2,3],"direct","fast",0,null,null,null,false,false,1])"),
       "invalid length 13, expected fewer elements in array"},
      {outcome<NativePlayerZoomRequest>("[]"), "invalid length 0, expected struct NativePlayerZoomRequest with 1 element"},
      {outcome<NativePlayerBounds>("[1,2,3]"), "invalid length 3, expected struct NativePlayerBounds with 4 elements"},
      {outcome<NativePlayerServerTrustRequest>("[]"),
       "invalid length 0, expected struct NativePlayerServerTrustRequest with 3 elements"},
      {outcome<NativePlayerServerTrustRequest>(R"([null,null])"),
       "invalid length 2, expected struct NativePlayerServerTrustRequest with 3 elements"},
      {outcome<NativeThumbnailRequest>(R"(["m"])"), "invalid length 1, expected struct NativeThumbnailRequest with 3 elements"},
      {outcome<NativePlayerBounds>(R"(["1",2,3,4])"), "invalid type: string \"1\", expected i32"},
  };
  // EXPECT_EQ keeps checking after a mismatch, so every failing row is reported.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(CommandRequests, SessionStartReadsEveryFieldAndItsDefaults) {
  // The unknown key with a nested value is skipped without error.
  PlaybackSessionStartRequest full = read_ok<PlaybackSessionStartRequest>(
      start_request(R"(,"epochSeed":7,"keyframesUrl":"k","seekNotifyUrl":"s","iframePlaylistBase":"i",)"
                    R"("audioOnly":true,"slowSource":true,"unknown":{"deep":[1,2]})")
          .c_str());
  // startMs, delivery and mode are not set here. The comparison passing shows that the defaults 0,
  // streamed and fast equal what start_request sends.
  PlaybackSessionStartRequest expected;
  expected.playback_url = "http://127.0.0.1/api/stream/m1";
  expected.autoplay = true;
  // The three time-line members have three different unit types, taken from the 1, 2 and 3 in
  // `timeline`.
  expected.timeline = Timeline{playback::SourceMs{1}, playback::EngineMs{2}, playback::UiMs{3}};
  expected.epoch_seed = 7;
  expected.keyframes_url = "k";
  expected.seek_notify_url = "s";
  expected.iframe_playlist_base = "i";
  expected.audio_only = true;
  expected.slow_source = true;
  EXPECT_EQ(full, expected);

  // Only the six required keys, or the six as an array, or a null URL: the defaults.
  PlaybackSessionStartRequest defaults = expected;
  defaults.epoch_seed = 0;
  defaults.keyframes_url.reset();
  defaults.seek_notify_url.reset();
  defaults.iframe_playlist_base.reset();
  defaults.audio_only = false;
  defaults.slow_source = false;
  // Omitting the optional keys and sending a null URL both give the defaults.
  EXPECT_EQ(read_ok<PlaybackSessionStartRequest>(start_request("").c_str()), defaults);
  EXPECT_EQ(read_ok<PlaybackSessionStartRequest>(start_request(R"(,"keyframesUrl":null)").c_str()), defaults);
  // Six elements are the shortest accepted array form, although the full form has twelve.
  EXPECT_EQ(read_ok<PlaybackSessionStartRequest>(
                R"(["http://127.0.0.1/api/stream/m1",0,true,[1,2,3],"streamed","fast"])"),
            defaults);

  // Enumerations by name or as a single-key map with null.
  EXPECT_EQ(read_ok<PlaybackSessionStartRequest>(start_request("", R"({"direct":null})").c_str()).delivery,
            DeliveryKind::direct);
  // A bare "direct" and the map {"direct":null} read to the same delivery; the array form also
  // carries the mode as its sixth element.
  EXPECT_EQ(read_ok<PlaybackSessionStartRequest>(
                R"(["u",0,false,[0,0,0],"direct","accurate"])")
                .mode,
            SeekingMode::accurate);
}

TEST(CommandRequests, SmallRequestsReadTheirFieldsAndDefaults) {
  // restoreWebViewShell defaults to true whether the object omits it or the array is empty.
  EXPECT_TRUE(read_ok<NativePlayerDestroyRequest>("{}").restore_web_view_shell);
  EXPECT_TRUE(read_ok<NativePlayerDestroyRequest>("[]").restore_web_view_shell);
  EXPECT_FALSE(read_ok<NativePlayerDestroyRequest>(R"({"restoreWebViewShell":false})").restore_web_view_shell);
  // Unknown keys, including ones close to `fill`, are ignored.
  EXPECT_TRUE(read_ok<NativePlayerZoomRequest>(R"({"fill":true,"fill2":"anything","x":[{}]})").fill);
  // Object keys may come in any order, and a negative coordinate is accepted.
  EXPECT_EQ(read_ok<NativePlayerBounds>(R"({"height":4,"x":-20,"y":2,"width":3})"), (NativePlayerBounds{-20, 2, 3, 4}));
  EXPECT_EQ(read_ok<NativePlayerBounds>("[1,2,3,4]"), (NativePlayerBounds{1, 2, 3, 4}));
  EXPECT_EQ(read_ok<NativePlayerVolumeRequest>(R"({"volume":1,"muted":true})"), (NativePlayerVolumeRequest{1.0F, true}));
  // The rate is not range-checked by the reader; -1 reads as given.
  EXPECT_EQ(read_ok<NativePlayerRateRequest>(R"({"rate":-1})").rate, -1.0F);
  EXPECT_EQ(read_ok<NativePlayerZoomPreviewRequest>(R"({"scale":0.1})").scale, 0.1F);
  // Every member of the trust request is optional, and an explicit null equals an omission.
  EXPECT_EQ(read_ok<NativePlayerServerTrustRequest>("{}"), NativePlayerServerTrustRequest{});
  EXPECT_EQ(read_ok<NativePlayerServerTrustRequest>("[null,null,null]"), NativePlayerServerTrustRequest{});
  EXPECT_EQ(read_ok<NativePlayerServerTrustRequest>(R"({"certSha256":"ab","origin":null})"),
            (NativePlayerServerTrustRequest{std::nullopt, "ab", std::nullopt}));
  EXPECT_EQ(read_ok<NativeThumbnailRequest>(R"(["m","/f"])"), (NativeThumbnailRequest{"m", "/f", std::nullopt}));
  // planJson stays a string; its contents are not parsed.
  EXPECT_EQ(read_ok<NativeThumbnailRequest>(R"({"mediaId":"m","filePath":"/f","planJson":"{\"a\":1}"})").plan_json,
            R"({"a":1})");
  // A negative index reads as given, and the i32 maximum below is accepted.
  EXPECT_EQ(read_ok<NativePlayerAudioTrackRequest>(R"({"index":-1})").index, -1);
  EXPECT_TRUE(read_ok<NativePlayerDiagnosticsRequest>(R"({"autoCompositorDumps":true})").auto_compositor_dumps);
  EXPECT_TRUE(read_ok<NativePlayerAmbientGlowRequest>(R"([true])").enabled);
  EXPECT_FALSE(read_ok<NativePlayerPipAutoRequest>(R"({"enabled":false})").enabled);
  EXPECT_EQ(read_ok<NativePlayerHapticRequest>(R"({"style":2147483647})").style, 2147483647);
}

TEST(CommandRequests, TheArgumentStepWrapsEveryFaultInTheShellsTexts) {
  // With the key absent, the shell-style "missing required key" text is wrapped inside the
  // argument-step prefix.
  EXPECT_EQ(read_command_arg<NativePlayerVolumeRequest>("native_player_set_volume", "request", ordered_json::object())
                .error(),
            "invalid args `request` for command `native_player_set_volume`: command native_player_set_volume missing "
            "required key request");
  // With the key present, the record reader's own message follows the same prefix.
  EXPECT_EQ(read_command_arg<NativePlayerZoomRequest>("native_player_set_video_zoom", "request",
                                                      ordered_json::parse(R"({"request":{}})"))
                .error(),
            "invalid args `request` for command `native_player_set_video_zoom`: missing field `fill`");
  EXPECT_EQ(read_command_arg<NativePlayerZoomRequest>("native_player_set_video_zoom", "request",
                                                      ordered_json::parse(R"({"request":{"fill":true}})"))
                ->fill,
            true);

  // The same step on a real invocation, under the bounds command's own key.
  boost::asio::io_context io;
  // The App only supplies a handle for the Invoke records; the io_context is never run.
  shell::App app(io.get_executor());
  const shell::Invoke ok("native-player", "native_player_set_bounds",
                         ordered_json::parse(R"({"bounds":{"x":1,"y":2,"width":3,"height":4}})"), "main", app.handle());
  // The Invoke overload takes the command name from the invocation and reads the `bounds` key.
  EXPECT_EQ(read_command_arg<NativePlayerBounds>(ok, "bounds"), (NativePlayerBounds{1, 2, 3, 4}));
  const shell::Invoke wrong_key("native-player", "native_player_set_bounds",
                                ordered_json::parse(R"({"request":{"x":1,"y":2,"width":3,"height":4}})"), "main",
                                app.handle());
  // Sending the record under `request` instead of the expected `bounds` is reported as a missing
  // key.
  EXPECT_EQ(read_command_arg<NativePlayerBounds>(wrong_key, "bounds").error(),
            "invalid args `bounds` for command `native_player_set_bounds`: command native_player_set_bounds missing "
            "required key bounds");
  const shell::Invoke bad("native-player", "playback_session_start",
                          ordered_json::parse(R"({"request":{"mode":"Fast"}})"), "main", app.handle());
  EXPECT_EQ(read_command_arg<PlaybackSessionStartRequest>(bad, "request").error(),
            "invalid args `request` for command `playback_session_start`: unknown variant `Fast`, expected one of "
            "`fast`, `hybrid`, `accurate`");
}

}  // namespace
}  // namespace zelk::native_player
