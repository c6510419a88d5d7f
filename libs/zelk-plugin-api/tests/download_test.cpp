/*
 * Tests the download-session record reader and writer. Records can be read from text or from an
 * already-built JSON value, in object or 13-element array form. The tests check accepted status
 * spellings, defaulted fields, exact error messages with positions, round trips of written
 * records, float limits on the progress value, the nesting limit and the event payload shape. Most
 * cases start from the record helper and vary one field.
 */
#include "zelk/plugin_api/download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace zelk::plugin_api {
namespace {

// Builds a record that has only the required fields, with createdAt -5; extra is spliced in before
// the closing brace so duplicate or optional fields can be added.
std::string record(const std::string& status = R"("downloading")", const std::string& extra = "") {
  return R"({"id":"s1","pluginId":"p","name":"N","status":)" + status +
         R"(,"progressPercent":55.5,"downloadedBytes":10,"downloadSpeed":3,"uploadSpeed":0,"createdAt":-5)" + extra + "}";
}

TEST(DownloadInfo, DefaultsAndNullsWrittenWhole) {
  // Accepts a capitalised status and skips the unknown nested key without error.
  auto info = read_download_info(record(R"("Downloading")", R"(,"unknown":{"x":1})"));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->status, DownloadStatus::Downloading);
  EXPECT_EQ(info->average_download_speed, 0u);
  EXPECT_FALSE(info->total_bytes);
  EXPECT_EQ(info->created_at, -5);
  // The writer always emits all thirteen fields in a fixed order, writes absent optional fields as
  // null and spells the status in lower case.
  EXPECT_EQ(write_download_info(*info),
            R"({"id":"s1","pluginId":"p","name":"N","status":"downloading","progressPercent":55.5,"downloadedBytes":10,)"
            R"("totalBytes":null,"downloadSpeed":3,"averageDownloadSpeed":0,"uploadSpeed":0,"etaSeconds":null,)"
            R"("createdAt":-5,"customData":null})");
}

TEST(DownloadInfo, FullRecordRoundTrip) {
  // The downloaded byte count is the largest u64, and customData keeps its key order (b before a)
  // on output.
  const std::string text =
      R"({"id":"s","pluginId":"p","name":"N","status":"paused","progressPercent":0.1,"downloadedBytes":18446744073709551615,)"
      R"("totalBytes":20,"downloadSpeed":1,"averageDownloadSpeed":2,"uploadSpeed":3,"etaSeconds":4,"createdAt":5,)"
      R"("customData":{"b":[1,"x"],"a":null}})";
  auto info = read_download_info(text);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(write_download_info(*info), text);
  // The array form of the thirteen values reads the same record.
  auto by_position = read_download_info(
      R"(["s","p","N","paused",0.1,18446744073709551615,20,1,2,3,4,5,{"b":[1,"x"],"a":null}])");
  ASSERT_TRUE(by_position) << by_position.error();
  EXPECT_EQ(*by_position, *info);
}

TEST(DownloadInfo, Statuses) {
  const std::pair<const char*, DownloadStatus> accepted[] = {
      {"queued", DownloadStatus::Queued},           {"Queued", DownloadStatus::Queued},
      {"verifying", DownloadStatus::Verifying},     {"Verifying", DownloadStatus::Verifying},
      {"downloading", DownloadStatus::Downloading}, {"Downloading", DownloadStatus::Downloading},
      {"paused", DownloadStatus::Paused},           {"Paused", DownloadStatus::Paused},
      {"completed", DownloadStatus::Completed},     {"Completed", DownloadStatus::Completed},
      {"failed", DownloadStatus::Failed},           {"Failed", DownloadStatus::Failed},
  };
  for (const auto& [text, status] : accepted) {
    auto info = read_download_info(record(std::string("\"") + text + "\""));
    ASSERT_TRUE(info) << text << ": " << info.error();
    EXPECT_EQ(info->status, status) << text;
    EXPECT_EQ(to_json_value(*info)["status"], std::string(download_status_name(status))) << text;
  }
  // The object form with one key and a null value reads as that status.
  auto unit_object = read_download_info(record(R"({"Completed":null})"));
  ASSERT_TRUE(unit_object) << unit_object.error();
  EXPECT_EQ(unit_object->status, DownloadStatus::Completed);

  auto shouting = read_download_info(record(R"("DOWNLOADING")"));
  ASSERT_FALSE(shouting);
  EXPECT_TRUE(shouting.error().starts_with(
      "unknown variant `DOWNLOADING`, expected one of `Queued`, `queued`, `Verifying`, `verifying`, `Downloading`, "
      "`downloading`, `Paused`, `paused`, `Completed`, `completed`, `Failed`, `failed` at line 1 column "))
      << shouting.error();
}

