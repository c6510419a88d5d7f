/*
 * Tests the reading and writing of the records the client exchanges with a server: server info,
 * library lists, pairing results and session event payloads. Each reader accepts an object or a
 * positional array, and its faults are pinned to exact texts through expect_faults. The writers
 * give JSON values, checked through write_compact or at(), or text in a fixed key order.
 */
#include "zelk/client/server_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/faults.hpp"
#include "zelk/core/json/writer.hpp"

namespace zelk::client {
namespace {

using core::json::write_compact;
using testing::expect_faults;
using testing::Fault;

// Only id, name and version are required. When absent, host is empty, port and both protocols are
// 0, tls is false and certSha256 is none.
TEST(ServerInfoRecord, AbsentKeysTakeTheirDefaults) {
  auto info = parse_server_info(R"({"id":"srv","name":"Den","version":"1.2.0"})");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(*info, (ServerInfo{"srv", "Den", "1.2.0", "", 0, 0, 0, false, std::nullopt}));

  // Unknown keys such as capabilities are skipped, certSha256 null reads as none, and 65535 and
  // 4294967295 sit at the u16 and u32 maxima.
  auto full = parse_server_info(
      R"({"certSha256":null,"capabilities":{"transcode":[1,2]},"tls":true,"playbackProtocol":5,"serverApiProtocol":4294967295,)"
      R"("port":65535,"host":"10.0.0.2","version":"v","name":"n","id":"i"})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(*full, (ServerInfo{"i", "n", "v", "10.0.0.2", 65535, 4294967295u, 5, true, std::nullopt}));

  // The array form may stop after the three required members; the rest take their defaults.
  auto array = parse_server_info(R"(["i","n","v"])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->id, "i");
  EXPECT_EQ(array->port, 0);

  // All nine positions are given, so the last one fills cert_sha256.
  auto pinned = parse_server_info(R"(["i","n","v","h",1,5,5,true,"ab12"])");
  ASSERT_TRUE(pinned.has_value()) << pinned.error();
  EXPECT_EQ(pinned->cert_sha256, "ab12");
}

// host is defaulted but not nullable, so null is refused there while certSha256 accepts it; 70000
// and -1 fall outside u16.
TEST(ServerInfoRecord, FaultTexts) {
  const Fault faults[] = {
      {R"({"id":"i","name":"n"})", "missing field `version`"},
      {R"({"version":"v"})", "missing field `id`"},
      {R"({"id":"i","name":"n","version":"v","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"id":"i","name":"n","version":"v","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"i","name":"n","version":"v","serverApiProtocol":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"i","name":"n","version":"v","tls":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"i","name":"n","version":"v","host":null})", "invalid type: null, expected a string"},
      {R"({"id":"i","id":"j","name":"n","version":"v"})", "duplicate field `id`"},
      {R"(["i","n"])", "invalid length 2, expected struct ServerInfo with 9 elements"},
      {R"("i")", "invalid type: string \"i\", expected struct ServerInfo"},
  };
  expect_faults(faults, parse_server_info);
}

// Every key is written even when it is empty, in the order id, name, version, host, port,
// serverApiProtocol, playbackProtocol, tls, certSha256.
TEST(ServerInfoRecord, WritesEveryKeyInOrder) {
  ServerInfo info{"i", "n", "v", "::1", 8443, 5, 5, true, std::nullopt};
  EXPECT_EQ(write_compact(write_server_info(info)),
            R"({"id":"i","name":"n","version":"v","host":"::1","port":8443,"serverApiProtocol":5,)"
            R"("playbackProtocol":5,"tls":true,"certSha256":null})");
  info.cert_sha256 = "ab";
  EXPECT_EQ(write_server_info(info).at("certSha256"), "ab");
}

// The top level must be an array, and its elements may mix objects and positional arrays.
// last_scanned may be null, absent or negative; item_count reaches the u64 maximum.
TEST(LibraryRecord, ListsReadAndLastScannedIsAlwaysWritten) {
  auto libraries = parse_libraries(R"([{"id":"a","name":"Films","path":"/m","item_count":3,"last_scanned":null},)"
                                   R"({"id":"b","name":"Music","path":"/s","item_count":0},)"
                                   R"(["c","Shows","/t",18446744073709551615,-7]])");
  ASSERT_TRUE(libraries.has_value()) << libraries.error();
  ASSERT_EQ(libraries->size(), 3u);
  EXPECT_EQ((*libraries)[0].last_scanned, std::nullopt);
  EXPECT_EQ((*libraries)[1].last_scanned, std::nullopt);
  EXPECT_EQ((*libraries)[2], (Library{"c", "Shows", "/t", 18446744073709551615u, -7}));
  EXPECT_EQ(write_compact(write_library((*libraries)[0])),
            R"({"id":"a","name":"Films","path":"/m","item_count":3,"last_scanned":null})");
  EXPECT_EQ(write_library((*libraries)[1]).at("last_scanned"), nullptr) << "absent is written as null too";

  const Fault faults[] = {
      {R"([{"id":"a","name":"n","path":"/"}])", "missing field `item_count`"},
      {R"([{"id":"a","name":"n","path":"/","item_count":-1}])", "invalid value: integer `-1`, expected u64"},
      {R"([["a","n","/"]])", "invalid length 3, expected struct Library with 5 elements"},
      {R"({"id":"a"})", "invalid type: map, expected a sequence"},
  };
  expect_faults(faults, parse_libraries);
}

// The array form also needs both members: one element gives a length fault.
TEST(PairCompleteRecord, BothKeysRequired) {
  auto paired = parse_pair_complete_response(R"({"token":"t0k","certSha256":"AB"})");
  ASSERT_TRUE(paired.has_value()) << paired.error();
  EXPECT_EQ(*paired, (PairCompleteResponse{"t0k", "AB"}));
  EXPECT_EQ(parse_pair_complete_response(R"({"token":"t0k"})").error(), "missing field `certSha256`");
  EXPECT_EQ(parse_pair_complete_response(R"(["t0k"])").error(),
            "invalid length 1, expected struct PairCompleteResponse with 2 elements");
}

// A disconnection is written as the plain string "disconnected", while a server event is wrapped
// as {"server": event} under "event".
TEST(SessionEventPayloadRecord, CompactForms) {
  EXPECT_EQ(write_session_event_payload("srv-1", SessionDisconnected{}),
            R"({"source":"srv-1","event":"disconnected"})");
  EXPECT_EQ(write_session_event_payload("srv-1", ServerEvent(ShutdownEvent{})),
            R"({"source":"srv-1","event":{"server":{"type":"shutdown"}}})");
  // The payload value keeps the f32's own digits all the way to the text.
  const auto payload = session_event_payload(
      "s", ServerEvent(FfmpegDownloadEvent{FfmpegDownloadState::Downloading, 0.1f, {}, {}, {}, 1}));
  // The f32 0.1 comes out as 0.1 rather than the longer digits of its double widening.
  EXPECT_EQ(write_compact(payload),
            R"({"source":"s","event":{"server":{"type":"ffmpegDownload","state":"downloading","progress":0.1,)"
            R"("error":null,"speed":null,"eta":null,"timestamp":1}}})");
}

}  // namespace
}  // namespace zelk::client
