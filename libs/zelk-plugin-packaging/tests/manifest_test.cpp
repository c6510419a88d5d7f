/*
 * Tests the plugin manifest and signature readers, the manifest writer, the lenient readers of an
 * installed manifest.json, and the UTF-8 check. Documents are built from kMinimal, the smallest
 * object the reader accepts, with with() splicing extra members into it. Refusals are matched by a
 * fragment of the error text, so fragments such as "missing field `id`", "duplicate field" and
 * "invalid type" are part of the behaviour the reader must keep.
 */
#include "zelk/plugin_packaging/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "zelk/core/json/parser.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::plugin_packaging {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kMinimal =
    R"({"id":"a","name":"A","version":"1","platform":"linux-x64","binary":{"name":"a.so"}})";

// Inserting before the last character puts the extra text inside the object, so it must begin with
// a comma. For example, with(R"(,"x":1)") ends in {"name":"a.so"},"x":1}.
std::string with(std::string_view extra) {
  std::string text(kMinimal);
  text.insert(text.size() - 1, extra);
  return text;
}

TEST(PluginManifestReader, ReadsEveryMemberAndDefaults) {
  auto m = parse_plugin_manifest(kMinimal);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->id, "a");
  EXPECT_EQ(m->binary.name, "a.so");
  // Every optional member is absent when not given, while dependencies defaults to an empty list
  // rather than to absent.
  EXPECT_FALSE(m->description || m->author || m->permissions || m->extensions || m->binary.entry_point ||
               m->min_app_version || m->plugin_api_version);
  EXPECT_TRUE(m->dependencies.empty());

  auto full = parse_plugin_manifest(with(
      R"(,"description":"d","author":"me","permissions":["net"],"extensions":{"z":1,"a":[2]},)"
      R"("dependencies":["b"],"min_app_version":"0.9","plugin_api_version":6,"future":{"x":1})"));
  // The unknown member "future" is skipped without error, and extensions keeps its keys in
  // document order ("z" before "a"), not sorted.
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->description, "d");
  EXPECT_EQ(full->permissions, std::vector<std::string>{"net"});
  EXPECT_EQ(full->extensions->dump(), R"({"z":1,"a":[2]})");
  EXPECT_EQ(full->plugin_api_version, 6u);
  EXPECT_EQ(full->dependencies, std::vector<std::string>{"b"});
}

TEST(PluginManifestReader, RefusesBadDocuments) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // A repeated member is an error here, unlike the "files" object of a signature, where a repeated
  // key keeps the later value. plugin_api_version must fit an unsigned 32-bit value: -1 and
  // 4294967296 are invalid values, and 1.5 is the wrong type. Any bytes before the opening brace
  // cause a refusal, and the empty fragment only checks that parsing fails.
  const Case cases[] = {
      {R"({"name":"A","version":"1","platform":"p","binary":{"name":"a"}})", "missing field `id`"},
      {R"({"id":"a","name":"A","version":"1","platform":"p"})", "missing field `binary`"},
      {R"({"id":"a","name":"A","version":"1","platform":"p","binary":{}})", "missing field `name`"},
      {with(R"(,"name":"B")"), "duplicate field `name`"},
      {with(R"(,"plugin_api_version":-1)"), "invalid value"},
      {with(R"(,"plugin_api_version":4294967296)"), "invalid value"},
      {with(R"(,"plugin_api_version":1.5)"), "invalid type"},
      {with(R"(,"permissions":"net")"), "invalid type"},
      {with(R"(,"permissions":[1])"), "invalid type"},
      {"\xEF\xBB\xBF" + std::string(kMinimal), ""},
      {std::string(kMinimal) + " x", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto m = parse_plugin_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_THAT(m.error(), HasSubstr(c.error_part)) << c.text;
  }
}

