// Queue items as JSON (the stored and the interface's form), the status table and the event
// payload.

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk/download_queue/item.hpp"

namespace zelk::download_queue {
namespace {

using nlohmann::ordered_json;
using ::testing::HasSubstr;

// A retry-scheduled item with every required field set and the three optional ones (lastError,
// submittedDownloadId, customData) left empty, so the tests can add or drop them.
QueueItem sample() {
  QueueItem item;
  item.id = "0b7c5a52-3f1e-4c4e-9a57-7a3d2f1e0c11";
  item.plugin_id = "vastrimo";
  item.command = "create_from_url";
  item.args = ordered_json{{"url", "magnet:?xt=1"}};
  item.dedupe_key = "vastrimo:movie:42";
  item.status = QueueStatus::RetryScheduled;
  item.attempts = 2;
  item.max_attempts = 8;
  item.next_attempt_at = 1700000100;
  item.created_at = 1700000000;
  item.updated_at = 1700000050;
  item.display_name = "Film";
  return item;
}

// The written text of `item` with `key` replaced by the raw JSON `value` (or removed when empty).
std::string with_member(const QueueItem& item, const std::string& key, const std::string& value) {
  // to_json_value gives the stored form as an ordered object, so erasing or replacing one member
  // keeps the others in their written order.
  auto json = to_json_value(item);
  if (value.empty()) {
    json.erase(key);
  } else {
    json[key] = ordered_json::parse(value);
  }
  return json.dump();
}

// Keys are written in a fixed camelCase order, with status as snake_case text. Empty optionals are
// written as null rather than left out. Reading that text back gives an equal item.
TEST(QueueItemJson, WritesAllFifteenKeysAndReadsBack) {
  const auto item = sample();
  const auto text = write_queue_item(item).value();
  EXPECT_EQ(text,
            R"({"id":"0b7c5a52-3f1e-4c4e-9a57-7a3d2f1e0c11","pluginId":"vastrimo","command":"create_from_url",)"
            R"("args":{"url":"magnet:?xt=1"},"dedupeKey":"vastrimo:movie:42","status":"retry_scheduled",)"
            R"("attempts":2,"maxAttempts":8,"nextAttemptAt":1700000100,"lastError":null,"createdAt":1700000000,)"
            R"("updatedAt":1700000050,"submittedDownloadId":null,"displayName":"Film","customData":null})");
  EXPECT_EQ(read_queue_item(text).value(), item);

  auto full = item;
  full.last_error = "boom";
  full.submitted_download_id = "vastrimo:abc";
  full.custom_data = ordered_json{{"content", nullptr}};
  // Null args and filled optionals, including a customData that holds a null, must survive the
  // round trip too.
  full.args = nullptr;
  EXPECT_EQ(read_queue_item(write_queue_item(full).value()).value(), full);
}

TEST(QueueItemJson, OptionalKeysAndNullArgs) {
  const auto item = sample();
  // Each optional key reads back as empty whether it is missing or null.
  for (const auto* key : {"lastError", "submittedDownloadId", "customData"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(read_queue_item(with_member(item, key, "")).value(), item);
    EXPECT_EQ(read_queue_item(with_member(item, key, "null")).value(), item);
  }
  auto null_args = read_queue_item(with_member(item, "args", "null"));
  ASSERT_TRUE(null_args) << null_args.error();
  EXPECT_TRUE(null_args->args.is_null());
  // args may be null but must be present: a missing args is refused by name.
  EXPECT_THAT(read_queue_item(with_member(item, "args", "")).error(), HasSubstr("missing field `args`"));

  // An extra key is read past and not written again.
  const auto extra = read_queue_item(with_member(item, "priority", "3"));
  ASSERT_TRUE(extra);
  // Writing the read item gives the same text as the sample, which shows the unknown key was
  // dropped on reading.
  EXPECT_EQ(write_queue_item(*extra).value(), write_queue_item(item).value());
}

TEST(QueueItemJson, Refusals) {
  const auto item = sample();
  struct Case {
    const char* key;
    const char* value;  // empty: the key is removed
    const char* error;
  };
  // Status accepts only the lower-case texts. attempts and maxAttempts must be unsigned 32-bit
  // integers, so -1 and 4294967296 fail. A float or a string is refused where an integer is
  // expected. createdAt must fit a signed 64-bit value, and lastError must be a string.
  const Case cases[] = {
      {"displayName", "", "missing field `displayName`"},
      {"id", "", "missing field `id`"},
      {"status", "\"Pending\"", "unknown variant `Pending`"},
      {"status", "\"queued\"", "unknown variant `queued`"},
      {"attempts", "-1", "invalid value"},
      {"attempts", "4294967296", "invalid value"},
      {"maxAttempts", "1.5", "invalid type"},
      {"nextAttemptAt", "\"soon\"", "invalid type"},
      {"createdAt", "9223372036854775808", "invalid value"},
      {"lastError", "5", "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    auto read = read_queue_item(with_member(item, c.key, c.value));
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error(), HasSubstr(c.error));
  }
  auto text = write_queue_item(item).value();
  // Inserting after the opening brace puts a second id ahead of the written one. The reader
  // refuses the duplicate instead of keeping either value.
  text.insert(1, R"("id":"twice",)");
  EXPECT_THAT(read_queue_item(text).error(), HasSubstr("duplicate field `id`"));
  EXPECT_EQ(read_queue_item(with_member(item, "status", "\"retry_scheduled\""))->status, QueueStatus::RetryScheduled);
}

TEST(QueueStatusTable, TextsWordsAndLiveness) {
  struct Row {
    QueueStatus status;
    const char* text;
    const char* word;
    bool live;
  };
  // Each status has a snake_case text used in JSON, a CamelCase word used in the store's refusal
  // messages, and a liveness flag. Only pending, submitting and retry_scheduled are live.
  const Row rows[] = {{QueueStatus::Pending, "pending", "Pending", true},
                      {QueueStatus::Submitting, "submitting", "Submitting", true},
                      {QueueStatus::RetryScheduled, "retry_scheduled", "RetryScheduled", true},
                      {QueueStatus::Failed, "failed", "Failed", false},
                      {QueueStatus::Submitted, "submitted", "Submitted", false},
                      {QueueStatus::Cancelled, "cancelled", "Cancelled", false}};
  for (const auto& r : rows) {
    EXPECT_EQ(queue_status_text(r.status), r.text);
    EXPECT_EQ(queue_status_word(r.status), r.word);
    EXPECT_EQ(is_live(r.status), r.live) << r.text;
  }
}

TEST(QueueItemEvent, PayloadKeysInOrderAndClockBefore1970) {
  const auto item = sample();
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000123));
  const auto payload = queue_item_event_payload(item, at);
  // The payload's keys come in this order, and the item appears in its stored JSON form.
  EXPECT_EQ(payload.dump(), ordered_json({{"queueItemId", item.id},
                                          {"pluginId", "vastrimo"},
                                          {"item", to_json_value(item)},
                                          {"timestamp", 1700000123}})
                                .dump());
  EXPECT_TRUE(payload["timestamp"].is_number_unsigned());
  // Times before 1970 clamp to 0 instead of going negative, both in the payload and in
  // unix_seconds.
  const auto before = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  EXPECT_EQ(queue_item_event_payload(item, before)["timestamp"], 0);
  EXPECT_EQ(unix_seconds(before), 0);
}

}  // namespace
}  // namespace zelk::download_queue
