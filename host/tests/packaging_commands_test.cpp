/*
 * Drives the packaging commands through a real bridge process that runs with temporary XDG
 * directories. The zip fixture builds a package, which is hashed and checked against signatures,
 * and a plain file is hashed directly. Each test starts the process, waits until it is ready,
 * sends JSON requests and reads the `ok` or `err` member of each reply. The first test also checks
 * error texts for bad arguments, then closes stdin and expects exit code 0. The second keeps two
 * very long hashes running on background threads, checks that another command is still answered
 * meanwhile, and then kills the process group.
 */
#include "plugins/commands.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../libs/zelk-plugin-packaging/tests/support/package_fixture.hpp"
#include "support/plugin_fixtures.hpp"
#include "zelk/core/sha256.hpp"
#include "zelk/plugin_packaging/platform.hpp"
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
  // Adding signature.json to the basic entries lets the digest check show that the package hash
  // ignores that entry.
  const auto package = work->path() / "media-tools-1.2.zpk";
  ASSERT_TRUE(fixture::write_zip(
      package, fixture::basic_entries({fixture::stored("signature.json", R"({"algorithm":"sha256","hash":"x"})")})));
  // Sorted names, each followed by its content; signature.json left out.
  const std::string digest = core::sha256_hex("lib/libmedia.so" + std::string(fixture::kLibraryBytes) +
                                              "manifest.json" + fixture::manifest_text());
  // This is not a package, so the same command is expected to hash the file's raw bytes rather
  // than its entries.
  const auto library = work->path() / "plugin.so";
  ASSERT_TRUE(fixture::write_file(library, "library bytes"));

  // The hash commands use the blocking pool, shared state that set-up registers.
  std::unique_ptr<testing::BridgeProcess> process;
  // start_until_ready reports problems through gtest assertions, not a return value, so
  // HasFatalFailure must be checked before the process pointer is used.
  host::test::start_until_ready(host::test::bridge_options(*dirs), process);
  if (HasFatalFailure()) return;
  auto& zelk = *process;

  auto hash = zelk.request("calculate_plugin_hash", {{"pluginPath", package.string()}});
  ASSERT_TRUE(hash) << hash.error();
  // The reply's `ok` member is the hex digest as a JSON string, compared with the one computed
  // locally.
  EXPECT_EQ((*hash)["ok"], digest) << hash->dump();

  auto file_hash = zelk.request("calculate_plugin_hash", {{"pluginPath", library.string()}});
  ASSERT_TRUE(file_hash) << file_hash.error();
  EXPECT_EQ((*file_hash)["ok"], core::sha256_hex(std::string_view("library bytes"))) << file_hash->dump();

  // The whole reply is compared as dumped text, so member order matters. The signer comes back as
  // null even though one was sent.
  auto verified = zelk.request("verify_plugin_signature",
                               {{"pluginPath", package.string()},
                                {"signature", {{"algorithm", "sha256"}, {"value", digest}, {"signer", "Someone"}}}});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ((*verified)["ok"].dump(),
            R"({"status":"verified","message":"SHA256 hash matches expected value","signature":{"algorithm":"sha256","value":")" +
                digest + R"(","signer":null}})");

  // The signature may also be an array of algorithm, value and signer. Sixty-four zeros differ
  // from the package's digest, so the status is failed and the message names both hashes.
  auto mismatch = zelk.request("verify_plugin_signature",
                               {{"pluginPath", package.string()}, {"signature", ordered_json::array({"sha256", std::string(64, '0'), nullptr})}});
  ASSERT_TRUE(mismatch) << mismatch.error();
  EXPECT_EQ((*mismatch)["ok"]["status"], "failed") << mismatch->dump();
  EXPECT_EQ((*mismatch)["ok"]["message"], "SHA256 hash mismatch. Expected: " + std::string(64, '0') + ", Got: " + digest);

  // A missing signature and an explicit null one are both taken as no signature, which gives
  // unverified rather than an error.
  for (const auto& args : {ordered_json{{"pluginPath", package.string()}},
                           ordered_json{{"pluginPath", package.string()}, {"signature", nullptr}}}) {
    auto without = zelk.request("verify_plugin_signature", args);
    ASSERT_TRUE(without) << without.error();
    EXPECT_EQ((*without)["ok"]["status"], "unverified") << without->dump();
    EXPECT_EQ((*without)["ok"]["message"], "No signature provided for verification");
  }

  struct Failure {
    const char* what;
    std::string cmd;
    ordered_json args;
    std::string error_prefix;
  };
  // Each failure is still a well-formed reply with an `err` member. Only the prefix is compared,
  // so any text appended after it does not matter.
  const Failure failures[] = {
      {"missing file", "calculate_plugin_hash", {{"pluginPath", (work->path() / "gone.zpk").string()}},
       "Failed to open .zpk file: "},
      {"no path", "calculate_plugin_hash", ordered_json::object(), "invalid args `pluginPath` for command `calculate_plugin_hash`"},
      {"signature without value", "verify_plugin_signature",
       {{"pluginPath", package.string()}, {"signature", {{"algorithm", "sha256"}}}},
       "invalid args `signature` for command `verify_plugin_signature`: missing field `value`"},
  };
  for (const Failure& f : failures) {
    auto reply = zelk.request(f.cmd, f.args);
    ASSERT_TRUE(reply) << f.what << ": " << reply.error();
    ASSERT_TRUE(reply->contains("err")) << f.what << ": " << reply->dump();
    EXPECT_THAT((*reply)["err"].get<std::string>(), StartsWith(f.error_prefix)) << f.what;
  }

  // Closing stdin is how the test asks the program to end. It must then exit with code 0 within
  // ten seconds.
  zelk.close_stdin();
  auto code = zelk.wait_exit(10s);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
}

