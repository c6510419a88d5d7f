// The marketplace download against a loopback marketplace serving packages built
// by the test.

#include "zelk/plugin_install/download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "../../zelk-plugin-packaging/tests/support/package_fixture.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/http/http_client.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/plugin_packaging/private_dir.hpp"
#include "zelk/plugin_packaging/verification.hpp"
#include "zelk/testing/http_server.hpp"
#include "zelk/testing/log_capture.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::plugin_install {
namespace {

namespace fs = std::filesystem;
namespace zip = plugin_packaging::testing;
using namespace std::chrono_literals;
using namespace install_error;

// One progress report as the download gives it: the bytes received so far and the declared total,
// which is zero when the response declares no length (WithoutDeclaredLengthEveryTotalIsZero checks
// this).
struct Progress {
  std::uint64_t downloaded;
  std::uint64_t total;
};

// A package whose signature record states `algorithm` and `hash` ("" hash: the real digest).
std::string package_bytes(const fs::path& scratch, std::optional<std::string> algorithm = "sha256",
                          std::string hash = "", std::string_view platform = "linux-x64") {
  // Three stored entries. The 300 000-byte payload keeps the package longer than 100 000 bytes,
  // which the tests need when they cut good_ with substr at 1000, 2000 and 100 000.
  auto entries = std::vector<zip::RawEntry>{zip::stored("manifest.json", zip::manifest_text("media-tools", platform)),
                                            zip::stored("lib/libmedia.so", zip::kLibraryBytes),
                                            zip::stored("payload.bin", std::string(300'000, 'p'))};
  // An algorithm with an empty hash means the real digest: the archive is first written to scratch
  // and hashed, and that digest then goes into the record.
  if (algorithm && hash.empty()) {
    // The digest leaves signature.json out, so it can be taken before the record is added.
    EXPECT_TRUE(zip::write_zip(scratch, entries));
    // .value() throws if hashing fails, so a broken fixture stops the test instead of producing a
    // record with an empty hash.
    hash = plugin_packaging::hash_plugin_package(scratch).value();
  }
  // A null algorithm leaves signature.json out entirely, which is the "no record" case. A
  // non-empty hash is written as given, so a test can state a wrong digest.
  if (algorithm)
    entries.push_back(zip::stored("signature.json", "{\"algorithm\":\"" + *algorithm + "\",\"hash\":\"" + hash + "\"}"));
  return zip::zip_bytes(entries);
}

// Builds the fixed response that serve() hands back; status, headers and body are all that the
// simple answers vary.
testing::HttpResponse answer(unsigned status, testing::HttpHeaders headers, std::string body) {
  testing::HttpResponse response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

// Each test gets fresh XDG directories, a private staging directory, a loopback server, an HTTP
// client and a runtime that drives the download to completion. The progress and cancel state live
// on the fixture so the callback and the test body share them.
class MarketplaceDownload : public ::testing::Test {
 protected:
  // A failing ASSERT returns from SetUp and gtest then skips the test body, so the later members
  // are never used while still null.
  void SetUp() override {
    auto dirs = testing::TempXdgDirs::create();
    ASSERT_TRUE(dirs) << dirs.error();
    dirs_ = std::make_unique<testing::TempXdgDirs>(std::move(*dirs));
    // Staging sits inside the private directory, which is also where unpack_marketplace_package
    // extracts, so both come from one place.
    auto private_dir = plugin_packaging::ensure_private_directory(dirs_->runtime_dir());
    ASSERT_TRUE(private_dir) << private_dir.error();
    private_dir_ = *private_dir;
    staging_ = private_dir_ / "zelk-plugins";
    fs::create_directories(staging_);
    auto server = testing::LoopbackHttpServer::start();
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    http::HttpClientOptions options;
    // The client follows no redirects itself. The hop and loop tests still pass through 302 and
    // 301 answers, so the download follows them and applies its own address rules to each
    // Location.
    options.max_redirects = 0;
    auto client = http::HttpClient::create(options);
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
    auto runtime = os::Runtime::create();
    ASSERT_TRUE(runtime) << runtime.error();
    runtime_ = std::move(*runtime);
    // The signed package that the downloads serve. Its hashing scratch file lives in the cache
    // home, outside staging, so it does not affect staging_empty().
    good_ = package_bytes(dirs_->cache_home() / "digest.zpk");
  }

  // Routes GET `path` to a copy of `response`, which is returned unchanged for every request.
  void serve(std::string path, testing::HttpResponse response) {
    server_->route("GET", std::move(path), [response](const testing::HttpRequest&) { return response; });
  }

  // Runs one download to completion on the runtime and returns its result. A failure of block_on
  // itself is recorded as a test failure and turned into an Unknown error, so callers still get an
  // InstallError.
  std::expected<DownloadedFile, InstallError> download(std::string url, std::optional<std::string> expected = {},
                                                       DownloadTimings timings = {}) {
    DownloadRequest request{std::move(url), std::move(expected), staging_, cancel_,
                            [this](std::uint64_t done, std::uint64_t total) {
                              std::lock_guard lock(mutex_);
                              progress_.push_back({done, total});
                              if (cancel_after_first_ || (cancel_after_last_ && done == cancel_after_last_))
                                cancel_->store(true);
                            },
                            timings};
    auto run = download_marketplace_package(*client_, std::move(request));
    auto result = runtime_->block_on(std::move(run));
    EXPECT_TRUE(result) << result.error();
    if (!result) return std::unexpected(InstallError{Unknown{result.error()}});
    return std::move(*result);
  }

  // True when no package, no .part file and nothing else is left in staging.
  bool staging_empty() const { return fs::is_empty(staging_); }

  std::unique_ptr<testing::TempXdgDirs> dirs_;
  fs::path private_dir_;
  fs::path staging_;
  std::unique_ptr<testing::LoopbackHttpServer> server_;
  std::shared_ptr<http::HttpClient> client_;
  std::unique_ptr<os::Runtime> runtime_;
  // Shared with the DownloadRequest, so the callback, the canceller thread and the download all
  // see one flag.
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  bool cancel_after_first_ = false;
  // Zero means off. Any other value is the exact byte count at which the callback cancels.
  std::uint64_t cancel_after_last_ = 0;
  std::mutex mutex_;
  // Guarded by mutex_ while the download runs, and read without the lock after block_on returns.
  std::vector<Progress> progress_;
  std::string good_;
};

// hop1 answers 302 with a relative Location and hop2 answers 301 with an absolute one, so both
// kinds are resolved before the 200. Every report carries the full declared length, and the last
// one equals it.
TEST_F(MarketplaceDownload, StreamsThroughRedirectsWithExactProgressAndLeavesNothingBehind) {
  serve("/pkg.zpk", answer(200, {{"Content-Type", "application/octet-stream"}}, good_));
  serve("/hop1", answer(302, {{"Location", "/hop2"}}, ""));
  serve("/hop2", answer(301, {{"Location", server_->url() + "/pkg.zpk"}}, ""));
  auto file = download(server_->url() + "/hop1");
  ASSERT_TRUE(file) << display_text(file.error());
  EXPECT_EQ(file->size, good_.size());
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back().downloaded, good_.size());
  for (const auto& p : progress_) EXPECT_EQ(p.total, good_.size());
  // The last 16 characters of the staged name must be "-marketplace.zpk", the suffix that
  // make_staging_names gives.
  EXPECT_EQ(file->file.path().filename().string().substr(file->file.path().filename().string().size() - 16),
            "-marketplace.zpk");
  // Only the package is left while the install runs; the guard takes it away.
  EXPECT_FALSE(fs::exists(fs::path(file->file.path()).concat(".part")));
  // Unpacking the staged file shows the bytes arrived intact. With no marketplace digest, the
  // signature record alone gates it.
  auto package = unpack_marketplace_package(file->file.path(), private_dir_, std::nullopt);
  ASSERT_TRUE(package) << display_text(package.error());
  EXPECT_EQ(package->manifest.id, "media-tools");
  // Overwriting the result destroys the DownloadedFile, whose guard removes the package and leaves
  // staging empty.
  file = std::unexpected(InstallError{Cancelled{}});
  EXPECT_TRUE(staging_empty());
}

// The body comes in two chunks with no Content-Length. Every report's total is zero, and the
// response is logged with content-length=<unknown>.
TEST_F(MarketplaceDownload, WithoutDeclaredLengthEveryTotalIsZero) {
  testing::HttpResponse chunked;
  chunked.chunks = {good_.substr(0, 100'000), good_.substr(100'000)};
  serve("/pkg.zpk", chunked);
  auto sink = std::make_shared<testing::LogCaptureSink>();
  // The sink is removed right after the download, so only lines from the download are captured.
  core::add_sink(sink);
  auto file = download(server_->url() + "/pkg.zpk");
  core::remove_sink(sink);
  ASSERT_TRUE(file) << display_text(file.error());
  EXPECT_EQ(progress_.back().downloaded, good_.size());
  for (const auto& p : progress_) EXPECT_EQ(p.total, 0u);
  bool unknown = false;
  for (const auto& line : sink->lines()) unknown = unknown || line.message == "  HTTP 200 OK content-length=<unknown>";
  EXPECT_TRUE(unknown);
}

// Each non-success status, including 304 and the unlisted 432, becomes Http with the status and
// its reason text before any body byte is read. So no progress is reported and nothing is staged.
TEST_F(MarketplaceDownload, ErrorStatusesFailAsHttpWithoutReadingTheBody) {
  struct Case {
    unsigned status;
    std::string message;
  };
  for (const Case& c : {Case{404, "Download failed with status: 404 Not Found"},
                        Case{500, "Download failed with status: 500 Internal Server Error"},
                        Case{432, "Download failed with status: 432 <unknown status code>"},
                        Case{304, "Download failed with status: 304 Not Modified"}}) {
    serve("/pkg.zpk", answer(c.status, {}, "gone"));
    auto file = download(server_->url() + "/pkg.zpk");
    ASSERT_FALSE(file) << c.status;
    EXPECT_EQ(file.error(), (InstallError{Http{static_cast<std::uint16_t>(c.status), c.message}})) << display_text(file.error());
    // progress_ is never cleared between passes, so an empty list after every pass means no pass
    // reported at all.
    EXPECT_TRUE(progress_.empty());
    EXPECT_TRUE(staging_empty());
  }
}

// Three chunks arrive 200 ms apart. The callback cancels on the first report, so the download
// stops short of the full size and its .part file is removed.
TEST_F(MarketplaceDownload, CancelMidStreamRemovesThePartFile) {
  testing::HttpResponse slow;
  slow.chunks = {good_.substr(0, 1000), good_.substr(1000, 1000), good_.substr(2000)};
  slow.chunk_interval = 200ms;
  serve("/pkg.zpk", slow);
  cancel_after_first_ = true;
  auto file = download(server_->url() + "/pkg.zpk");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), InstallError{Cancelled{}});
  EXPECT_LT(progress_.back().downloaded, good_.size());
  EXPECT_TRUE(staging_empty());
}

// The flag is set on the report that reaches the full size. The download still succeeds with the
// whole file, so a cancel after the last byte does not stop it.
TEST_F(MarketplaceDownload, CancelAfterTheLastChunkDoesNotStopTheDownload) {
  serve("/pkg.zpk", answer(200, {}, good_));
  cancel_after_last_ = good_.size();
  auto file = download(server_->url() + "/pkg.zpk");
  ASSERT_TRUE(file) << display_text(file.error());
  EXPECT_TRUE(cancel_->load());
  EXPECT_EQ(file->size, good_.size());
}

// /late.zpk waits 20 s before answering, and /stuck.zpk waits 20 s between its chunks. A cancel
// shortly after the request arrives must end either wait well inside 10 s.
TEST_F(MarketplaceDownload, CancelWhileWaitingForTheResponseOrAChunk) {
  auto late = answer(200, {}, good_);
  late.delay = 20s;
  serve("/late.zpk", late);
  testing::HttpResponse stuck;
  stuck.chunks = {good_.substr(0, 1000), good_.substr(1000)};
  stuck.chunk_interval = 20s;
  serve("/stuck.zpk", stuck);
  for (const char* path : {"/late.zpk", "/stuck.zpk"}) {
    // Reset so that the second path does not start already cancelled.
    cancel_->store(false);
    std::thread canceller([this] {
      // Waits until the server has seen the request. An ASSERT here only leaves the lambda, and
      // the join below still waits for it.
      ASSERT_TRUE(server_->wait_for_requests(1, 5s));
      std::this_thread::sleep_for(100ms);  // let the download reach its wait (either way it must end)
      cancel_->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    auto file = download(server_->url() + path);
    canceller.join();
    // Cleared so that the next pass's wait_for_requests(1, ...) counts only its own request.
    server_->clear_requests();
    ASSERT_FALSE(file) << path;
    EXPECT_EQ(file.error(), InstallError{Cancelled{}}) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << path;
    EXPECT_TRUE(staging_empty()) << path;
  }
}

// The body stalls for 20 s after its first chunk. With 300 ms as the first DownloadTimings value,
// the download fails as Network naming that limit, and staging is cleared.
TEST_F(MarketplaceDownload, StalledBodyTimesOutAsNetworkError) {
  testing::HttpResponse stuck;
  stuck.chunks = {good_.substr(0, 1000), good_.substr(1000)};
  stuck.chunk_interval = 20s;
  serve("/pkg.zpk", stuck);
  auto file = download(server_->url() + "/pkg.zpk", std::nullopt, DownloadTimings{300ms, 50ms});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), InstallError{Network{"download stalled: nothing received for 300 ms"}});
  EXPECT_TRUE(staging_empty());
}

// Each address is refused as Network, and the test checks how many requests the marketplace saw.
// Direct file, ftp and non-loopback http addresses are refused before any request; redirects to
// them are refused after the one request that produced the Location.
TEST_F(MarketplaceDownload, AddressRulesRefuseBeforeAnythingIsSentOrRead) {
  const auto secret = dirs_->cache_home() / "secret.zpk";
  ASSERT_TRUE(zip::write_file(secret, good_));
  serve("/to-file", answer(302, {{"Location", "file://" + secret.string()}}, ""));
  serve("/to-elsewhere", answer(302, {{"Location", "http://nothing.invalid/p.zpk"}}, ""));
  // Twelve routes, loop0 to loop11, each redirecting to the next, so the chain never ends in a
  // package.
  for (int hop = 0; hop <= 11; ++hop)
    serve("/loop" + std::to_string(hop),
          answer(302, {{"Location", "/loop" + std::to_string(hop + 1)}}, ""));
  struct Case {
    std::string url;
    std::optional<std::string> digest;
    std::size_t requests;  // what the marketplace saw
  };
  for (const Case& c : {Case{"file://" + secret.string(), std::nullopt, 0},
                        Case{"file://" + secret.string(), std::string(64, 'a'), 0},
                        Case{"ftp://127.0.0.1/p.zpk", std::nullopt, 0},
                        Case{"http://nothing.invalid/p.zpk", std::nullopt, 0},
                        Case{server_->url() + "/to-file", std::nullopt, 1},
                        Case{server_->url() + "/to-elsewhere", std::nullopt, 1},
                        Case{server_->url() + "/loop0", std::nullopt, 11}}) {
    server_->clear_requests();
    auto file = download(c.url, c.digest);
    ASSERT_FALSE(file) << c.url;
    EXPECT_TRUE(std::holds_alternative<Network>(file.error())) << c.url << ": " << display_text(file.error());
    EXPECT_EQ(server_->requests().size(), c.requests) << c.url;
    EXPECT_TRUE(progress_.empty()) << c.url;
    EXPECT_TRUE(staging_empty()) << c.url;
  }
}

TEST(MarketplaceAddress, PlainHttpOnlyToLoopbackUnlessADigestIsGiven) {
  EXPECT_TRUE(check_marketplace_address("https://market.invalid/p.zpk", false));
  EXPECT_TRUE(check_marketplace_address("http://127.0.0.1:9/p.zpk", false));
  EXPECT_TRUE(check_marketplace_address("http://[::1]:9/p.zpk", false));
  EXPECT_TRUE(check_marketplace_address("HTTP://localhost/p.zpk", false));
  EXPECT_TRUE(check_marketplace_address("http://market.invalid/p.zpk", true));
  EXPECT_FALSE(check_marketplace_address("http://market.invalid/p.zpk", false));
  // The parser that decides is the client's own: the host here is market.invalid.
  EXPECT_FALSE(check_marketplace_address("http://127.0.0.1@market.invalid/p.zpk", false));
  EXPECT_FALSE(check_marketplace_address("file:///etc/passwd", true));
}

// Userinfo, query and fragment are dropped. An "@" in the path stays, and an "@" inside the
// fragment is not taken for userinfo.
TEST(MarketplaceAddress, LoggedWithoutUserinfoQueryOrFragment) {
  EXPECT_EQ(loggable_url("https://user:pw@market.invalid/p.zpk?token=abc#frag"), "https://market.invalid/p.zpk");
  EXPECT_EQ(loggable_url("https://market.invalid/a@b/p.zpk"), "https://market.invalid/a@b/p.zpk");
  EXPECT_EQ(loggable_url("https://market.invalid/p.zpk#x@y"), "https://market.invalid/p.zpk");
  EXPECT_EQ(loggable_url("https://market.invalid/p.zpk"), "https://market.invalid/p.zpk");
}

// The token query reaches the server's request target, yet no captured log line holds it or the
// password followed by "@".
TEST_F(MarketplaceDownload, QueryIsRequestedButNeverLogged) {
  serve("/pkg.zpk", answer(404, {}, ""));
  auto sink = std::make_shared<testing::LogCaptureSink>();
  core::add_sink(sink);
  auto file = download("http://user:pw@" + server_->host() + ":" + std::to_string(server_->port()) +
                       "/pkg.zpk?token=s3cret");
  core::remove_sink(sink);
  ASSERT_FALSE(file);
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].target, "/pkg.zpk?token=s3cret");
  ASSERT_FALSE(sink->lines().empty());
  for (const auto& line : sink->lines()) {
    EXPECT_EQ(line.formatted.find("s3cret"), std::string::npos) << line.formatted;
    EXPECT_EQ(line.formatted.find("pw@"), std::string::npos) << line.formatted;
  }
}

