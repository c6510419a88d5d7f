/*
 * Exercises the typed reader layered on the JSON parser. Readers for the demo types are described
 * once and kept in function-local statics. RecordSpec covers fields marked defaulted, optional or
 * aliased, with unknown keys skipped or denied. EnumSpec covers unit names with alternative
 * spellings and newtype payloads, TaggedSpec covers variants chosen by a tag key, and
 * string_parsed and mapped build custom readers. read_text parses text and reports errors with a
 * line and column, while read_value reads an nlohmann::ordered_json in Dialect::value or
 * Dialect::plain and reports errors without a place. The tests pin exact error strings, columns,
 * numeric ranges and the nesting limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelk/core/json/reader.hpp"

// Anonymous inside: other test files of this program have their own demo records.
namespace demo {
namespace {

namespace json = zelk::core::json;

// ----- a plugin-metadata-like record with nested optional records -----

struct Capabilities {
  // Both flags are defaulted in the reader, so a record read from {} leaves them false.
  bool provides_downloads = false;
  bool provides_streaming = false;
};

struct I18n {
  std::string name_space;
  // Marked optional in the reader: an absent key or null leaves nullopt.
  std::optional<std::string> translations_path;
};

struct Proxy {
  bool enabled = false;
  // Defaulted, so {"enabled":true} alone yields an empty list.
  std::vector<std::string> local_commands;
};

struct Nav {
  std::string id;
  std::string label;
  // Defaulted rather than optional, yet the value must still fit i32, so 2147483648 and 1.0 are
  // refused.
  std::optional<std::int32_t> priority;
  // Nav nests inside itself through this list.
  std::optional<std::vector<Nav>> children;
};

struct Settings {
  std::string mode;
  // Any JSON value, kept as read with its key order; null leaves nullopt.
  std::optional<nlohmann::ordered_json> schema;
};

struct Extensions {
  std::optional<std::vector<Nav>> navigation;
  std::optional<Settings> settings;
};

struct Metadata {
  std::string id;
  std::string name;
  std::string version;
  Capabilities capabilities;
  std::optional<I18n> i18n;
  std::optional<Extensions> extensions;
  std::optional<Proxy> remote_command_proxy;
  // Defaulted, but null is still an error here ("expected a sequence"), not an empty list.
  std::vector<std::string> platforms;
};

// Each zelk_json_reader overload takes a std::type_identity tag that selects it by type, and
// builds its Reader once into a static. Fields marked defaulted may be left out of an object.
json::Reader<Capabilities> zelk_json_reader(std::type_identity<Capabilities>) {
  static const auto r = json::RecordSpec<Capabilities>("PluginCapabilities")
                            .field("providesDownloads", &Capabilities::provides_downloads)
                            .defaulted()
                            .field("providesStreaming", &Capabilities::provides_streaming)
                            .defaulted()
                            .build();
  return r;
}

// namespace is required and translationsPath optional. In array form both positions must be
// present, so ["ns"] is refused as length 1 of 2 elements.
json::Reader<I18n> zelk_json_reader(std::type_identity<I18n>) {
  static const auto r = json::RecordSpec<I18n>("PluginI18nConfig")
                            .field("namespace", &I18n::name_space)
                            .field("translationsPath", &I18n::translations_path)
                            .optional()
                            .build();
  return r;
}

json::Reader<Proxy> zelk_json_reader(std::type_identity<Proxy>) {
  static const auto r = json::RecordSpec<Proxy>("RemoteCommandProxyDeclaration")
                            .field("enabled", &Proxy::enabled)
                            .defaulted()
                            .field("localCommands", &Proxy::local_commands)
                            .defaulted()
                            .build();
  return r;
}

// priority and children are defaulted, so an entry needs only id and label. The children reader is
// composed explicitly from optional_of, list_of and deferred<Nav>() instead of being taken from
// the member type.
json::Reader<Nav> zelk_json_reader(std::type_identity<Nav>) {
  static const auto r = json::RecordSpec<Nav>("NavigationDeclaration")
                            .field("id", &Nav::id)
                            .field("label", &Nav::label)
                            .field("priority", &Nav::priority)
                            .defaulted()
                            .field("children", &Nav::children, json::optional_of(json::list_of(json::deferred<Nav>())))
                            .defaulted()
                            .build();
  return r;
}

json::Reader<Settings> zelk_json_reader(std::type_identity<Settings>) {
  static const auto r = json::RecordSpec<Settings>("SettingsDeclaration")
                            .field("mode", &Settings::mode)
                            .field("schema", &Settings::schema)
                            .optional()
                            .build();
  return r;
}

// Both fields are optional, so an empty object is a valid PluginExtensions.
json::Reader<Extensions> zelk_json_reader(std::type_identity<Extensions>) {
  static const auto r = json::RecordSpec<Extensions>("PluginExtensions")
                            .field("navigation", &Extensions::navigation)
                            .optional()
                            .field("settings", &Extensions::settings)
                            .optional()
                            .build();
  return r;
}

// Field order here is also the position order of the array form. The proxy key is spelled in
// snake_case unlike its neighbours, so "remoteCommandProxy" is just an unknown key and is skipped.
json::Reader<Metadata> zelk_json_reader(std::type_identity<Metadata>) {
  static const auto r = json::RecordSpec<Metadata>("PluginMetadata")
                            .field("id", &Metadata::id)
                            .field("name", &Metadata::name)
                            .field("version", &Metadata::version)
                            .field("capabilities", &Metadata::capabilities)
                            .defaulted()
                            .field("i18n", &Metadata::i18n)
                            .optional()
                            .field("extensions", &Metadata::extensions)
                            .optional()
                            .field("remote_command_proxy", &Metadata::remote_command_proxy)
                            .defaulted()
                            .field("platforms", &Metadata::platforms)
                            .defaulted()
                            .build();
  return r;
}

// ----- a download-session-like record -----

enum class Status { queued, downloading, failed };

struct Download {
  std::string id;
  Status status = Status::queued;
  // Read as f32: 0.1 and 1e2 are accepted; strings, null and values that round to infinity are
  // not.
  float progress = 0;
  // u64: -1, 1.0 and anything above 18446744073709551615 are refused.
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t average = 0;
  // i64: 9223372036854775808 and -0 are refused.
  std::int64_t created_at = 0;
  std::optional<nlohmann::ordered_json> custom;
};

// Each value has a main name plus the spellings in braces. It is accepted as a bare string or as a
// one-key map whose value is null. Error lists give each alternative spelling before its main
// name, in registration order.
json::Reader<Status> zelk_json_reader(std::type_identity<Status>) {
  static const auto r = json::EnumSpec<Status>("DownloadStatus")
                            .unit("queued", Status::queued, {"Queued"})
                            .unit("downloading", Status::downloading, {"Downloading"})
                            .unit("failed", Status::failed, {"Failed"})
                            .build();
  return r;
}

// totalBytes and customData are optional, averageDownloadSpeed is defaulted, and the rest are
// required. In array form the last field, customData, is optional rather than defaulted, so seven
// elements are too few and eight ending in null are enough.
json::Reader<Download> zelk_json_reader(std::type_identity<Download>) {
  static const auto r = json::RecordSpec<Download>("DownloadInfo")
                            .field("id", &Download::id)
                            .field("status", &Download::status)
                            .field("progressPercent", &Download::progress)
                            .field("downloadedBytes", &Download::downloaded)
                            .field("totalBytes", &Download::total)
                            .optional()
                            .field("averageDownloadSpeed", &Download::average)
                            .defaulted()
                            .field("createdAt", &Download::created_at)
                            .field("customData", &Download::custom)
                            .optional()
                            .build();
  return r;
}

// ----- an event vocabulary tagged by "type" -----

struct ScanStarted {
  std::string library_id;
};
struct LibraryUpdate {
  std::string library_id;
  // Read through u64_reader("usize"), so range and type errors name usize.
  std::uint64_t files_added = 0;
  std::int64_t timestamp = 0;
};
// Carries no fields; the "connected" tag selects it as a fixed value.
struct Connected {};
using Event = std::variant<LibraryUpdate, ScanStarted, Connected>;

json::Reader<ScanStarted> zelk_json_reader(std::type_identity<ScanStarted>) {
  static const auto r =
      json::RecordSpec<ScanStarted>("ScanStartedEvent").field("libraryId", &ScanStarted::library_id).build();
  return r;
}

json::Reader<LibraryUpdate> zelk_json_reader(std::type_identity<LibraryUpdate>) {
  static const auto r = json::RecordSpec<LibraryUpdate>("LibraryUpdateEvent")
                            .field("libraryId", &LibraryUpdate::library_id)
                            .field("filesAdded", &LibraryUpdate::files_added, json::u64_reader("usize"))
                            .field("timestamp", &LibraryUpdate::timestamp)
                            .build();
  return r;
}

// The tag key defaults to "type", and the registration order here fixes the numbers Dialect::plain
// accepts: libraryUpdate 0, scanStarted 1, connected 2. variant<T> reads the remaining keys as T's
// record, while unit returns the given Event and ignores other keys. This reader is not a
// zelk_json_reader overload, so callers pass it to read_text and read_value explicitly.
json::Reader<Event> event_reader() {
  static const auto r = json::TaggedSpec<Event>("ServerEvent")
                            .variant<LibraryUpdate>("libraryUpdate")
                            .variant<ScanStarted>("scanStarted")
                            .unit("connected", Event{Connected{}})
                            .build();
  return r;
}

// ----- a health record holding a variant tagged by "state" -----

struct NotBundled {};
struct Loaded {};
struct Failed {
  std::string message;
};
using Extension = std::variant<NotBundled, Loaded, Failed>;

struct Health {
  std::string status;
  // Defaulted, so a record without "extension" holds NotBundled.
  Extension extension = NotBundled{};
  std::uint32_t failure_count = 0;
};

json::Reader<Failed> zelk_json_reader(std::type_identity<Failed>) {
  static const auto r = json::RecordSpec<Failed>("Failed").field("message", &Failed::message).build();
  return r;
}

json::Reader<Extension> zelk_json_reader(std::type_identity<Extension>) {
  // Same scheme with the tag under "state"; a bare string such as "loaded" is refused, because the
  // tag must sit inside an object.
  static const auto r = json::TaggedSpec<Extension>("ExtensionHealth", "state")
                            .unit("not_bundled", Extension{NotBundled{}})
                            .unit("loaded", Extension{Loaded{}})
                            .variant<Failed>("failed")
                            .build();
  return r;
}

// alias lets consecutive_boot_failures fill failure_count and counts as that field, so giving both
// is a duplicate failure_count.
json::Reader<Health> zelk_json_reader(std::type_identity<Health>) {
  static const auto r = json::RecordSpec<Health>("PluginHealth")
                            .field("status", &Health::status)
                            .field("extension", &Health::extension)
                            .defaulted()
                            .field("failure_count", &Health::failure_count)
                            .defaulted()
                            .alias("consecutive_boot_failures")
                            .build();
  return r;
}

// ----- strict records: unknown keys refused, custom string and value checks -----

enum class Kind { track, photo };

struct Strict {
  Kind kind = Kind::track;
  std::uint8_t ready = 0;
};

// string_parsed hands the string's text to the lambda, whose error text becomes the whole message,
// placed at the string's closing quote. Matching is exact, so surrounding spaces or another case
// fail.
json::Reader<Kind> kind_reader() {
  return json::string_parsed<Kind>("a string", [](std::string_view text) -> std::expected<Kind, std::string> {
    if (text == "TRACK") return Kind::track;
    if (text == "PHOTO") return Kind::photo;
    return std::unexpected("unknown PlayableKind: " + std::string(text));
  });
}

// mapped runs u8_reader first, so 256 fails with the u8 range text, and only values 0 to 255 reach
// the check that refuses anything above 4.
json::Reader<std::uint8_t> ready_reader() {
  return json::mapped<std::uint8_t>(json::u8_reader(),
                                    [](std::uint8_t v) -> std::expected<std::uint8_t, std::string> {
                                      if (v > 4) return std::unexpected("readyState out of range: " + std::to_string(v));
                                      return v;
                                    });
}

// deny_unknown_fields turns any unlisted key into an error naming the listed keys, reported at the
// end of that key.
json::Reader<Strict> strict_reader() {
  static const auto r = json::RecordSpec<Strict>("EngineSnapshot")
                            .field("kind", &Strict::kind, kind_reader())
                            .field("readyState", &Strict::ready, ready_reader())
                            .defaulted()
                            .deny_unknown_fields()
                            .build();
  return r;
}

}  // namespace
}  // namespace demo

namespace zelk::core::json {
namespace {

using demo::Download;
using demo::Event;
using demo::Health;
using demo::Metadata;

// A text that must fail, and its exact error.
struct Case {
  std::string input;
  std::string error;
};

// Reads each text with the given reader. A text that unexpectedly reads is reported and the loop
// goes on, so one table shows every mismatch.
template <class T>
void expect_errors(const std::vector<Case>& cases, const Reader<T>& reader) {
  for (const Case& c : cases) {
    auto r = read_text<T>(c.input, reader);
    if (r.has_value()) {
      ADD_FAILURE() << "read: " << c.input;
      continue;
    }
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

// The three required identity keys, 43 bytes long, so after an opening brace they end at column 44
// and a closing brace sits at 45.
const std::string kIdentity = R"("id":"demo","name":"Demo","version":"1.0.0")";

// With only id, name and version, optional fields stay nullopt and defaulted ones keep their
// initial values; empty strings count as present.
TEST(MetadataRecord, RequiredKeysOnlyTakeDefaults) {
  auto r = read_text<Metadata>("{" + kIdentity + "}\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->id, "demo");
  EXPECT_FALSE(r->capabilities.provides_downloads);
  EXPECT_FALSE(r->i18n.has_value());
  EXPECT_FALSE(r->extensions.has_value());
  EXPECT_FALSE(r->remote_command_proxy.has_value());
  EXPECT_TRUE(r->platforms.empty());

  auto empty = read_text<Metadata>(R"({"id":"","name":"","version":""})");
  ASSERT_TRUE(empty.has_value()) << empty.error();
}

// Unknown keys at any depth, with any nested content, are skipped, including the "x" inside a
// navigation child.
TEST(MetadataRecord, NestedRecordsAndUnknownKeys) {
  auto r = read_text<Metadata>("{" + kIdentity + R"(,
    "capabilities": {},
    "i18n": {"namespace": "demo", "extra": [1, {"deep": null}]},
    "remoteCommandProxy": {"enabled": true},
    "extensions": {"navigation": [{"id": "n", "label": "N", "priority": -2147483648,
                                   "children": [{"id": "c", "label": "C", "x": {}}]}],
                   "settings": {"mode": "schema", "schema": {"b": 1, "a": [true, 1.5]}}},
    "platforms": ["desktop"]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->capabilities.provides_streaming);
  ASSERT_TRUE(r->i18n.has_value());
  EXPECT_EQ(r->i18n->name_space, "demo");
  EXPECT_FALSE(r->remote_command_proxy.has_value()) << "the camelCase key is not the proxy";
  const demo::Nav& nav = r->extensions->navigation->at(0);
  EXPECT_EQ(nav.priority, -2147483648);
  ASSERT_TRUE(nav.children.has_value());
  EXPECT_EQ(nav.children->at(0).label, "C");
  EXPECT_EQ(r->extensions->settings->schema->dump(), R"({"b":1,"a":[true,1.5]})");
  EXPECT_EQ(r->platforms, std::vector<std::string>{"desktop"});

  // The snake_case key fills the proxy, and its defaulted local_commands stays empty.
  auto proxy = read_text<Metadata>("{" + kIdentity + R"(,"remote_command_proxy":{"enabled":true}})");
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  EXPECT_TRUE(proxy->remote_command_proxy->enabled);
  EXPECT_TRUE(proxy->remote_command_proxy->local_commands.empty());

  // null in an optional field gives nullopt, at the top and inside nested records.
  auto nulls = read_text<Metadata>(
      "{" + kIdentity + R"(,"i18n":null,"extensions":{"settings":{"mode":"basic","schema":null}}})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_FALSE(nulls->i18n.has_value());
  EXPECT_FALSE(nulls->extensions->settings->schema.has_value());
}

// Missing fields are reported at the record's closing brace: in {"id":"a","name":"b"} that is
// column 21. A duplicate is reported past the repeated key and any whitespace after it, so the
// space before the colon moves it from 14 to 15. Type errors sit at the last byte of the offending
// value, as with true at columns 7 to 10. An array where a record is expected is read as the array
// form, hence the length error.
TEST(MetadataRecord, FaultsNameTheKeyAndThePlace) {
  expect_errors<Metadata>(
      {
          {R"({"id":"a","name":"b"})", "missing field `version` at line 1 column 21"},
          {R"({"name":"b","version":"c"} )", "missing field `id` at line 1 column 26"},
          {R"({"id":"a","id":"a","name":"b","version":"c"})", "duplicate field `id` at line 1 column 14"},
          {R"({"id":"a","id" :"a"})", "duplicate field `id` at line 1 column 15"},
          {"{" + kIdentity + R"(,"capabilities":null})", "invalid type: null, expected struct PluginCapabilities at line 1 column 64"},
          {"{" + kIdentity + R"(,"platforms":null})", "invalid type: null, expected a sequence at line 1 column 61"},
          // One record, not a list of them.
          {"{" + kIdentity + R"(,"extensions":{"settings":[{"mode":"basic"}]}})", "invalid type: map, expected a string at line 1 column 71"},
          {"{" + kIdentity + R"(,"i18n":{"namespace":5}})", "invalid type: integer `5`, expected a string at line 1 column 66"},
          {"{" + kIdentity + R"(,"i18n":"de"})", "invalid type: string \"de\", expected struct PluginI18nConfig at line 1 column 56"},
          {R"({"id":true})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
          {"{" + kIdentity + R"(,"extensions":{"navigation":[{"id":"n","label":"l","priority":2147483648}]}})",
           "invalid value: integer `2147483648`, expected i32 at line 1 column 116"},
          {"{" + kIdentity + R"(,"extensions":{"navigation":[{"id":"n","label":"l","priority":1.0}]}})",
           "invalid type: floating point `1.0`, expected i32 at line 1 column 109"},
          {"{" + kIdentity + "} x", "trailing characters at line 1 column 47"},
          {"{" + kIdentity + "}\n}", "trailing characters at line 2 column 1"},
          {"\xEF\xBB\xBF{" + kIdentity + "}", "expected value at line 1 column 1"},
          {"", "EOF while parsing a value at line 1 column 0"},
          {"[]", "invalid length 0, expected struct PluginMetadata with 8 elements at line 1 column 2"},
          // Syntax faults inside skipped values still count.
          {R"({"x":[1,}, "id":"a"})", "expected value at line 1 column 9"},
          {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
          // The first fault in text order wins over a later syntax fault.
          {R"({"id":1,)", "invalid type: integer `1`, expected a string at line 1 column 7"},
      },
      reader_of<Metadata>());
}

// In array form fields are given by position. Defaulted fields at the end may be left off, but
// optional ones must appear, as null when absent. Six elements stop after extensions and leave
// proxy and platforms defaulted; four elements stop before the optional i18n and are refused.
TEST(MetadataRecord, ArrayFormLeavesOffOnlyDefaultedTail) {
  auto five = read_text<Metadata>(R"(["a","b","c",{"providesDownloads":true},null,null])");
  ASSERT_TRUE(five.has_value()) << five.error();
  EXPECT_TRUE(five->capabilities.provides_downloads);
  EXPECT_TRUE(five->platforms.empty());

  // Nested records may use the array form too: [] is enough for Capabilities, since both its
  // fields are defaulted.
  auto all = read_text<Metadata>(R"(["a","b","c",[],["ns",null],[null,null],[true,["x"]],["web"]])");
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->i18n->name_space, "ns");
  EXPECT_EQ(all->remote_command_proxy->local_commands, std::vector<std::string>{"x"});

  expect_errors<Metadata>(
      {
          {R"(["a","b","c",{}])", "invalid length 4, expected struct PluginMetadata with 8 elements at line 1 column 16"},
          {R"(["a","b","c",{},null,null,null,[],9])", "trailing characters at line 1 column 35"},
          {R"(["a","b","c",{},["ns"],null])", "invalid length 1, expected struct PluginI18nConfig with 2 elements at line 1 column 22"},
      },
      reader_of<Metadata>());
}

TEST(MetadataRecord, NestingLimitCountsTheRecordItself) {
  // Each generation of the navigation tree takes two levels: a list and an entry.
  auto nested = [](int generations) {
    std::string text = "{" + kIdentity + R"(,"extensions":{"navigation":[)";
    for (int i = 0; i < generations; ++i) text += R"({"id":"n","label":"l","children":[)";
    for (int i = 0; i < generations; ++i) text += "]}";
    return text + "]}}";
  };
  // Levels: record 1, extensions 2, navigation 3, then entries at 4, 6, ... 126.
  EXPECT_TRUE(read_text<Metadata>(nested(62)).has_value());

  const std::string too_deep = nested(63);
  // The 128th level is the 63rd entry.
  std::size_t at = 0;
  // Each find starts one past the previous hit, so after 63 passes at is the 0-based offset of the
  // 63rd entry, and since the text is one line its column is at + 1.
  for (int i = 0; i < 63; ++i) at = too_deep.find(R"({"id":"n")", at + 1);
  auto r = read_text<Metadata>(too_deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column " + std::to_string(at + 1));
}

const std::string kDownload =
    R"("id":"d1","status":"downloading","progressPercent":55,"downloadedBytes":10,"createdAt":-5)";

// Numbers are checked against the width of the target field: u64 max fits totalBytes, 55 becomes a
// float, and a negative createdAt fits i64.
TEST(DownloadRecord, ReadsNumbersByTheirWidth) {
  auto r = read_text<Download>("{" + kDownload + R"(,"totalBytes":18446744073709551615,"customData":{"k":[1]}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, demo::Status::downloading);
  EXPECT_EQ(r->progress, 55.0f);
  EXPECT_EQ(r->total, 18446744073709551615u);
  EXPECT_EQ(r->average, 0u);
  EXPECT_EQ(r->created_at, -5);
  EXPECT_EQ(r->custom->dump(), R"({"k":[1]})");

  // Status accepts the alternative spelling "Queued", and 0.1 is rounded to the nearest f32.
  auto f32 = read_text<Download>(
      R"({"id":"d","status":"Queued","progressPercent":0.1,"downloadedBytes":0,"createdAt":0})");
  ASSERT_TRUE(f32.has_value()) << f32.error();
  EXPECT_EQ(f32->progress, 0.1f);
  EXPECT_EQ(f32->status, demo::Status::queued);

  // A one-key map with a null value also selects a unit variant, and 1e2 fills a float field.
  auto obj = read_text<Download>(
      R"({"id":"d","status":{"Failed":null},"progressPercent":1e2,"downloadedBytes":0,"createdAt":0})");
  ASSERT_TRUE(obj.has_value()) << obj.error();
  EXPECT_EQ(obj->status, demo::Status::failed);
  EXPECT_EQ(obj->progress, 100.0f);
}

// head is 64 bytes and "status": fills columns 65 to 73, so the status value starts at column 74.
// Numbers, null and booleans fail there with the parser's generic text, while a string fails at
// its closing quote, column 86 for "DOWNLOADING".
TEST(DownloadRecord, FaultsOfNumbersAndStatus) {
  const std::string head = R"({"id":"d","progressPercent":1,"downloadedBytes":0,"createdAt":0,)";
  // Past u64 max the number is floating, so 18446744073709551616 gets a type error in float form.
  // 9223372036854775808 is still an unsigned integer and gets a value error against i64, and -0 is
  // floating. Missing keys are reported in field order, downloadedBytes before createdAt.
  expect_errors<Download>(
      {
          {head + R"("status":"DOWNLOADING"})",
           "unknown variant `DOWNLOADING`, expected one of `Queued`, `queued`, `Downloading`, `downloading`, "
           "`Failed`, `failed` at line 1 column 86"},
          {head + R"("status":2})", "expected value at line 1 column 74"},
          {head + R"("status":null})", "expected value at line 1 column 74"},
          {head + R"("status":true})", "expected value at line 1 column 74"},
          {head + R"("status":{"queued":1}})", "invalid type: integer `1`, expected unit at line 1 column 84"},
          {head + R"("status":{"queued":null,"x":1}})", "expected value at line 1 column 87"},
          {head + R"("status":{}})", "expected value at line 1 column 75"},
          {R"({"id":"d","status":"queued","downloadedBytes":-1})",
           "invalid value: integer `-1`, expected u64 at line 1 column 48"},
          {R"({"id":"d","status":"queued","totalBytes":1.0})",
           "invalid type: floating point `1.0`, expected u64 at line 1 column 44"},
          {R"({"id":"d","status":"queued","totalBytes":18446744073709551616})",
           "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 61"},
          {R"({"id":"d","status":"queued","createdAt":9223372036854775808})",
           "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 59"},
          {R"({"id":"d","status":"queued","progressPercent":"1"})",
           "invalid type: string \"1\", expected f32 at line 1 column 49"},
          {R"({"id":"d","status":"queued","progressPercent":null})",
           "invalid type: null, expected f32 at line 1 column 50"},
          {R"({"id":"d","status":"queued","createdAt":-0})",
           "invalid type: floating point `-0.0`, expected i64 at line 1 column 42"},
          {R"({"id":"d","status":"queued","progressPercent":1e999})", "number out of range at line 1 column 51"},
          {R"({"id":"d","status":"queued","progressPercent":1})", "missing field `downloadedBytes` at line 1 column 48"},
          {R"(["d","queued",1,0,null,0,0])", "invalid length 7, expected struct DownloadInfo with 8 elements at line 1 column 27"},
      },
      reader_of<Download>());

  // Eight elements, with 0 for the defaulted average and null for the optional customData, read
  // fine.
  auto whole = read_text<Download>(R"(["d","queued",1,0,null,0,0,null])");
  ASSERT_TRUE(whole.has_value()) << whole.error();
}

// The tag may come before or after the payload keys. The array form puts the tag first and the
// payload fields after it by position.
TEST(TaggedRecord, TagMayStandAnywhere) {
  auto first = read_text<Event>(R"({"type":"libraryUpdate","libraryId":"l","filesAdded":3,"timestamp":-1})",
                                demo::event_reader());
  auto last = read_text<Event>(R"({"libraryId":"l","filesAdded":3,"timestamp":-1,"type":"libraryUpdate"})",
                               demo::event_reader());
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_EQ(std::get<demo::LibraryUpdate>(*first).files_added, 3u);
  EXPECT_EQ(std::get<demo::LibraryUpdate>(*last).timestamp, -1);

  auto connected = read_text<Event>(R"({"x":[1],"type":"connected","y":{}})", demo::event_reader());
  ASSERT_TRUE(connected.has_value()) << connected.error();
  EXPECT_TRUE(std::holds_alternative<demo::Connected>(*connected));

  auto array = read_text<Event>(R"(["scanStarted","lib"])", demo::event_reader());
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(std::get<demo::ScanStarted>(*array).library_id, "lib");
}

// The tag must be a string naming a registered variant in exact case. In array form the element
// count must match the payload record, and a unit variant takes no further elements.
TEST(TaggedRecord, Faults) {
  expect_errors<Event>(
      {
          {R"({"type":"LibraryUpdate"})",
           "unknown variant `LibraryUpdate`, expected one of `libraryUpdate`, `scanStarted`, `connected` at line 1 "
           "column 23"},
          {R"({"a":1})", "missing field `type` at line 1 column 7"},
          {R"({"type":"connected", "type":"connected"})", "duplicate field `type` at line 1 column 27"},
          {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
          {R"("x")", "invalid type: string \"x\", expected internally tagged enum ServerEvent at line 1 column 3"},
          {"null", "invalid type: null, expected internally tagged enum ServerEvent at line 1 column 4"},
          {"[]", "missing field `type` at line 1 column 2"},
          {R"({"type":"connected"} {})", "trailing characters at line 1 column 22"},
          {R"({"type":"connected","x":"\ud800"})", "unexpected end of hex escape at line 1 column 32"},
          // The payload is read after the object: its faults carry no place of their own.
          {R"({"type":"scanStarted"})", "missing field `libraryId`"},
          {R"({"type":"scanStarted","libraryId":"a","libraryId":"b"})", "duplicate field `libraryId`"},
          {R"({"type":"libraryUpdate","libraryId":"l","filesAdded":-1,"timestamp":0})",
           "invalid value: integer `-1`, expected usize"},
          {R"({"type":"libraryUpdate","libraryId":"l","filesAdded":3.0,"timestamp":0})",
           "invalid type: floating point `3.0`, expected usize"},
          {R"(["scanStarted"])", "invalid length 0, expected struct ScanStartedEvent with 1 element"},
          {R"(["scanStarted","a","b"])", "invalid length 2, expected 1 element in sequence"},
          {R"(["connected",1])", "invalid length 1, expected 0 elements in sequence"},
      },
      demo::event_reader());
}

// A payload error in a nested tagged record takes the outer reader's place. Both inputs report
// column 51, one past the inner object's closing brace at 50, whether a space or the outer brace
// follows.
TEST(TaggedRecord, NestedPayloadFaultTakesTheEnclosingPlace) {
  auto missing = read_text<Health>(R"({"status":"healthy","extension":{"state":"failed"} ,"failure_count":1})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing field `message` at line 1 column 51");

  auto last = read_text<Health>(R"({"status":"healthy","extension":{"state":"failed"}})");
  EXPECT_EQ(last.error(), "missing field `message` at line 1 column 51");

  auto bare = read_text<Health>(R"({"status":"healthy","extension":"loaded"})");
  EXPECT_EQ(bare.error(),
            "invalid type: string \"loaded\", expected internally tagged enum ExtensionHealth at line 1 column 40");

  // The tag may follow the payload keys here as well.
  auto failed = read_text<Health>(R"({"extension":{"message":"boom","state":"failed"},"status":"load_failed"})");
  ASSERT_TRUE(failed.has_value()) << failed.error();
  EXPECT_EQ(std::get<demo::Failed>(failed->extension).message, "boom");

  auto absent = read_text<Health>(R"({"status":"healthy"})");
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_TRUE(std::holds_alternative<demo::NotBundled>(absent->extension));
}

TEST(Aliases, ReadIntoTheFieldAndCountAsIt) {
  auto r = read_text<Health>(R"({"status":"s","consecutive_boot_failures":2})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->failure_count, 2u);
  expect_errors<Health>(
      {
          {R"({"status":"s","failure_count":1,"consecutive_boot_failures":2})",
           "duplicate field `failure_count` at line 1 column 59"},
          {R"({"status":"s","failure_count":4294967296})",
           "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      },
      reader_of<Health>());
}

// " Podcast " spans columns 9 to 19, so its error sits at the closing quote. The unknown key
// "extra" is reported at column 23, the end of that key.
TEST(StrictRecord, UnknownKeysAndCustomChecks) {
  auto r = read_text<demo::Strict>(R"({"kind":"PHOTO","readyState":4})", demo::strict_reader());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->kind, demo::Kind::photo);
  expect_errors<demo::Strict>(
      {
          {R"({"kind":"TRACK","extra":1})", "unknown field `extra`, expected `kind` or `readyState` at line 1 column 23"},
          // A string parser's fault sits just after the string...
          {R"({"kind":" Podcast ", "readyState":1})", "unknown PlayableKind:  Podcast  at line 1 column 19"},
          // ...a check after reading a value takes the place of the record.
          {R"({"readyState":5, "kind":"TRACK"})", "readyState out of range: 5 at line 1 column 15"},
          {R"({"readyState":256})", "invalid value: integer `256`, expected u8 at line 1 column 17"},
      },
      demo::strict_reader());
}

// A value under a key the record does not list is skipped, but only once it has
// passed what a read value must: nesting, number range, surrogate pairs.
TEST(SkippedValues, HeldToTheParsersRules) {
  const std::string head = R"({"status":"healthy","x":)";  // the skipped value starts at column 25
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto keyed = [](int n) {  // n objects opened, one inside the other
    std::string text;
    for (int i = 0; i < n; ++i) text += R"({"k":)";
    return text;
  };
  // head is 24 bytes, so the 127th bracket is at 25 + 126 = 151 and the 127th brace of keyed is at
  // 25 + 5 × 126 = 655. The 100'000-bracket row fails at the same bracket however deep the text
  // goes. A 401-digit integer is beyond double range and so is out of range like 1e400.
  expect_errors<Health>(
      {
          // The record is the first level, so the 127th bracket is the 128th level.
          {head + arrays(127) + "}", "recursion limit exceeded at line 1 column 151"},
          {head + arrays(100'000) + "}", "recursion limit exceeded at line 1 column 151"},
          {head + keyed(127) + "1}", "recursion limit exceeded at line 1 column 655"},
          {head + "1e400}", "number out of range at line 1 column 29"},
          {head + "[0,-1e400]}", "number out of range at line 1 column 33"},
          {head + "1" + std::string(400, '0') + "}", "number out of range at line 1 column 425"},
          {head + R"("\udc00"})", "lone leading surrogate in hex escape at line 1 column 31"},
          {head + R"("\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 37"},
          {head + R"({"\ud800":1}})", "unexpected end of hex escape at line 1 column 33"},
      },
      reader_of<Health>());

  // 126 arrays make 127 levels with the record. Underflow such as 1e-400, a zero mantissa with a
  // huge exponent, and a valid surrogate pair are all accepted.
  for (const std::string& fine : {head + arrays(126) + "}", head + R"("\ud83d\ude00"})", head + "[1e-400,-0.0e999]}",
                                  head + R"({"a":[{"b":[]}],"c":1.5})" + "}"}) {
    auto r = read_text<Health>(fine);
    EXPECT_TRUE(r.has_value()) << fine << ": " << r.error();
  }
}

// An f32 that would read as infinity is refused: written back it would be null,
// which no f32 reads.
TEST(FloatRange, F32RefusesWhatRoundsToInfinity) {
  // 3.4028236e38 rounds up to infinity as f32, while 3.4028235e38 rounds to the largest finite
  // float. Values too small, like 1e-50, become 0 instead of failing.
  const Case refused[] = {
      {"1e39", "invalid value: floating point `1e39`, expected f32 at line 1 column 4"},
      {"-1e39", "invalid value: floating point `-1e39`, expected f32 at line 1 column 5"},
      {"3.4028236e38", "invalid value: floating point `3.4028236e38`, expected f32 at line 1 column 12"},
      {"1e308", "invalid value: floating point `1e308`, expected f32 at line 1 column 5"},
  };
  for (const Case& c : refused) {
    auto r = read_text<float>(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error);
  }
  const std::pair<std::string, float> accepted[] = {
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"-3.4028235e38", std::numeric_limits<float>::lowest()},
      {"18446744073709551615", 18446744073709551615.0f},
      {"1e-50", 0.0f},
  };
  for (const auto& [text, expected] : accepted) {
    auto r = read_text<float>(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(*r, expected) << text;
  }

  using J = nlohmann::ordered_json;
  // read_value applies the same bound, with a message that has no place.
  EXPECT_EQ(read_value<float>(J(1e39)).error(), "invalid value: floating point `1e39`, expected f32");
  EXPECT_EQ(read_value<float>(J(3.4028235e38)).value(), std::numeric_limits<float>::max());
  // Doubles keep their whole range.
  EXPECT_EQ(read_text<double>("1e308").value(), 1e308);
}

// newtype registers a variant whose payload, read by the given reader, is written as a one-key
// map. A bare "Rename" string is a unit reference and is refused. The payload's missing field sits
// at its closing brace, column 13.
TEST(ExternallyTagged, NewtypeVariantsCarryAPayload) {
  struct Rename {
    std::string to;
  };
  using Op = std::variant<std::monostate, Rename>;
  const auto rename = RecordSpec<Rename>("Rename").field("to", &Rename::to).build();
  const auto op = EnumSpec<Op>("Op").unit("Clear", Op{}).newtype("Rename", rename).build();

  auto r = read_text<Op>(R"({"Rename": {"to": "x"}})", op);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(std::get<Rename>(*r).to, "x");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(read_text<Op>(R"("Clear")", op).value()));
  EXPECT_EQ(read_text<Op>(R"("Rename")", op).error(), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(read_text<Op>(R"({"Rename": {}})", op).error(), "missing field `to` at line 1 column 13");
  EXPECT_EQ(read_text<Op>(R"("Drop")", op).error(), "unknown variant `Drop`, expected `Clear` or `Rename` at line 1 column 6");
  EXPECT_EQ(read_value<Op>(nlohmann::ordered_json{{"Rename", {{"to", 1}}}}, op).error(),
            "invalid type: integer `1`, expected a string");
}

// read_value takes the same readers but reports without places. The two dialects differ in
// wording: null is "null" or "unit value", 1e20 prints as 1e20 or 100000000000000000000.0, and an
// overlong array reads "fewer elements in array" or "8 elements in sequence".
TEST(ValueEntry, SameTextsWithoutPlaces) {
  using J = nlohmann::ordered_json;
  // A one-key map with a null value selects a unit variant here as it does in text.
  const J ok = J::parse(R"({"id":"d","status":{"Queued":null},"progressPercent":2,"downloadedBytes":1,"createdAt":3})");
  auto r = read_value<Download>(ok);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, demo::Status::queued);

  struct ValueCase {
    const char* input;
    Dialect dialect;
    const char* error;
  };
  const ValueCase cases[] = {
      {R"({"id":"d","status":"queued"})", Dialect::value, "missing field `progressPercent`"},
      {R"({"id":"d","status":5})", Dialect::value, "invalid type: integer `5`, expected string or map"},
      {R"({"id":"d","status":{"a":null,"b":null}})", Dialect::value, "invalid value: map, expected map with a single key"},
      {R"({"id":"d","status":{"queued":{}}})", Dialect::value, "invalid type: map, expected unit"},
      {R"({"id":"d","status":"Paused"})", Dialect::value,
       "unknown variant `Paused`, expected one of `Queued`, `queued`, `Downloading`, `downloading`, `Failed`, `failed`"},
      {R"({"id":"d","status":"queued","progressPercent":null})", Dialect::value, "invalid type: null, expected f32"},
      {R"({"id":"d","status":"queued","progressPercent":null})", Dialect::plain, "invalid type: unit value, expected f32"},
      {R"({"id":"d","status":"queued","createdAt":1.5})", Dialect::plain, "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"d","status":"queued","createdAt":1e20})", Dialect::value,
       "invalid type: floating point `1e20`, expected i64"},
      {R"({"id":"d","status":"queued","createdAt":1e20})", Dialect::plain,
       "invalid type: floating point `100000000000000000000.0`, expected i64"},
      {R"(["d","queued",1,0,null,0,0,null,9])", Dialect::value, "invalid length 9, expected fewer elements in array"},
      {R"(["d","queued",1,0,null,0,0,null,9])", Dialect::plain, "invalid length 9, expected 8 elements in sequence"},
      {R"("d")", Dialect::value, "invalid type: string \"d\", expected struct DownloadInfo"},
  };
  for (const ValueCase& c : cases) {
    auto v = read_value<Download>(J::parse(c.input), reader_of<Download>(), c.dialect);
    ASSERT_FALSE(v.has_value()) << c.input;
    EXPECT_EQ(v.error(), c.error) << c.input;
  }

  // `{}` stands for a unit value outside whole JSON values.
  auto plain = read_value<Download>(
      J::parse(R"({"id":"d","status":{"failed":{}},"progressPercent":2,"downloadedBytes":1,"createdAt":3})"),
      reader_of<Download>(), Dialect::plain);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->status, demo::Status::failed);
}

// In Dialect::plain the tag may also be a variant index in registration order, so 1 selects
// scanStarted and 3 is out of range. The default dialect refuses a numeric tag.
TEST(ValueEntry, TaggedFromValues) {
  using J = nlohmann::ordered_json;
  auto read = [](const char* text) { return read_value<Event>(J::parse(text), demo::event_reader()); };
  auto r = read(R"({"libraryId":"l","type":"libraryUpdate","filesAdded":1,"timestamp":2})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(std::get<demo::LibraryUpdate>(*r).library_id, "l");
  EXPECT_EQ(read(R"({"type":1})").error(), "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(read(R"({"type":"scanStarted","libraryId":7})").error(), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(read("[]").error(), "missing field `type`");
  EXPECT_EQ(read("true").error(), "invalid type: boolean `true`, expected internally tagged enum ServerEvent");

  // Events buffered elsewhere may name the variant by its number.
  auto numbered = read_value<Event>(J::parse(R"({"type":1,"libraryId":"x"})"), demo::event_reader(), Dialect::plain);
  ASSERT_TRUE(numbered.has_value()) << numbered.error();
  EXPECT_EQ(std::get<demo::ScanStarted>(*numbered).library_id, "x");
  EXPECT_EQ(read_value<Event>(J::parse(R"({"type":3})"), demo::event_reader(), Dialect::plain).error(),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

// reader_for wraps the type's reader as a std::function from ordered_json to an expected result,
// with errors carrying no place.
TEST(ValueEntry, ReaderForHasTheCommandShape) {
  const std::function<std::expected<Health, std::string>(const nlohmann::ordered_json&)> reader =
      reader_for<Health>();
  auto ok = reader(nlohmann::ordered_json{{"status", "healthy"}, {"failure_count", 2}});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->failure_count, 2u);
  EXPECT_EQ(reader(nlohmann::ordered_json::object()).error(), "missing field `status`");
}

// Duplicate map keys keep the later value, so "b" ends as [2,3]. A pair reads from a two-element
// array: one element fails at the closing bracket, column 3, and a third element is trailing at
// column 6. Through read_value in Dialect::plain, that third element is a length error instead. An
// optional reads null as nullopt and otherwise checks the inner width, so 65536 is out of u16
// range.
TEST(Collections, MapsAndLists) {
  auto m = read_text<std::map<std::string, std::vector<std::int32_t>>>(R"({"b":[1],"a":[],"b":[2,3]})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->at("b"), (std::vector<std::int32_t>{2, 3}));
  EXPECT_TRUE(m->at("a").empty());
  EXPECT_EQ((read_text<std::map<std::string, bool>>("[]").error()),
            "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(read_text<std::vector<std::string>>(R"(["a",1])").error(),
            "invalid type: integer `1`, expected a string at line 1 column 6");
  EXPECT_EQ(read_text<std::vector<std::string>>(R"(["a",])").error(), "trailing comma at line 1 column 6");
  using Range = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(read_text<std::vector<Range>>("[[0, 5000]]").value(), (std::vector<Range>{{0, 5000}}));
  EXPECT_EQ(read_text<Range>("[1]").error(), "invalid length 1, expected a tuple of size 2 at line 1 column 3");
  EXPECT_EQ(read_text<Range>("[1,2,3]").error(), "trailing characters at line 1 column 6");
  EXPECT_EQ(read_text<Range>("5").error(), "invalid type: integer `5`, expected a tuple of size 2 at line 1 column 1");
  EXPECT_EQ(read_value<Range>(nlohmann::ordered_json::parse("[1,2,3]"), reader_of<Range>(), Dialect::plain).error(),
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(read_text<std::optional<std::uint16_t>>("null").value(), std::nullopt);
  EXPECT_EQ(read_text<std::optional<std::uint16_t>>("65535").value(), 65535);
  EXPECT_EQ(read_text<std::optional<std::uint16_t>>("65536").error(),
            "invalid value: integer `65536`, expected u16 at line 1 column 5");
}

}  // namespace
}  // namespace zelk::core::json