TEST(PluginManifestReader, NullOptionalsReadAsNone) {
  // An explicit null reads the same as an absent member, for plugin_api_version as well as for the
  // string and object members.
  auto m = parse_plugin_manifest(with(R"(,"plugin_api_version":null,"description":null,"extensions":null)"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->plugin_api_version || m->description || m->extensions);
}

TEST(PluginManifestReader, PositionalFormMayOmitOnlyTheTrailingMembers) {
  // The array form gives the members by position: id, name, version, description, author,
  // platform, permissions, extensions, binary, then optionally dependencies, min_app_version and
  // plugin_api_version. Stopping before binary is refused, and binary's own array needs both name
  // and entry_point.
  auto shortest = parse_plugin_manifest(R"(["a","A","1",null,null,"linux-x64",null,null,["a.so",null]])");
  ASSERT_TRUE(shortest) << shortest.error();
  EXPECT_EQ(shortest->binary.name, "a.so");
  auto full = parse_plugin_manifest(R"(["a","A","1",null,null,"p",null,null,["a.so",null],["x"],"1.0",6])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->dependencies, std::vector<std::string>{"x"});
  EXPECT_EQ(full->plugin_api_version, 6u);
  EXPECT_FALSE(parse_plugin_manifest(R"(["a","A","1",null,null,"p",null,null])"));
  EXPECT_FALSE(parse_plugin_manifest(R"(["a","A","1",null,null,"p",null,null,["a.so"]])"));
}

TEST(ManifestDependencies, FollowTheirOwnRule) {
  struct Case {
    std::string_view json;
    std::vector<std::string> ids;
  };
  // Dependencies come either from a list, keeping only its strings, or from an object whose
  // "required" member is an object, taking that object's keys sorted ("zeta","alpha" gives alpha,
  // zeta). Any other shape yields an empty list rather than an error.
  const Case cases[] = {
      {R"(null)", {}},
      {R"(["a",3,"b",null])", {"a", "b"}},
      {R"({"required":{"zeta":"1","alpha":"2"},"optional":{"m":1}})", {"alpha", "zeta"}},
      {R"({"required":["a"]})", {}},
      {R"({"other":1})", {}},
      {R"("a")", {}},
      {R"(true)", {}},
      {R"(7)", {}},
  };
  for (const Case& c : cases) {
    auto m = parse_plugin_manifest(with(",\"dependencies\":" + std::string(c.json)));
    ASSERT_TRUE(m) << c.json << ": " << m.error();
    EXPECT_EQ(m->dependencies, c.ids) << c.json;
  }
}

TEST(ManifestJson, WritesAllTwelveMembersInOrder) {
  // The output writes dependencies in their read form, a plain list of ids, and keeps extensions
  // in their original order. Reading it back therefore compares equal even though the input used
  // the object form.
  auto m = parse_plugin_manifest(with(R"(,"extensions":{"b":1,"a":2},"dependencies":{"required":{"x":1}})"));
  ASSERT_TRUE(m) << m.error();
  auto text = manifest_to_json(*m);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"({"id":"a","name":"A","version":"1","description":null,"author":null,"platform":"linux-x64",)"
            R"("permissions":null,"extensions":{"b":1,"a":2},"binary":{"name":"a.so","entry_point":null},)"
            R"("dependencies":["x"],"min_app_version":null,"plugin_api_version":null})");
  // Reading the written form back gives the same manifest.
  auto again = parse_plugin_manifest(*text);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *m);
}

TEST(SignatureInfoReader, ReadsAndRefuses) {
  auto s = parse_signature_info(
      R"({"algorithm":"sha256","hash":"ab","signer":"Me","signed_at":"x","files":{"a":"1","a":"2"}})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->files->at("a"), "2");
  EXPECT_EQ(s->signer, "Me");
  auto missing = parse_signature_info(R"({"algorithm":"sha256"})");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("missing field `hash`"));
  // The array form of a signature needs five members; four is refused.
  EXPECT_FALSE(parse_signature_info(R"(["sha256","ab",null,null])"));
  EXPECT_TRUE(parse_signature_info(R"(["sha256","ab",null,null,null])"));
}

class InstalledManifest : public ::testing::Test {
 protected:
  void write(std::string_view text) {
    std::ofstream(dir_.path() / "manifest.json", std::ios::binary) << text;
  }
  zelk::testing::TempDir dir_ = *zelk::testing::TempDir::create();
};

TEST_F(InstalledManifest, StampIsLenient) {
  // The stamp needs only a string version and takes plugin_api_version when it is a valid number.
  // Other members of the wrong type, such as binary as 7, are ignored. No file, no version, a
  // version that is not valid UTF-8, or text that is not JSON all give no stamp, and then no API
  // version either.
  EXPECT_FALSE(read_manifest_stamp(dir_.path()));
  write(R"({"version":"2.0","plugin_api_version":6})");
  EXPECT_EQ(read_manifest_stamp(dir_.path()), (Stamp{"2.0", 6}));
  EXPECT_EQ(read_plugin_api_version_stamp(dir_.path()), 6u);
  write(R"({"version":"2.0","binary":7})");
  EXPECT_EQ(read_manifest_stamp(dir_.path()), (Stamp{"2.0", std::nullopt}));
  EXPECT_FALSE(read_plugin_api_version_stamp(dir_.path()));
  write(R"(["3.0"])");
  EXPECT_EQ(read_manifest_stamp(dir_.path()), (Stamp{"3.0", std::nullopt}));
  for (std::string_view bad : {R"({"plugin_api_version":6})", "{\"version\":\"\xff\"}", "not json"}) {
    write(bad);
    EXPECT_FALSE(read_manifest_stamp(dir_.path())) << bad;
    EXPECT_FALSE(read_plugin_api_version_stamp(dir_.path())) << bad;
  }
}

TEST_F(InstalledManifest, BinaryViewReadsOnlyTheLibraryName) {
  // Only binary.name is read, so entry_point and an id of the wrong type do not matter. A null or
  // absent binary gives an empty result rather than an error, but a repeated binary member is
  // refused.
  write(R"({"binary":{"name":"lib/x.so","entry_point":"e"},"id":5})");
  EXPECT_EQ(read_manifest_binary(dir_.path()), (ManifestBinary{BinaryName{"lib/x.so"}}));
  write(R"({"binary":null})");
  EXPECT_EQ(read_manifest_binary(dir_.path()), ManifestBinary{});
  write(R"({"version":"1"})");
  EXPECT_EQ(read_manifest_binary(dir_.path()), ManifestBinary{});
  write(R"({"binary":{"name":"a"},"binary":{"name":"b"}})");
  auto twice = read_manifest_binary(dir_.path());
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error(), StartsWith("duplicate field `binary`"));
}

TEST(Utf8, AcceptsWellFormedOnly) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x8C"));
  // Only well-formed sequences pass; each string in this list must be refused.
  for (std::string_view bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF"})
    EXPECT_FALSE(is_valid_utf8(bad));
}

}  // namespace
}  // namespace zelk::plugin_packaging
