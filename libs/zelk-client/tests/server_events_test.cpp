/*
 * Tests the text form of server events. parse_server_event reads either an object tagged by "type"
 * or an array whose first element is the tag, followed by the members in order. It yields a
 * ServerEvent variant, and write_server_event writes that variant back in one fixed object form.
 * The round-trip table drives both directions, and the fault tables pin the exact error texts. The
 * FrameLog fixture captures log records to check how read_server_event_frame handles unreadable
 * frames, and a last test checks debug_text.
 */
#include "zelk/client/server_events.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "support/faults.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::client {
namespace {

// One accepted spelling of an event and the exact text that writing the parsed event must give;
// that text must itself read back to an equal event.
struct RoundTrip {
  // Any accepted form: object or array, members in any order, extra or null members.
  const char* input;
  // The written form always starts with "type" and then lists the members in their declared order.
  const char* written;
};

// Every kind at least once; reading the written form again gives the same event.
const RoundTrip kRoundTrips[] = {
    // "type" last, the u64 counter at its largest, members in another order.
    {R"({"timestamp":-5,"filesRemoved":0,"libraryId":"lib","filesAdded":18446744073709551615,"type":"libraryUpdate"})",
     R"({"type":"libraryUpdate","libraryId":"lib","filesAdded":18446744073709551615,"filesRemoved":0,"timestamp":-5})"},
    // Unknown members dropped; absent optional members stay absent.
    {R"({"type":"libraryChanged","action":"created","libraryId":"l","extra":{"x":[1,{"y":null}]},"timestamp":1})",
     R"({"type":"libraryChanged","action":"created","libraryId":"l","timestamp":1})"},
    {R"({"type":"libraryChanged","action":"renamed","libraryId":"l","libraryName":"Films","libraryPath":null,"enabled":false,"timestamp":2})",
     R"({"type":"libraryChanged","action":"renamed","libraryId":"l","libraryName":"Films","enabled":false,"timestamp":2})"},
    {R"(["scanStarted","lib"])", R"({"type":"scanStarted","libraryId":"lib"})"},
    {R"({"type":"scanProgress","libraryId":"l","filesScanned":4294967295,"totalFiles":null,"currentFile":"a\"b\u00e9.mkv"})",
     "{\"type\":\"scanProgress\",\"libraryId\":\"l\",\"filesScanned\":4294967295,\"currentFile\":\"a\\\"b\xc3\xa9."
     "mkv\"}"},
    // The array form may stop before trailing optional members.
    {R"(["scanProgress","l",3])", R"({"type":"scanProgress","libraryId":"l","filesScanned":3})"},
    {R"({"type":"enrichmentStarted","libraryId":"l","total":0})",
     R"({"type":"enrichmentStarted","libraryId":"l","total":0})"},
    {R"({"type":"enrichmentBatch","libraryId":"l","completed":1,"total":2,"paths":["/a","/b"]})",
     R"({"type":"enrichmentBatch","libraryId":"l","completed":1,"total":2,"paths":["/a","/b"]})"},
    {R"({"type":"enrichmentBatch","libraryId":"l","completed":1,"total":2,"paths":[]})",
     R"({"type":"enrichmentBatch","libraryId":"l","completed":1,"total":2})"},
    {R"(["enrichmentBatch","l",1,2])", R"({"type":"enrichmentBatch","libraryId":"l","completed":1,"total":2})"},
    {R"({"type":"enrichmentCompleted","libraryId":"l","completed":9,"skipped":true})",
     R"({"type":"enrichmentCompleted","libraryId":"l","completed":9,"skipped":true})"},
    {R"({"type":"matchingUnavailable","libraryId":"l","completed":3,"total":4})",
     R"({"type":"matchingUnavailable","libraryId":"l","completed":3,"total":4})"},
    {R"({"type":"analysisStarted","total":12})", R"({"type":"analysisStarted","total":12})"},
    {R"({"type":"analysisProgress","analyzed":1,"failed":0,"total":12,"currentFile":"/m/a.mkv"})",
     R"({"type":"analysisProgress","analyzed":1,"failed":0,"total":12,"currentFile":"/m/a.mkv"})"},
    {R"({"type":"analysisCompleted","analyzed":11,"failed":1,"total":12})",
     R"({"type":"analysisCompleted","analyzed":11,"failed":1,"total":12})"},
    // The one record whose empty members are written as null.
    {R"({"type":"ffmpegDownload","state":"installing","timestamp":7})",
     R"({"type":"ffmpegDownload","state":"installing","progress":null,"error":null,"speed":null,"eta":null,"timestamp":7})"},
    // f32 in its own shortest form, an integral f64 with ".0", an enumeration given as a map.
    {R"({"type":"ffmpegDownload","state":{"paused":null},"progress":0.1,"error":"slow","speed":8,"eta":1.5e3,"timestamp":7})",
     R"({"type":"ffmpegDownload","state":"paused","progress":0.1,"error":"slow","speed":8.0,"eta":1500.0,"timestamp":7})"},
    {R"(["ffmpegDownload","error",null,"disk full",null,null,-1])",
     R"({"type":"ffmpegDownload","state":"error","progress":null,"error":"disk full","speed":null,"eta":null,"timestamp":-1})"},
    {R"({"type":"streamReady","itemId":"m1","timestamp":9223372036854775807})",
     R"({"type":"streamReady","itemId":"m1","timestamp":9223372036854775807})"},
    {R"({"type":"trickplayProgress","mediaId":"m","trackId":"t","sealedTiles":1,"tileCount":2,"sheetsSealed":3,"sheetCount":4,"status":{"done":null},"error":"x"})",
     R"({"type":"trickplayProgress","mediaId":"m","trackId":"t","sealedTiles":1,"tileCount":2,"sheetsSealed":3,"sheetCount":4,"status":"done","error":"x"})"},
    {R"(["trickplayProgress","m","t",0,0,0,0,{"partial":{}}])",
     R"({"type":"trickplayProgress","mediaId":"m","trackId":"t","sealedTiles":0,"tileCount":0,"sheetsSealed":0,"sheetCount":0,"status":"partial"})"},
    {R"({"x":[1],"type":"connected","y":{"z":1}})", R"({"type":"connected"})"},
    {" [\"shutdown\"]\n", R"({"type":"shutdown"})"},
};

