#pragma once
// The marketplace download: the package streamed into the staging folder, then
// unpacked and checked before the gates and the update transaction see it.
//
// Only http and https are fetched, and redirects (at most 10) are followed here,
// each hop checked by the same rule before it is requested. A package's own
// signature record only shows the file is intact; the marketplace's digest of the
// version (`expected_sha256`) is what vouches for it, so without one the package
// must come over https or from a loopback host. Runs on the caller's coroutine;
// file work is blocking on that thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelk/plugin_install/errors.hpp"
#include "zelk/plugin_packaging/manifest.hpp"

namespace zelk::http {
class HttpClient;
}

namespace zelk::plugin_install {

inline constexpr unsigned kMaxMarketplaceRedirects = 10;

struct DownloadTimings {
  // A transfer that delivers no byte (head or body) for this long fails as a network error.
  std::chrono::milliseconds stall{30000};
  // How often a wait looks at the cancellation flag.
  std::chrono::milliseconds cancel_poll{100};
};

// Removes the file at `path` when dropped still armed; the outcome is ignored.
class TempFileGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)), armed_(true) {}
  ~TempFileGuard();
  TempFileGuard(TempFileGuard&& other) noexcept;
  TempFileGuard& operator=(TempFileGuard&& other) noexcept;
  void disarm() noexcept { armed_ = false; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  bool armed_ = false;
};

// The address without userinfo, query and fragment, for log lines.
[[nodiscard]] std::string loggable_url(std::string_view url);

// The scheme rule above, before anything is looked up or sent: network errors.
[[nodiscard]] std::expected<void, InstallError> check_marketplace_address(std::string_view url,
                                                                          bool has_expected_digest);

// "{unique}-marketplace.zpk" and its ".part", unique per run within one process and one second.
struct StagingNames {
  std::filesystem::path part;
  std::filesystem::path package;
};
[[nodiscard]] StagingNames make_staging_names(const std::filesystem::path& staging_dir);

struct DownloadRequest {
  std::string url;
  std::optional<std::string> expected_sha256;
  std::filesystem::path staging_dir;  // already created, private
  std::shared_ptr<std::atomic<bool>> cancel;  // set: stop with cancelled
  // Each written chunk: bytes written so far and the declared length (0 without one).
  std::function<void(std::uint64_t downloaded, std::uint64_t total)> progress;
  DownloadTimings timings;
};

// The downloaded package file, removed when the guard goes.
struct DownloadedFile {
  TempFileGuard file;
  std::uint64_t size = 0;
};

// Streams the body into the part file and renames it to the package name. `client`
// must not follow redirects itself (max_redirects 0).
[[nodiscard]] boost::asio::awaitable<std::expected<DownloadedFile, InstallError>> download_marketplace_package(
    http::HttpClient& client, DownloadRequest request);

// Unpacks (platform checked) into `private_dir`, then requires a "sha256" signature record
// matching the package digest and, when given, the marketplace's digest. Blocking.
[[nodiscard]] std::expected<plugin_packaging::ExtractedPackage, InstallError> unpack_marketplace_package(
    const std::filesystem::path& package, const std::filesystem::path& private_dir,
    const std::optional<std::string>& expected_sha256);

}  // namespace zelk::plugin_install