TEST(DownloadInfo, Refusals) {
  struct Case {
    std::string input;
    std::string starts;
  };
  // Each input must fail, and its error must begin with the expected text.
  const Case cases[] = {
      {R"({"id":"s","pluginId":"p","name":"N","status":"queued","progressPercent":1,"downloadedBytes":1,)"
       R"("downloadSpeed":1,"uploadSpeed":1})",
       "missing field `createdAt`"},
      {R"({"id":"s","id":"t"})", "duplicate field `id`"},
      {record(R"("queued")", R"(,"downloadedBytes":2)"), "duplicate field `downloadedBytes`"},
      {R"({"id":"s","pluginId":"p","name":"N","status":"queued","progressPercent":1,"downloadedBytes":-1})",
       "invalid value: integer `-1`, expected u64"},
      {record(R"("queued")", R"(,"totalBytes":20.0)"), "invalid type: floating point `20.0`, expected u64"},
      {record(R"("queued")", R"(,"totalBytes":2e3)"), "invalid type: floating point `2000.0`, expected u64"},
      // A status that is not a text or a one-key object.
      {record(R"(null)"), "expected value at line 1 column 47"},
      {record(R"(2)"), "expected value"},
      {record(R"(true)"), "expected value"},
      {R"(["s","p","N","queued",1,1,null,1,0,1,null,5])", "invalid length 12, expected struct DownloadInfo with 13 elements"},
      {R"("s")", "invalid type: string \"s\", expected struct DownloadInfo"},
  };
  for (const auto& c : cases) {
    auto info = read_download_info(c.input);
    ASSERT_FALSE(info) << c.input;
    EXPECT_TRUE(info.error().starts_with(c.starts)) << c.input << "\n  got: " << info.error();
  }
}

TEST(DownloadInfo, ProgressPercentForms) {
  auto whole = read_download_info(record());
  ASSERT_TRUE(whole);
  auto integral = read_download_info(
      R"({"id":"s1","pluginId":"p","name":"N","status":"queued","progressPercent":55,"downloadedBytes":0,)"
      R"("downloadSpeed":0,"uploadSpeed":0,"createdAt":0})");
  ASSERT_TRUE(integral) << integral.error();
  // An integer progress value is read as a float.
  EXPECT_EQ(integral->progress_percent, 55.0f);
  // The writer prints it back as a float, "55.0".
  EXPECT_EQ(to_json_value(*integral)["progressPercent"].dump(), "55.0");

  DownloadInfo info = *whole;
  // NaN and infinity have no JSON form, so the writer turns them into null.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    info.progress_percent = bad;
    EXPECT_TRUE(to_json_value(info)["progressPercent"].is_null());
  }
}

// Every record the reader accepts writes back as one it accepts again: a progress beyond
// f32's range would have read as infinity and been written as null.
TEST(DownloadInfo, ProgressBeyondF32IsRefused) {
  const std::string head = R"({"id":"s1","pluginId":"p","name":"N","status":"queued","progressPercent":)";
  // 3.4028236e38 lies just above the largest float, 3.4028235e38.
  for (const char* bad : {"1e39", "-1e39", "3.4028236e38"}) {
    auto info = read_download_info(head + bad + "}");
    ASSERT_FALSE(info) << bad;
    // The head is 73 characters, so for "1e39" the column is 77, the last character of the number.
    EXPECT_EQ(info.error(), std::string("invalid value: floating point `") + bad + "`, expected f32 at line 1 column " +
                                std::to_string(head.size() + std::strlen(bad)));
  }
  auto handed_over = nlohmann::ordered_json::parse(record());
  handed_over["progressPercent"] = 1e39;
  auto value = read_download_info_value(handed_over);
  ASSERT_FALSE(value);
  // Errors from a value carry no line and column.
  EXPECT_EQ(value.error(), "invalid value: floating point `1e39`, expected f32");

  auto largest = read_download_info(R"({"id":"s1","pluginId":"p","name":"N","status":"queued","progressPercent":3.4028235e38,)"
                                    R"("downloadedBytes":0,"downloadSpeed":0,"uploadSpeed":0,"createdAt":0})");
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ(largest->progress_percent, std::numeric_limits<float>::max());
  // The largest float must survive a write and a second read unchanged.
  auto again = read_download_info(write_download_info(*largest));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *largest);
}

// A record handed over as a value keeps the nesting limit of its text, the record itself
// counting as the first level, however deep the value was built.
TEST(DownloadInfo, ValueNestingLimit) {
  auto with_custom_data = [](std::size_t levels) {
    auto value = nlohmann::ordered_json::parse(record());
    nlohmann::ordered_json* inner = &(value["customData"] = nlohmann::ordered_json::array());
    // Each pass wraps one more array level inside customData, so levels counts the arrays.
    for (std::size_t i = 1; i < levels; ++i) inner = &inner->emplace_back(nlohmann::ordered_json::array());
    return value;
  };
  // The record plus 126 arrays is 127 levels, which is accepted; one more array is refused.
  auto deepest = read_download_info_value(with_custom_data(126));
  ASSERT_TRUE(deepest) << deepest.error();
  // A million levels gets the same refusal as 127.
  for (std::size_t levels : {127u, 1'000'000u}) {
    auto info = read_download_info_value(with_custom_data(levels));
    ASSERT_FALSE(info) << levels;
    EXPECT_EQ(info.error(), "recursion limit exceeded") << levels;
  }
}

TEST(DownloadInfo, EventPayload) {
  auto info = read_download_info(record());
  ASSERT_TRUE(info);
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto payload = download_event_payload(*info);
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  // The payload keys appear in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "pluginId", "info", "timestamp"}));
  EXPECT_EQ(payload["sessionId"], "s1");
  EXPECT_EQ(payload["pluginId"], "p");
  EXPECT_EQ(payload["info"], to_json_value(*info));
  // The timestamp must be written as an unsigned number.
  ASSERT_TRUE(payload["timestamp"].is_number_unsigned());
  const auto ts = payload["timestamp"].get<std::int64_t>();
  EXPECT_GE(ts, before);  // seconds, not milliseconds
  EXPECT_LE(ts, after);
}

}  // namespace
}  // namespace zelk::plugin_api
