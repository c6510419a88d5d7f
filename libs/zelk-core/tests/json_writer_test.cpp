/*
 * Tests the JSON reader and writer on a document shaped like a plugin store, and on bare values.
 * Each record type gets a reader built once from a RecordSpec of named fields. A field marked
 * defaulted may be absent, while a missing unmarked field is an error. The to_json functions write
 * the records back in a fixed member order: they leave out an absent marketplace or API version
 * but write null for an absent last_error. The tests round-trip a document, check error texts with
 * line and column, and check layout, string escaping and number formatting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelk/core/json/reader.hpp"
#include "zelk/core/json/writer.hpp"

// Anonymous inside: other test files of this program have their own demo records.
namespace store {
namespace {

namespace json = zelk::core::json;
using Json = nlohmann::ordered_json;

// A document shaped like the plugin store: nested records, a map of records,
// defaults, nulls written for absent values and members left out.
struct Marketplace {
  std::string version_id;
  std::string slug;
};

// Only id and enabled must appear in the input; the reader fills every other member from its
// default when it is absent.
struct Plugin {
  std::string id;
  bool enabled = false;
  std::optional<Marketplace> marketplace;
  std::vector<std::string> dependencies;
  // Unsigned 32-bit, so a negative input such as -1 is rejected as "expected u32".
  std::optional<std::uint32_t> plugin_api_version;
  std::optional<std::string> last_error;
  // Written through write_f32, so the float's own shortest digits are used, not those of its
  // double widening.
  float rating = 0;
};

struct Journal {
  std::string boot_id;
  std::string status;
};

struct Document {
  bool safe_mode_active = false;
  bool safe_mode_from_boot_crash = false;
  Journal boot_journal;
  std::map<std::string, Plugin> plugins;
  std::vector<Json> update_journal;
};

json::Reader<Marketplace> zelk_json_reader(std::type_identity<Marketplace>) {
  // The function-local static builds the spec on first use and reuses it on every later call. The
  // quoted record name is what error texts show, as in "expected struct BootJournal".
  static const auto r = json::RecordSpec<Marketplace>("MarketplaceRef")
                            .field("version_id", &Marketplace::version_id)
                            .field("slug", &Marketplace::slug)
                            .build();
  return r;
}

json::Reader<Plugin> zelk_json_reader(std::type_identity<Plugin>) {
  // Each defaulted() call marks the field added just before it. In the round-trip test, plugin "b"
  // has only id and enabled and still reads.
  static const auto r = json::RecordSpec<Plugin>("ManagedPlugin")
                            .field("id", &Plugin::id)
                            .field("enabled", &Plugin::enabled)
                            .field("marketplace", &Plugin::marketplace)
                            .defaulted()
                            .field("dependencies", &Plugin::dependencies)
                            .defaulted()
                            .field("plugin_api_version", &Plugin::plugin_api_version)
                            .defaulted()
                            .field("last_error", &Plugin::last_error)
                            .defaulted()
                            .field("rating", &Plugin::rating)
                            .defaulted()
                            .build();
  return r;
}

json::Reader<Journal> zelk_json_reader(std::type_identity<Journal>) {
  // No member is defaulted, but unknown members are skipped. The round-trip input carries an extra
  // "entries" member that reads without error and is gone from the output.
  static const auto r = json::RecordSpec<Journal>("BootJournal")
                            .field("boot_id", &Journal::boot_id)
                            .field("status", &Journal::status)
                            .build();
  return r;
}

json::Reader<Document> zelk_json_reader(std::type_identity<Document>) {
  // safe_mode_from_boot_crash and update_journal are defaulted. safe_mode_active, boot_journal and
  // plugins must appear; a missing plugins gives "missing field `plugins`".
  static const auto r = json::RecordSpec<Document>("PluginStoreData")
                            .field("safe_mode_active", &Document::safe_mode_active)
                            .field("safe_mode_from_boot_crash", &Document::safe_mode_from_boot_crash)
                            .defaulted()
                            .field("boot_journal", &Document::boot_journal)
                            .field("plugins", &Document::plugins)
                            .field("update_journal", &Document::update_journal)
                            .defaulted()
                            .build();
  return r;
}

Json to_json(const Plugin& p) {
  // ordered_json keeps insertion order, so members come out in the order of these assignments and
  // not alphabetically.
  Json j = Json::object();
  j["id"] = p.id;
  j["enabled"] = p.enabled;
  // An absent marketplace leaves the key out. By contrast, last_error below is written as null
  // when absent.
  if (p.marketplace) j["marketplace"] = Json{{"version_id", p.marketplace->version_id}, {"slug", p.marketplace->slug}};
  j["dependencies"] = p.dependencies;
  if (p.plugin_api_version) j["plugin_api_version"] = *p.plugin_api_version;
  j["last_error"] = p.last_error ? Json(*p.last_error) : Json(nullptr);
  // A zero rating comes out as "0.0", because write_f32 always gives a float a fractional part.
  j["rating"] = json::write_f32(p.rating);
  return j;
}

Json to_json(const Document& d) {
  Json j = Json::object();
  j["safe_mode_active"] = d.safe_mode_active;
  j["safe_mode_from_boot_crash"] = d.safe_mode_from_boot_crash;
  j["boot_journal"] = Json{{"boot_id", d.boot_journal.boot_id}, {"status", d.boot_journal.status}};
  // Set before the loop so that an empty map still writes "plugins": {} rather than no member.
  j["plugins"] = Json::object();
  // std::map walks keys in sorted order, so "a" is written before "b" even though the input listed
  // "b" first.
  for (const auto& [id, p] : d.plugins) j["plugins"][id] = to_json(p);
  // An empty vector writes as [], which is why update_journal appears in the output even though
  // the input lacked it.
  j["update_journal"] = Json(d.update_journal);
  return j;
}

}  // namespace
}  // namespace store

namespace zelk::core::json {
namespace {

using Json = nlohmann::ordered_json;

TEST(StoreDocument, ReadsAndWritesBackPretty) {
  // "b" appears twice under plugins. The second entry has no rating, so the 0.1 from the first is
  // lost along with the first entry.
  const std::string text = R"({
  "boot_journal": {"boot_id": "1-2", "status": "complete", "entries": []},
  "plugins": {
    "b": {"id": "b", "enabled": true, "marketplace": null, "rating": 0.1},
    "a": {"id": "a", "enabled": false, "plugin_api_version": 6, "last_error": "bad \"lib\"\n",
          "marketplace": {"version_id": "v", "slug": "s"}, "dependencies": ["b"]},
    "b": {"id": "b2", "enabled": false}
  },
  "safe_mode_active": false
})";
  auto doc = read_text<store::Document>(text);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  // The later entry replaces the earlier one whole. Its null marketplace and its rating do not
  // carry over.
  EXPECT_EQ(doc->plugins.at("b").id, "b2") << "a repeated plugin id: the later one wins";

  // Output order follows to_json, not the input. safe_mode_from_boot_crash appears as false from
  // its default, and plugin "b" shows the defaults for the members it lacked.
  EXPECT_EQ(write_pretty(store::to_json(*doc)), R"({
  "safe_mode_active": false,
  "safe_mode_from_boot_crash": false,
  "boot_journal": {
    "boot_id": "1-2",
    "status": "complete"
  },
  "plugins": {
    "a": {
      "id": "a",
      "enabled": false,
      "marketplace": {
        "version_id": "v",
        "slug": "s"
      },
      "dependencies": [
        "b"
      ],
      "plugin_api_version": 6,
      "last_error": "bad \"lib\"\n",
      "rating": 0.0
    },
    "b": {
      "id": "b2",
      "enabled": false,
      "dependencies": [],
      "last_error": null,
      "rating": 0.0
    }
  },
  "update_journal": []
})");
}

TEST(StoreDocument, FaultsCarryLineAndColumn) {
  struct Case {
    std::string input;
    std::string error;
  };
  // A complete boot_journal member, spliced into the later cases so that each one fails only on
  // the field it is testing.
  const std::string journal = "\"boot_journal\": {\"boot_id\": \"x\", \"status\": \"s\"}";
  // The column is that of the last character of the offending token. In "  \"boot_journal\":
  // null", two spaces, the 14-character key and ": " fill 18 columns, so null ends at 22. A
  // missing field is reported at the closing brace; trailing text is reported at its first
  // character.
  const Case cases[] = {
      {"{\n  \"safe_mode_active\": true,\n  \"boot_journal\": null,\n  \"plugins\": {}\n}",
       "invalid type: null, expected struct BootJournal at line 3 column 22"},
      {"{\n  \"safe_mode_active\": true,\n  " + journal + "\n}", "missing field `plugins` at line 4 column 1"},
      {"{\"safe_mode_active\": true, " + journal + ",\n \"plugins\": {\"p\": {\"id\": \"p\", \"enabled\": true,\n"
       "   \"dependencies\": null}}}",
       "invalid type: null, expected a sequence at line 3 column 23"},
      {"{\"safe_mode_active\": true, " + journal + ",\n \"plugins\": {\"p\": {\"id\": \"p\", \"enabled\": true,\n"
       "   \"plugin_api_version\": -1}}}",
       "invalid value: integer `-1`, expected u32 at line 3 column 27"},
      {"{\"safe_mode_active\": true, " + journal + ", \"plugins\": {}}\n\n  x",
       "trailing characters at line 3 column 3"},
  };
  for (const Case& c : cases) {
    // Every case must fail, and the error must match the full text, location included.
    auto r = read_text<store::Document>(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(Writer, CompactAndPrettyShapes) {
  // Covers empty containers, nesting inside arrays, and a null member.
  const Json v = Json::parse(R"({"a":[],"b":{},"c":[1,{"d":null}],"e":"x"})");
  // Compact output has no whitespace at all, even after colons and commas.
  EXPECT_EQ(write_compact(v), R"({"a":[],"b":{},"c":[1,{"d":null}],"e":"x"})");
  // Pretty output indents by two spaces, puts each element on its own line, and keeps empty [] and
  // {} on one line.
  EXPECT_EQ(write_pretty(v), "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": null\n    }\n  ],\n"
                             "  \"e\": \"x\"\n}");
  // A top-level empty array or a scalar is written without newlines.
  EXPECT_EQ(write_pretty(Json::array()), "[]");
  EXPECT_EQ(write_pretty(Json(5)), "5");
}

TEST(Writer, EscapesOnlyWhatJsonRequires) {
  // Mixes the characters that have short escapes, other control bytes, DEL, a slash and multi-byte
  // UTF-8.
  const Json v = std::string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f / \xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(write_compact(v), "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f / \xC3\xA9 \xE2\x82\xAC\"");
  // Object keys are escaped by the same rules as values.
  EXPECT_EQ(write_compact(Json{{"k\n", 1}}), "{\"k\\n\":1}");
}

TEST(Writer, NumbersInTheirShortestForms) {
  struct Case {
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {write_f64(8), "8.0"},
      {write_f64(0.1), "0.1"},
      {write_f64(-0.0), "-0.0"},
      {write_f64(1e15), "1000000000000000.0"},
      {write_f64(1e16), "1e16"},
      {write_f64(1.5e300), "1.5e300"},
      {write_f64(0.00001), "0.00001"},
      {write_f64(0.000001), "1e-6"},
      {write_f64(123456.789), "123456.789"},
      {write_f64(std::numeric_limits<double>::quiet_NaN()), "null"},
      {write_f64(std::numeric_limits<double>::infinity()), "null"},
      {write_f32(0.1f), "0.1"},
      {write_f32(55.5f), "55.5"},
      {write_f32(1.0f / 3.0f), "0.33333334"},
      {write_f32(16777217.0f), "16777216.0"},
      {write_f32(-std::numeric_limits<float>::infinity()), "null"},
      {Json(static_cast<double>(0.1f)), "0.10000000149011612"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_compact(c.value), c.text);

  // The float formatter switches to exponent form at different points than the double one. 1e-6f
  // stays plain where 0.000001 as a double does not, and 1e14f takes exponent form while the
  // double 1e15 does not.
  EXPECT_EQ(format_f32(1e-6f), "0.000001");
  EXPECT_EQ(format_f32(1e14f), "1e14");
  EXPECT_EQ(format_f32(3.0f), "3.0");
  EXPECT_EQ(format_f64(1e-7), "1e-7");
}

TEST(Writer, ReadThenWrittenNumbersKeepTheirKind) {
  // parse_ordered remembers whether each number was written as an integer or a float. Thus "1.0"
  // comes back as 1.0 and "1e2" as the float 100.0, while 1 and -1 stay integers.
  auto j = parse_ordered(R"([1,-1,1.0,2001.0,1e2,0.5])");
  ASSERT_TRUE(j.has_value()) << j.error();
  EXPECT_EQ(write_compact(*j), "[1,-1,1.0,2001.0,100.0,0.5]");
}

}  // namespace
}  // namespace zelk::core::json