// Each row is checked in both directions: the written text must match exactly, and reading it
// again must give an event equal to the first one.
TEST(ServerEvents, EveryKindRoundTrips) {
  std::set<std::string> kinds;
  for (const RoundTrip& c : kRoundTrips) {
    auto event = parse_server_event(c.input);
    // ASSERT rather than EXPECT ends the test here, so an empty result is never dereferenced
    // below.
    ASSERT_TRUE(event.has_value()) << c.input << ": " << event.error();
    std::string written;
    write_server_event(*event, written);
    EXPECT_EQ(written, c.written) << c.input;
    auto again = parse_server_event(written);
    ASSERT_TRUE(again.has_value()) << written << ": " << again.error();
    EXPECT_EQ(*again, *event) << written;
    // Tags are collected so that the count below can tell whether the table covers every kind.
    kinds.emplace(server_event_tag(*event));
  }
  // Comparing against the number of ServerEvent alternatives makes this fail if an alternative
  // gains no row, as long as each alternative has its own tag.
  EXPECT_EQ(kinds.size(), std::variant_size_v<ServerEvent>);
}

// Checks the parsed members themselves, not only the text the writer produces.
TEST(ServerEvents, ReadValuesLandInTheirMembers) {
  auto event =
      parse_server_event(R"({"type":"ffmpegDownload","state":"cancelled","progress":0.1,"speed":2.5,"timestamp":3})");
  ASSERT_TRUE(event.has_value()) << event.error();
  // std::get throws if the frame was read as a different kind, which fails the test.
  const auto& download = std::get<FfmpegDownloadEvent>(*event);
  EXPECT_EQ(download.state, FfmpegDownloadState::Cancelled);
  // progress holds an f32, so the value read is the float nearest 0.1 and is compared against
  // 0.1f, not against the double 0.1.
  EXPECT_EQ(download.progress, 0.1f);
  EXPECT_EQ(download.error, std::nullopt);
  EXPECT_EQ(download.speed, 2.5);
  EXPECT_EQ(download.eta, std::nullopt);

  auto changed =
      parse_server_event(R"({"type":"libraryChanged","action":"a","libraryId":"l","enabled":null,"timestamp":1})");
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_EQ(std::get<LibraryChangedEvent>(*changed).enabled, std::nullopt) << "null reads as absent";
}

using testing::expect_faults;
using testing::Fault;