// Hashing runs on the blocking pool: while a package and a file of many
// gigabytes are being hashed, the main thread still answers other commands.
TEST(PackagingCommandsBridge, OtherCommandsAreAnsweredWhileLargeFilesAreHashed) {
  auto dirs = testing::TempXdgDirs::create();
  ASSERT_TRUE(dirs);
  auto work = testing::TempDir::create();
  ASSERT_TRUE(work);
  // Holes in sparse files: minutes of reading and hashing, no disk used.
  const auto package = work->path() / "huge.zpk";
  // 64 << 30 bytes is 64 GiB. An entry that large needs the zip64 format.
  ASSERT_TRUE(fixture::write_sparse_zip64(package, "lib/huge.bin", std::uint64_t{64} << 30));
  const auto file = work->path() / "huge.so";
  ASSERT_TRUE(fixture::write_file(file, ""));
  // truncate grows the empty file to 64 GiB without writing data, which gives the plain-file hash
  // an equally long read.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(std::uint64_t{64} << 30)), 0);

  // The hash commands use the blocking pool, shared state that set-up registers.
  std::unique_ptr<testing::BridgeProcess> process;
  host::test::start_until_ready(host::test::bridge_options(*dirs), process);
  if (HasFatalFailure()) return;
  auto& zelk = *process;

  // Counts background requests that have returned. It must still be zero when the platform reply
  // arrives.
  std::atomic<int> finished{0};
  const auto hash_in_background = [&](std::string cmd, ordered_json args) {
    // The thread captures zelk and finished by reference. kill_at_end is declared after hashes, so
    // it is destroyed first and the process dies before the jthreads are joined. Without that
    // order, the joins would wait out the 600-second request limits.
    return std::jthread([&, cmd = std::move(cmd), args = std::move(args)] {
      (void)zelk.request(cmd, args, 600s);
      ++finished;
    });
  };
  std::vector<std::jthread> hashes;
  hashes.push_back(hash_in_background(
      "verify_plugin_signature",
      {{"pluginPath", package.string()}, {"signature", {{"algorithm", "sha256"}, {"value", std::string(64, '0')}}}}));
  hashes.push_back(hash_in_background("calculate_plugin_hash", {{"pluginPath", file.string()}}));
  // The hashes would run for minutes: the process is ended instead, also when a check fails.
  struct Kill {
    pid_t group;
    // A negative pid sends the signal to the whole process group whose id is zelk.pid(), so any
    // children of the program are killed too.
    ~Kill() { ::kill(-group, SIGKILL); }
  } kill_at_end{zelk.pid()};
  // Both commands have begun once they have logged.
  ASSERT_TRUE(host::test::wait_for_log(zelk, "Verifying plugin signature", 30s)) << zelk.stderr_text();
  ASSERT_TRUE(host::test::wait_for_log(zelk, "Calculating plugin hash", 30s)) << zelk.stderr_text();

  // A five-second limit, against minutes of hashing, is what shows the main thread is not blocked.
  auto platform = zelk.request("get_platform_info", ordered_json::object(), 5s);
  ASSERT_TRUE(platform) << platform.error();
  EXPECT_EQ((*platform)["ok"]["identifier"], plugin_packaging::get_platform_info().identifier) << platform->dump();
  EXPECT_EQ(finished.load(), 0) << "a hash finished before the other command was answered";
}

}  // namespace
}  // namespace zelk::host::commands
