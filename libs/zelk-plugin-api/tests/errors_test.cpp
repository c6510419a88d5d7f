/*
 * Tests the command error type: every factory's JSON and text forms, reading the JSON back into an
 * equal value, refusals of incomplete or unknown input, block reason names in both directions, and
 * the text extracted from thrown panic payloads.
 */
#include "zelk/plugin_api/errors.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zelk::plugin_api {
namespace {

TEST(PluginCommandError, JsonAndTextForms) {
  struct Case {
    PluginCommandError error;
    std::string json;
    std::string text;
  };
  // Only blocked adds reason and pluginId, and only timeout adds timeoutMs, which is also shown in
  // its text form.
  const Case cases[] = {
      {PluginCommandError::not_found("Command not found: go (plugin: p)"),
       R"j({"code":"not-found","message":"Command not found: go (plugin: p)"})j",
       "not-found: Command not found: go (plugin: p)"},
      {PluginCommandError::blocked("Plugin 'p' is quarantined", BlockReason::Quarantined, "p"),
       R"({"code":"blocked","message":"Plugin 'p' is quarantined","reason":"quarantined","pluginId":"p"})",
       "blocked: Plugin 'p' is quarantined"},
      {PluginCommandError::blocked("later", BlockReason::PendingRestart, "q"),
       R"({"code":"blocked","message":"later","reason":"pending-restart","pluginId":"q"})", "blocked: later"},
      {PluginCommandError::panic("Plugin 'p' panicked: boom"), R"({"code":"panic","message":"Plugin 'p' panicked: boom"})",
       "panic: Plugin 'p' panicked: boom"},
      {PluginCommandError::timeout("Plugin 'p' command 'slow' timed out after 30000ms", 30000),
       R"({"code":"timeout","message":"Plugin 'p' command 'slow' timed out after 30000ms","timeoutMs":30000})",
       "timeout (30000ms): Plugin 'p' command 'slow' timed out after 30000ms"},
      {PluginCommandError::quarantined("q"), R"({"code":"quarantined","message":"q"})", "quarantined: q"},
      {PluginCommandError::invalid_id("Invalid plugin id: 'A'"), R"({"code":"invalid-id","message":"Invalid plugin id: 'A'"})",
       "invalid-id: Invalid plugin id: 'A'"},
      {PluginCommandError::lock("Failed to lock registry: x"), R"({"code":"lock","message":"Failed to lock registry: x"})",
       "lock: Failed to lock registry: x"},
      {PluginCommandError::lifecycle("busy"), R"({"code":"lifecycle","message":"busy"})", "lifecycle: busy"},
      {PluginCommandError::unknown("say \"hi\"\n"), R"({"code":"unknown","message":"say \"hi\"\n"})",
       "unknown: say \"hi\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_json_text(), c.json);
    EXPECT_EQ(c.error.text(), c.text);
    auto back = read_plugin_command_error(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error();
    // Reading the JSON back must give an error equal to the one it was written from.
    EXPECT_EQ(*back, c.error) << c.json;
  }
}

TEST(PluginCommandError, ReadingRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"code":"blocked","message":"m","reason":"failed"})", "missing field `pluginId`"},
      {R"({"code":"timeout","message":"m"})", "missing field `timeoutMs`"},
      {R"({"code":"nope","message":"m"})", "unknown variant `nope`"},
      {R"({"code":"blocked","message":"m","reason":"asleep","pluginId":"p"})", "unknown variant `asleep`"},
  };
  for (const auto& [text, starts] : cases) {
    auto e = read_plugin_command_error(text);
    ASSERT_FALSE(e) << text;
    EXPECT_TRUE(e.error().starts_with(starts)) << text << "\n  got: " << e.error();
  }
}

TEST(BlockReason, NamesBothWays) {
  for (auto reason : {BlockReason::PendingRestart, BlockReason::Quarantined, BlockReason::Failed, BlockReason::Disabled}) {
    auto back = parse_block_reason(block_reason_name(reason));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, reason);
  }
  // Names are lower case only; the capitalised spelling is refused.
  EXPECT_FALSE(parse_block_reason("Quarantined"));
}

TEST(PanicPayloadText, Kinds) {
  struct Custom {};
  auto of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return panic_payload_text(std::current_exception());
    }
  };
  EXPECT_EQ(of(std::runtime_error("boom")), "boom");
  EXPECT_EQ(of(std::string("owned")), "owned");
  // The literal is passed by value to an auto parameter, so a const char* is thrown.
  EXPECT_EQ(of("static"), "static");
  EXPECT_EQ(of(42), "unknown panic payload");
  EXPECT_EQ(of(Custom{}), "unknown panic payload");
  // A null exception_ptr is handled too, giving the fallback text.
  EXPECT_EQ(panic_payload_text(nullptr), "unknown panic payload");
  // What the invocation path builds from it.
  auto e = PluginCommandError::panic("Plugin 'p' panicked: " + of(Custom{}));
  EXPECT_TRUE(e.message.ends_with("unknown panic payload"));
}

}  // namespace
}  // namespace zelk::plugin_api