// Each input must fail with exactly this text; expect_faults also reports a row that parses.
// Integer bounds are probed one past their maximum (4294967296 for u32, 9223372036854775808 for
// i64). "3e0" counts as floating point even though it is integral. In the array form the reported
// length leaves out the tag, so ["scanStarted"] has length 0.
TEST(ServerEvents, FaultTexts) {
  const Fault faults[] = {
      {R"({"type":"LibraryUpdate"})",
       "unknown variant `LibraryUpdate`, expected one of `libraryUpdate`, `libraryChanged`, `scanStarted`, "
       "`scanProgress`, `enrichmentStarted`, `enrichmentBatch`, `enrichmentCompleted`, `matchingUnavailable`, "
       "`analysisStarted`, `analysisProgress`, `analysisCompleted`, `ffmpegDownload`, `streamReady`, "
       "`trickplayProgress`, `connected`, `shutdown`"},
      {R"({"libraryId":"a"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"connected","type":"shutdown"})", "duplicate field `type`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"("connected")", "invalid type: string \"connected\", expected internally tagged enum ServerEvent"},
      {"42", "invalid type: integer `42`, expected internally tagged enum ServerEvent"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum ServerEvent"},
      {"null", "invalid type: null, expected internally tagged enum ServerEvent"},
      {R"({"type":"streamReady","timestamp":1})", "missing field `itemId`"},
      {R"({"type":"scanStarted","libraryId":"a","libraryId":"b"})", "duplicate field `libraryId`"},
      {R"({"type":"libraryUpdate","libraryId":"l","filesAdded":-1,"filesRemoved":0,"timestamp":0})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"type":"libraryUpdate","libraryId":"l","filesAdded":0,"filesRemoved":1.5,"timestamp":0})",
       "invalid type: floating point `1.5`, expected usize"},
      {R"({"type":"scanProgress","libraryId":"l","filesScanned":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"scanProgress","libraryId":"l","filesScanned":3.0})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"type":"scanProgress","libraryId":"l","filesScanned":3e0})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"type":"streamReady","itemId":"m","timestamp":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"streamReady","itemId":"m","timestamp":null})", "invalid type: null, expected i64"},
      {R"({"type":"scanStarted","libraryId":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"enrichmentCompleted","libraryId":"l","completed":1,"skipped":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"ffmpegDownload","state":"complete","progress":"x","timestamp":1})",
       "invalid type: string \"x\", expected f32"},
      {R"({"type":"ffmpegDownload","state":"complete","speed":true,"timestamp":1})",
       "invalid type: boolean `true`, expected f64"},
      {R"({"type":"enrichmentBatch","libraryId":"l","completed":1,"total":2,"paths":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"enrichmentBatch","libraryId":"l","completed":1,"total":2,"paths":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"ffmpegDownload","state":5,"timestamp":1})", "invalid type: integer `5`, expected string or map"},
      {R"({"type":"ffmpegDownload","state":"stopped","timestamp":1})",
       "unknown variant `stopped`, expected one of `downloading`, `installing`, `complete`, `error`, `paused`, "
       "`cancelled`"},
      {R"({"type":"trickplayProgress","mediaId":"m","trackId":"t","sealedTiles":1,"tileCount":2,"sheetsSealed":3,"sheetCount":4,"status":"finished"})",
       "unknown variant `finished`, expected one of `started`, `sheet`, `partial`, `done`, `error`"},
      {R"({"type":"trickplayProgress","mediaId":"m","trackId":"t","sealedTiles":1,"tileCount":2,"sheetsSealed":3,"sheetCount":4,"status":{"done":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"type":"trickplayProgress","mediaId":"m","trackId":"t","sealedTiles":1,"tileCount":2,"sheetsSealed":3,"sheetCount":4,"status":{"done":null,"error":null}})",
       "invalid value: map, expected map with a single key"},
      {R"(["scanStarted"])", "invalid length 0, expected struct ScanStartedEvent with 1 element"},
      {R"(["analysisStarted"])", "invalid length 0, expected struct AnalysisStartedEvent with 1 element"},
      {R"(["libraryUpdate","l",1])", "invalid length 2, expected struct LibraryUpdateEvent with 4 elements"},
      // A nullable member must be in the array form.
      {R"(["ffmpegDownload","error"])", "invalid length 1, expected struct FfmpegDownloadEvent with 6 elements"},
      {R"(["scanStarted","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["shutdown",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"connected"} {})", "trailing characters at line 1 column 22"},
  };
  // The fault list converts to the span that expect_faults takes, and parse_server_event is called
  // once per row.
  expect_faults(faults, parse_server_event);
}

// Frames whose text is broken JSON still get the parser's own message.
TEST(ServerEvents, SyntaxFaultsAreRefused) {
  // The inputs are an empty text, one cut off after a colon, one with a trailing comma, and two
  // more malformed ones. Only the failure is checked here, not the message.
  for (const char* input : {"", "{\"type\":", "{\"type\":\"connected\",}", "\xef\xbb\xbf{\"type\":\"connected\"}",
                            "{\"type\":\"connected\",\"x\":\"\\ud800\"}"}) {
    auto event = parse_server_event(input);
    EXPECT_FALSE(event.has_value()) << input;
  }
}

// Adds a capture sink for the length of each test and removes it afterwards, so only records
// logged during that test are seen.
class FrameLog : public ::testing::Test {
 protected:
  // SinkFormat::Own is passed together with the capture sink.
  void SetUp() override { core::add_sink(sink_, core::SinkFormat::Own); }
  void TearDown() override { core::remove_sink(sink_); }

  // Keeps only warn-level records from the websocket target, in the order they were logged.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& r : sink_->records()) {
      if (r.target == "Zelk::client::websocket" && r.level == core::LogLevel::warn) out.push_back(r.message);
    }
    return out;
  }

  // Held by the fixture so the same sink can be both registered and read back.
  std::shared_ptr<core::CaptureSink> sink_ = std::make_shared<core::CaptureSink>();
};

