#include "plugins/commands.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../libs/zelk-plugin-packaging/tests/support/package_fixture.hpp"
#include "zelk/core/sha256.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fixture = zelk::plugin_packaging::testing;

// Through the real program, on a package this test builds.
TEST(PackagingCommandsBridge, HashAndVerifyAPackage) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs);
  auto work = testing::TempDir::create();
  ASSERT_TRUE(work);
  const auto package = work->path() / "media-tools-1.2.zpk";
  ASSERT_TRUE(fixture::write_zip(
      package, fixture::basic_entries({fixture::stored("signature.json", R"({"algorithm":"sha256","hash":"x"})")})));
  // Sorted names, each followed by its content; signature.json left out.
  const std::string digest = core::sha256_hex("lib/libmedia.so" + std::string(fixture::kLibraryBytes) +
                                              "manifest.json" + fixture::manifest_text());
  const auto library = work->path() / "plugin.so";
  ASSERT_TRUE(fixture::write_file(library, "library bytes"));

  testing::BridgeOptions options;
  options.executable = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelk";
  options.env = dirs->env();
  auto started = testing::BridgeProcess::start(options);
  ASSERT_TRUE(started) << started.error();
  auto& zelk = **started;

  auto hash = zelk.request("calculate_plugin_hash", {{"pluginPath", package.string()}});
  ASSERT_TRUE(hash) << hash.error();
  EXPECT_EQ((*hash)["ok"], digest) << hash->dump();

  auto file_hash = zelk.request("calculate_plugin_hash", {{"pluginPath", library.string()}});
  ASSERT_TRUE(file_hash) << file_hash.error();
  EXPECT_EQ((*file_hash)["ok"], core::sha256_hex(std::string_view("library bytes"))) << file_hash->dump();

  auto verified = zelk.request("verify_plugin_signature",
                               {{"pluginPath", package.string()},
                                {"signature", {{"algorithm", "sha256"}, {"value", digest}, {"signer", "Someone"}}}});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ((*verified)["ok"].dump(),
            R"({"status":"verified","message":"SHA256 hash matches expected value","signature":{"algorithm":"sha256","value":")" +
                digest + R"(","signer":null}})");

  auto mismatch = zelk.request("verify_plugin_signature",
                               {{"pluginPath", package.string()}, {"signature", ordered_json::array({"sha256", std::string(64, '0'), nullptr})}});
  ASSERT_TRUE(mismatch) << mismatch.error();
  EXPECT_EQ((*mismatch)["ok"]["status"], "failed") << mismatch->dump();
  EXPECT_EQ((*mismatch)["ok"]["message"], "SHA256 hash mismatch. Expected: " + std::string(64, '0') + ", Got: " + digest);

  struct Failure {
    const char* what;
    std::string cmd;
    ordered_json args;
    std::string error_prefix;
  };
  const Failure failures[] = {
      {"missing file", "calculate_plugin_hash", {{"pluginPath", (work->path() / "gone.zpk").string()}},
       "Failed to open .zpk file: "},
      {"no path", "calculate_plugin_hash", ordered_json::object(), "invalid args `pluginPath` for command `calculate_plugin_hash`"},
      {"signature without value", "verify_plugin_signature",
       {{"pluginPath", package.string()}, {"signature", {{"algorithm", "sha256"}}}},
       "invalid args `signature` for command `verify_plugin_signature`: missing field `value`"},
      {"no signature", "verify_plugin_signature", {{"pluginPath", package.string()}},
       "invalid args `signature` for command `verify_plugin_signature`"},
  };
  for (const Failure& f : failures) {
    auto reply = zelk.request(f.cmd, f.args);
    ASSERT_TRUE(reply) << f.what << ": " << reply.error();
    ASSERT_TRUE(reply->contains("err")) << f.what << ": " << reply->dump();
    EXPECT_THAT((*reply)["err"].get<std::string>(), StartsWith(f.error_prefix)) << f.what;
  }

  zelk.close_stdin();
  auto code = zelk.wait_exit(10s);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace zelk::host::commands
