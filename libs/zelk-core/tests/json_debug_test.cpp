/*
 * Tests for the debug-text rendering of records and values. DebugStruct builds "Name { field:
 * value, ... }" from chained field calls, and the text of each field comes from a debug_text
 * overload, here including the ones declared beside the demo types. The scalar test pins how
 * numbers, strings, maps and JSON values are written.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelk/core/json/debug.hpp"

// Anonymous inside: other test files of this program have their own demo records.
namespace demo {
namespace {

struct Slot {
  std::string id;
  std::optional<std::int32_t> priority;
};

// Writes the record under another name; priority goes through the optional rendering, so an empty
// one becomes None.
std::string debug_text(const Slot& s) {
  return zelk::core::json::DebugStruct("ComponentSlotDeclaration").field("id", s.id).field("priority", s.priority).finish();
}

enum class Mode { basic };
// An enum gives its own text; the renderer adds no quotes or type name.
std::string debug_text(Mode) { return "Basic"; }

}  // namespace
}  // namespace demo

namespace zelk::core::json {
namespace {

TEST(DebugRendering, RecordsListsAndOptionals) {
  const std::vector<demo::Slot> slots{{"a", 5}, {"b\"q\"\n", std::nullopt}};
  // An optional prints as Some(...) or None, vectors in brackets, and strings nested in records
  // keep their quoting and escapes.
  EXPECT_EQ(DebugStruct("PluginExtensions")
                .field("component_slots", std::optional(slots))
                .field("routes", std::optional<std::vector<demo::Slot>>{})
                .field("mode", demo::Mode::basic)
                .field("local_commands", std::vector<std::string>{})
                .finish(),
            "PluginExtensions { component_slots: Some([ComponentSlotDeclaration { id: \"a\", priority: Some(5) }, "
            "ComponentSlotDeclaration { id: \"b\\\"q\\\"\\n\", priority: None }]), routes: None, mode: Basic, "
            "local_commands: [] }");
  // A record with no fields is just its name, without braces.
  EXPECT_EQ(DebugStruct("Marker").finish(), "Marker");
}

TEST(DebugRendering, Scalars) {
  // Floats are written with as few digits as read back to the same value, so 0.1f is "0.1"; a
  // whole number keeps ".0", and exponents carry no '+' and no leading zeros.
  EXPECT_EQ(debug_text(1.0f), "1.0");
  EXPECT_EQ(debug_text(0.1f), "0.1");
  EXPECT_EQ(debug_text(1e16), "1e16");
  EXPECT_EQ(debug_text(1.5e-5), "1.5e-5");
  EXPECT_EQ(debug_text(-2.5), "-2.5");
  EXPECT_EQ(debug_text(true), "true");
  EXPECT_EQ(debug_text(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(debug_text("tab\there \x01 'quote'"), "\"tab\\there \\u{1} 'quote'\"");
  EXPECT_EQ(debug_text(std::map<std::string, bool>{{"k", false}}), "{\"k\": false}");
  // JSON values name their kind: Object, Array, Number, Null and String wrap their contents.
  EXPECT_EQ(debug_text(nlohmann::ordered_json::parse(R"({"s":[1,2.5,null,"x"]})")),
            "Object {\"s\": Array [Number(1), Number(2.5), Null, String(\"x\")]}");
}

}  // namespace
}  // namespace zelk::core::json