// The first frame lacks itemId, so the read gives an empty optional and logs a warning. That
// warning carries the fault text in parentheses followed by the raw frame. The good frame read
// afterwards must still succeed and log nothing, since exactly one warning is expected.
TEST_F(FrameLog, AnUnreadableFrameIsLoggedAndYieldsNothing) {
  const std::string frame = R"({"type":"streamReady","timestamp":1})";
  EXPECT_EQ(read_server_event_frame(frame), std::nullopt);
  auto good = read_server_event_frame(R"({"type":"shutdown"})");
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(std::holds_alternative<ShutdownEvent>(*good));
  EXPECT_EQ(warnings(), (std::vector<std::string>{"Unrecognized WS message (missing field `itemId`): " + frame}));
}

// The parser's nesting limit keeps hostile frames from exhausting the stack.
TEST_F(FrameLog, NestingStopsAtTheParsersLimit) {
  // Builds a connected event whose member x holds depth empty arrays nested inside one another.
  // With the outer object, the total nesting is depth + 1.
  auto nested = [](int depth) {
    return R"({"type":"connected","x":)" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
  };
  // 126 arrays plus the outer object, 127 levels in all, is still accepted.
  EXPECT_TRUE(read_server_event_frame(nested(126)).has_value());
  // One more level, 128 in all, is refused.
  EXPECT_FALSE(read_server_event_frame(nested(127)).has_value());
  // A million unclosed brackets must also be refused; this and the 127 case give the two expected
  // warnings.
  EXPECT_FALSE(read_server_event_frame(std::string(1'000'000, '[')).has_value());
  const auto logged = warnings();
  ASSERT_EQ(logged.size(), 2u);
  // Only the first warning's text is checked for the limit message.
  EXPECT_NE(logged[0].find("recursion limit exceeded"), std::string::npos) << logged[0];
}

// debug_text writes the variant name around the struct's snake_case fields. Optionals appear as
// Some or None, an f64 of 2.0 keeps its ".0", and a member-less event prints only its variant
// name.
TEST(ServerEvents, DebugRendering) {
  // The initialiser order matches the printed order: library_id, files_added, files_removed,
  // timestamp.
  EXPECT_EQ(debug_text(ServerEvent(LibraryUpdateEvent{"l", 1, 2, 3})),
            R"(LibraryUpdate(LibraryUpdateEvent { library_id: "l", files_added: 1, files_removed: 2, timestamp: 3 }))");
  EXPECT_EQ(debug_text(ServerEvent(FfmpegDownloadEvent{FfmpegDownloadState::Paused, 0.5f, std::nullopt, 2.0, {}, 4})),
            "FfmpegDownload(FfmpegDownloadEvent { state: Paused, progress: Some(0.5), error: None, speed: Some(2.0), "
            "eta: None, timestamp: 4 })");
  EXPECT_EQ(debug_text(ServerEvent(ConnectedEvent{})), "Connected");
}

}  // namespace
}  // namespace zelk::client
