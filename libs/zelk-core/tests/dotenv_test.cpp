/*
 * Tests for reading .env files: parse_dotenv turns text into name/value entries or one error
 * naming the bad line and an index within it. load_dotenv searches upward from a directory for a
 * regular .env file, parses all of it first and then sets only the names on its list that are not
 * already set; print_dotenv_outcome writes one line for each outcome to the stream that outcome
 * belongs to. The DotenvLoad fixture clears the variables involved before and after each test so
 * that results do not leak between tests.
 */
#include "zelk/core/dotenv.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace zelk::core {
namespace {

namespace fs = std::filesystem;

TEST(Dotenv, ParsesTheUsualSyntax) {
  // CRLF endings and spaces around the name and value are stripped. A '#' starts a comment only
  // after whitespace, so "a#b" keeps it. "export " is dropped, but a line whose name is "export"
  // keeps it as the name.
  const auto entries = parse_dotenv(
      "# comment\n"
      "\n"
      "PLAIN=value\r\n"
      "  SPACED = two words  # trailing comment\n"
      "export EXPORTED=1\n"
      "export = named export\n"
      "HASH=a#b\n"
      "EMPTY=\n"
      "SINGLE='lit\\n $x # kept'  # comment\n"
      "DOUBLE=\"a\\tb\\n\\\"q\\\" \\\\ \\$ \\'\"\n"
      "_under_9=x");
  ASSERT_TRUE(entries) << entries.error();
  // Single quotes keep their text as written, backslashes included; double quotes decode \t, \n,
  // \", \\, \$ and \'.
  const std::vector<DotenvEntry> expected = {
      {"PLAIN", "value"},         {"SPACED", "two words"},
      {"EXPORTED", "1"},          {"export", "named export"},
      {"HASH", "a#b"},            {"EMPTY", ""},
      {"SINGLE", "lit\\n $x # kept"}, {"DOUBLE", "a\tb\n\"q\" \\ $ '"},
      {"_under_9", "x"},
  };
  EXPECT_EQ(*entries, expected);
}

TEST(Dotenv, ReportsTheLineAndIndexOfAFault) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The index counts within the failing line, not the whole text. For a missing '=' it is where
  // '=' was expected: the end of "NO_EQUALS" (9). An unclosed quote points at its opening quote (4
  // and 2), an unknown escape at its backslash (4), and text after a closing quote at that text
  // (6). The CR is gone from the quoted line.
  const Case cases[] = {
      {"OK=1\nNO_EQUALS\n", "Error parsing line: 'NO_EQUALS', error at line index: 9"},
      {"BAD-NAME=1", "Error parsing line: 'BAD-NAME=1', error at line index: 3"},
      {"9LIVES=1", "Error parsing line: '9LIVES=1', error at line index: 0"},
      {"=1", "Error parsing line: '=1', error at line index: 0"},
      {"  A=\"open\r\n", "Error parsing line: '  A=\"open', error at line index: 4"},
      {"A='open", "Error parsing line: 'A='open', error at line index: 2"},
      {"A=\"x\\q\"", "Error parsing line: 'A=\"x\\q\"', error at line index: 4"},
      {"A=\"x\" y", "Error parsing line: 'A=\"x\" y', error at line index: 6"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_dotenv(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// Changes the working directory and a few variables for one test, and puts
// them back.
class DotenvLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs a writable char array, since it fills in the Xs in place.
    char pattern[] = "/tmp/zelk-dotenv-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Clearing the names first means the test sees only what load_dotenv sets, not what the
    // calling shell set.
    for (const char* name : kNames) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kNames) ::unsetenv(name);
    fs::remove_all(root_);
  }
  void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  // The fixture clears all four names; the last one is written in the file but must stay unset,
  // since load_dotenv does not list it.
  static constexpr const char* kNames[] = {"VITE_VENDURE_API_URL", "ZELK_HOST_ENRICHMENT_ENABLED",
                                          "ZELK_FRAME_TRACE", "ZELK_DOTENV_TEST_OTHER"};
  fs::path root_;
};

TEST_F(DotenvLoad, FindsTheFileInAParentAndSetsOnlyListedUnsetNames) {
  write(root_ / ".env",
        "VITE_VENDURE_API_URL=http://from-file\n"
        "ZELK_HOST_ENRICHMENT_ENABLED=0\n"
        "ZELK_FRAME_TRACE=first\n"
        "ZELK_FRAME_TRACE=second\n"
        "ZELK_DOTENV_TEST_OTHER=not-listed\n");
  const fs::path nested = root_ / "a" / "b";
  fs::create_directories(nested);
  // A directory called .env on the way up is not the file.
  fs::create_directories(root_ / "a" / ".env");
  ::setenv("ZELK_HOST_ENRICHMENT_ENABLED", "1", 1);

  const auto outcome = load_dotenv(nested);
  ASSERT_TRUE(std::holds_alternative<DotenvLoaded>(outcome));
  EXPECT_EQ(std::get<DotenvLoaded>(outcome).path, root_ / ".env");
  // A name already set keeps its value ("1", not the file's "0"), and for a name written twice the
  // first value wins.
  EXPECT_EQ(env("VITE_VENDURE_API_URL"), "http://from-file");
  EXPECT_EQ(env("ZELK_HOST_ENRICHMENT_ENABLED"), "1");
  EXPECT_EQ(env("ZELK_FRAME_TRACE"), "first");
  EXPECT_EQ(env("ZELK_DOTENV_TEST_OTHER"), std::nullopt);
}

TEST_F(DotenvLoad, ParseErrorSetsNothing) {
  write(root_ / ".env", "VITE_VENDURE_API_URL=set\nbroken line\n");
  const auto outcome = load_dotenv(root_);
  ASSERT_TRUE(std::holds_alternative<DotenvFailed>(outcome));
  // Index 7 is the 'l' of "line": "broken" is taken as the name, the space is skipped, and '=' is
  // expected where the 'l' stands.
  EXPECT_EQ(std::get<DotenvFailed>(outcome).error, "Error parsing line: 'broken line', error at line index: 7");
  // The valid line before the fault is not applied either, so the file is parsed in full before
  // anything is set.
  EXPECT_EQ(env("VITE_VENDURE_API_URL"), std::nullopt);
}

TEST(DotenvPrint, WritesOneLinePerOutcomeToItsStream) {
  struct Case {
    DotenvOutcome outcome;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {DotenvLoaded{"/x/.env"}, "✓ Environment variables loaded from: /x/.env\n", ""},
      {DotenvNotFound{}, "ℹ No .env file found - using system environment variables only\n", ""},
      {DotenvFailed{"bad"}, "", "⚠ Error loading .env file: bad - continuing with system environment variables\n"},
  };
  for (const auto& c : cases) {
    char* out_text = nullptr;
    char* err_text = nullptr;
    std::size_t out_size = 0;
    std::size_t err_size = 0;
    // open_memstream captures each stream into a buffer that is allocated as it grows.
    std::FILE* out = ::open_memstream(&out_text, &out_size);
    std::FILE* err = ::open_memstream(&err_text, &err_size);
    print_dotenv_outcome(c.outcome, out, err);
    // The buffer pointer and size are updated only on flush or close, so both streams are closed
    // before they are read, and the buffers are freed afterwards.
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(std::string(out_text, out_size), c.out);
    EXPECT_EQ(std::string(err_text, err_size), c.err);
    std::free(out_text);
    std::free(err_text);
  }
}

}  // namespace
}  // namespace zelk::core
