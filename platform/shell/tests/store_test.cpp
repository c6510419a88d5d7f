/*
 * Tests a JSON settings store that is backed by one file. A missing file opens as an empty
 * document, and values set and then saved read back after the file is reopened. A document that is
 * not a JSON object, is cut short, or is nested too deep fails to open; the error names the path,
 * and the file on disk is left as it was. Each test works inside a fresh temporary directory,
 * which Scratch creates and removes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "zelk/shell/store.hpp"

namespace zelk::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Gives each test its own directory under /tmp, which is removed with everything in it when the
// test ends.
struct Scratch {
  Scratch() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/zelk-store-XXXXXX";
    root = ::mkdtemp(pattern);
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }
  fs::path root;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Store, AMissingDocumentOpensEmptyAndSavedValuesReadBack) {
  Scratch scratch;
  // Only the scratch root exists, so the "data" directory is missing; the save below succeeding
  // means the store has to create it.
  const auto file = scratch.root / "data" / "settings.json";
  auto store = Store::open_file(file);
  ASSERT_TRUE(store) << store.error();
  EXPECT_FALSE(store->get("closeToTray"));
  store->set("closeToTray", true);
  store->set("other", ordered_json{{"x", 1}});
  ASSERT_TRUE(store->save());
  // A successful save must leave no ".tmp" sibling next to the document.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  auto again = Store::open_file(file);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->get("closeToTray"), ordered_json(true));
  EXPECT_EQ(again->get("other"), (ordered_json{{"x", 1}}));
  // remove reports whether the key was there, so removing the same key a second time gives false.
  EXPECT_TRUE(again->remove("other"));
  EXPECT_FALSE(again->remove("other"));
}

TEST(Store, ADocumentThatIsNotAJsonObjectIsAnError) {
  Scratch scratch;
  struct Case {
    const char* text;
    const char* error_part;
  };
  // The first text parses but is an array; the second is cut off after a key, so it is not valid
  // JSON at all.
  const Case cases[] = {{"[true]", "is not a JSON object"}, {"{\"closeToTray\":", "is not valid JSON"}};
  for (const auto& c : cases) {
    const auto file = scratch.root / "doc.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    auto store = Store::open_file(file);
    ASSERT_FALSE(store) << c.text;
    EXPECT_NE(store.error().find(c.error_part), std::string::npos) << store.error();
    // A failed open must not rewrite or truncate the file.
    EXPECT_EQ(read_text(file), c.text) << "a bad document is left alone";
  }
}

// A settings document nested too deep to read is unreadable like any broken one: every
// start opens it, so it must not crash.
TEST(Store, ADeeplyNestedDocumentIsAnErrorNotACrash) {
  Scratch scratch;
  const auto file = scratch.root / "zelk-native-settings.json";
  auto nested = [](std::size_t levels) {
    return R"({"deep":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"closeToTray":true})";
  };
  // 100,000 nested arrays go past the parser's depth limit. The expected error is the same message
  // a syntax error gives, not a crash.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << nested(100'000);
  auto deep = Store::open_file(file);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "store " + file.string() + " is not valid JSON");

  // The document is the first level; 127 still read.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << nested(126);
  auto deepest = Store::open_file(file);
  ASSERT_TRUE(deepest) << deepest.error();
  // The key after the 126-deep array still reads, so the whole document was parsed.
  EXPECT_EQ(deepest->get("closeToTray"), ordered_json(true));
}

}  // namespace
}  // namespace zelk::shell
