/*
 * Tests how wmic's list-format video controller output is parsed and how the query runs that
 * program. A table of cases fixes how blank lines end a block, how fields from a nameless block
 * carry over, and which AdapterRAM values count as a size. The query test writes shell scripts
 * named wmic and checks that output is used only on a clean exit within the time limit.
 */
#include "zelk/os/graphics.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zelk::os {
namespace {

using namespace std::chrono_literals;

// One adapter the parser should produce; nullopt means that field must be absent.
struct Expected {
  std::string name;
  std::optional<std::string> driver;
  std::optional<double> memory;
};

// Stops at a count mismatch before indexing, then compares each field so that a failure names the
// case and the adapter index.
void expect_adapters(const std::vector<GraphicsAdapter>& got, const std::vector<Expected>& want,
                     const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << what << " #" << i;
    EXPECT_EQ(got[i].driver_version, want[i].driver) << what << " #" << i;
    EXPECT_EQ(got[i].memory_bytes, want[i].memory) << what << " #" << i;
  }
}

TEST(WmicVideoControllers, ParsesBlocksOfKeyValueLines) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<Expected> adapters;
  };
  // In the nameless-block case the first block has no Name, so AdapterRAM 512 and DriverVersion
  // 1.0 stay pending and attach to Second. In the case-sensitive case neither "name" nor "NAME"
  // matches, so no adapter results.
  const Case cases[] = {
      {"two blocks with CRLF, ended by empty lines",
       "\r\n\r\nAdapterRAM=4293918720\r\nDriverVersion=31.0.15.3623\r\nName=NVIDIA GeForce RTX 3060\r\n\r\n"
       "AdapterRAM=1073741824\r\nDriverVersion=30.0.101.1191\r\nName=Intel(R) UHD Graphics 630\r\n\r\n\r\n",
       {{"NVIDIA GeForce RTX 3060", "31.0.15.3623", 4293918720.0},
        {"Intel(R) UHD Graphics 630", "30.0.101.1191", 1073741824.0}}},
      {"last block without a closing empty line", "Name=First\n\nDriverVersion=2\nName=Last",
       {{"First", std::nullopt, std::nullopt}, {"Last", "2", std::nullopt}}},
      {"a nameless block carries its fields to the next",
       "AdapterRAM=512\nDriverVersion=1.0\n\nName=Second\n\n", {{"Second", "1.0", 512.0}}},
      {"empty AdapterRAM is no size", "AdapterRAM=\nName=A\n", {{"A", std::nullopt, std::nullopt}}},
      {"unparsable AdapterRAM is no size", "AdapterRAM=lots\nName=A\n", {{"A", std::nullopt, std::nullopt}}},
      {"AdapterRAM value trimmed again", "AdapterRAM=   2048  \nName=A\n", {{"A", std::nullopt, 2048.0}}},
      {"a later Name replaces the pending one", "Name=Old\nName=New\n", {{"New", std::nullopt, std::nullopt}}},
      {"blank-padded lines and unknown keys", "  Name=Padded  \t\nStatus=OK\nName\nx\n   \n",
       {{"Padded", std::nullopt, std::nullopt}}},
      {"key match is case-sensitive", "name=lower\nNAME=upper\n", {}},
      {"empty Name is still a name", "Name=\n\n", {{"", std::nullopt, std::nullopt}}},
      {"nothing at all", "", {}},
  };
  for (const auto& c : cases) expect_adapters(parse_wmic_video_controllers(c.text), c.adapters, c.what);
}

// A fake "wmic" that answers only the expected arguments.
class FakeWmic {
 public:
  // The script exits 9 unless its arguments are exactly the expected query, so a query built with
  // other arguments gets nothing to parse.
  explicit FakeWmic(const std::string& body) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelk-wmic-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    path_ = dir_ / "wmic";
    std::ofstream(path_) << "#!/bin/sh\n"
                         << "[ \"$*\" = \"path win32_VideoController get Name,AdapterRAM,DriverVersion "
                            "/format:list\" ] || exit 9\n"
                         << body << "\n";
    // Owner-only execute permission lets the query run the script directly by its path.
    chmod(path_.c_str(), 0700);
  }
  ~FakeWmic() { std::filesystem::remove_all(dir_); }
  std::string program() const { return path_.string(); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST(GraphicsAdapterQuery, ParsesTheProgramsOutputOnlyWhenItSucceedsInTime) {
  // The 0xFF byte is not valid UTF-8 and is expected back as the replacement character, while the
  // line sent to stderr must not reach the listing.
  FakeWmic listing(R"(printf 'AdapterRAM=1024\r\nDriverVersion=9.9\r\nName=Fake \377GPU\r\n\r\n'; echo noise >&2)");
  auto adapters = query_graphics_adapters({.program = listing.program()});
  expect_adapters(adapters, {{"Fake \xEF\xBF\xBDGPU", "9.9", 1024.0}}, "listing");

  FakeWmic failing("echo 'Name=Broken'; exit 1");
  EXPECT_TRUE(query_graphics_adapters({.program = failing.program()}).empty());

  // The script prints a valid line and then sleeps; the result must be empty and arrive well
  // before the sleep ends, so the query must not wait past its 300 ms limit.
  FakeWmic hanging("echo 'Name=Slow'; sleep 30");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(query_graphics_adapters({.program = hanging.program(), .time_limit = 300ms}).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // A program that cannot be found yields an empty list, not an error.
  EXPECT_TRUE(query_graphics_adapters({.program = "zelk-no-such-wmic"}).empty());
}

}  // namespace
}  // namespace zelk::os