// Three calls in a row must give three different package names. Each ends in "-marketplace.zpk",
// and each part name is its package name plus ".part".
TEST(StagingNames, TwoRunsInOneSecondGetTheirOwnFiles) {
  std::set<fs::path> seen;
  for (int i = 0; i < 3; ++i) {
    const auto names = make_staging_names("/staging");
    EXPECT_TRUE(names.package.string().ends_with("-marketplace.zpk"));
    EXPECT_EQ(names.part.string(), names.package.string() + ".part");
    EXPECT_TRUE(seen.insert(names.package).second);
  }
}

// Unpacks with both gates: the package's own signature record and an optional marketplace digest.
// Failures are Install errors whose message starts with the expected text.
TEST_F(MarketplaceDownload, SignatureRecordAndMarketplaceDigestGateThePackage) {
  const auto scratch = dirs_->cache_home() / "scratch.zpk";
  // The real digest of good_, hashed from a scratch copy.
  const std::string real = plugin_packaging::hash_plugin_package((
      [&] { EXPECT_TRUE(zip::write_file(scratch, good_)); return scratch; })()).value();
  std::string upper = real;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string missing = "Marketplace package is missing a valid SHA256 signature";
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> expected;
    std::optional<std::string> error;  // none: unpacks
  };
  // A marketplace digest does not stand in for a missing record, and only a lower-case "sha256"
  // algorithm counts as valid. The platform check also runs during unpacking.
  const std::vector<Case> cases = {
      {"signed", good_, std::nullopt, std::nullopt},
      {"marketplace digest matches", good_, real, std::nullopt},
      {"marketplace digest differs", good_, std::string(64, '0'),
       "Marketplace signature verification failed: "},
      {"no record", package_bytes(scratch, std::nullopt), real, missing},
      {"upper-case algorithm", package_bytes(scratch, "SHA256"), std::nullopt, missing},
      {"record mismatched", package_bytes(scratch, "sha256", std::string(64, 'f')), std::nullopt,
       "Marketplace signature verification failed: "},
      {"other platform", package_bytes(scratch, "sha256", "", "windows-x64"), std::nullopt,
       "Platform mismatch: Package is for 'windows-x64'"},
  };
  for (const Case& c : cases) {
    // Each case is staged under its own name, so the later mismatch check can reuse
    // signed-marketplace.zpk.
    const auto path = staging_ / (c.name + "-marketplace.zpk");
    ASSERT_TRUE(zip::write_file(path, c.bytes));
    auto package = unpack_marketplace_package(path, private_dir_, c.expected);
    if (!c.error) {
      EXPECT_TRUE(package) << c.name << ": " << display_text(package.error());
      continue;
    }
    ASSERT_FALSE(package) << c.name;
    const auto* install = std::get_if<Install>(&package.error());
    ASSERT_NE(install, nullptr) << c.name << ": " << display_text(package.error());
    EXPECT_TRUE(install->message.starts_with(*c.error)) << c.name << ": " << install->message;
  }
  // A mismatch names both digests.
  auto differs = unpack_marketplace_package(staging_ / "signed-marketplace.zpk", private_dir_, std::string(64, '0'));
  ASSERT_FALSE(differs);
  EXPECT_NE(display_text(differs.error()).find(real), std::string::npos);
}

}  // namespace
}  // namespace zelk::plugin_install
