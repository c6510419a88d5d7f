/*
 * Downloads a marketplace plugin package into a staging directory, then extracts and verifies it.
 * download_marketplace_package checks every URL with check_marketplace_address and follows
 * redirects up to kMaxMarketplaceRedirects. It streams the body into a ".part" file named by
 * make_staging_names and renames that file to the package name once the stream ends. TempFileGuard
 * deletes whichever file is still armed when the coroutine returns early. The caller passes the
 * returned package path to unpack_marketplace_package, which extracts with the platform check on
 * and checks the SHA-256 digests. URLs are logged only through loggable_url.
 */
#include "zelk/plugin_install/download.hpp"

#include <boost/beast/http/status.hpp>

#include <fstream>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "zelk/core/logging.hpp"
#include "zelk/http/http_client.hpp"
#include "zelk/http/server_trust.hpp"
#include "zelk/plugin_packaging/package.hpp"
#include "zelk/plugin_packaging/verification.hpp"

namespace zelk::plugin_install {
namespace {

namespace fs = std::filesystem;
using namespace install_error;

// Built once on first use as a function-local static and shared by every download.
const core::Logger& download_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::install::download"));
  return log;
}

// Formats a status as its number plus Beast's reason phrase, e.g. 404 gives "404 Not Found". A
// number Beast does not list gets "<unknown status code>" instead of a phrase.
std::string status_text(unsigned code) {
  namespace bh = boost::beast::http;
  if (bh::int_to_status(code) == bh::status::unknown) return fmt::format("{} <unknown status code>", code);
  const auto reason = bh::obsolete_reason(static_cast<bh::status>(code));
  return fmt::format("{} {}", code, std::string_view(reason.data(), reason.size()));
}

// Shorthand for wrapping a message in the network alternative.
InstallError network(std::string message) { return Network{std::move(message)}; }

}  // namespace

// Deletes only while armed. The error code is swallowed because a destructor cannot report it, and
// a file that is already gone is not a problem.
TempFileGuard::~TempFileGuard() {
  if (!armed_) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

// The armed flag moves with the path, so at most one guard deletes a given file.
TempFileGuard::TempFileGuard(TempFileGuard&& other) noexcept
    : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}

TempFileGuard& TempFileGuard::operator=(TempFileGuard&& other) noexcept {
  if (this != &other) {
    // Moving *this into a temporary first means the file this guard held is removed (if armed)
    // when `dropped` dies, before it takes over the other guard's path.
    TempFileGuard dropped(std::move(*this));
    path_ = std::move(other.path_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

std::string loggable_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = url.find("://");
  const std::size_t authority = scheme_end == url.npos ? 0 : scheme_end + 3;
  const auto path = url.find('/', authority);
  const auto at = url.substr(0, path).rfind('@');
  if (at == url.npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

// A URL that does not parse becomes a network error carrying the parser's message. Plain http
// passes only for a loopback host, or when a marketplace digest will be checked after the
// download. Each redirect target goes through this same check.
std::expected<void, InstallError> check_marketplace_address(std::string_view url, bool has_expected_digest) {
  auto parts = http::parse_http_url(url);
  if (!parts) return std::unexpected(network(parts.error().message));
  if (has_expected_digest || parts->scheme == "https" || http::is_loopback_host(parts->host)) return {};
  return std::unexpected(
      network("plain http is accepted only from a loopback host unless the marketplace digest is given"));
}

// Both names share the stem "{seconds}-{nanoseconds}-{counter}", e.g. "S-N-0-marketplace.zpk.part"
// and "S-N-0-marketplace.zpk". The counter is a process-wide atomic, so concurrent downloads in
// one process always differ.
StagingNames make_staging_names(const fs::path& staging_dir) {
  static std::atomic<std::uint64_t> runs{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Clamped at zero for a clock set before the epoch.
  const auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // The counter keeps two runs of one second apart; the nanoseconds keep two processes apart.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1'000'000'000;
  const std::string stem = fmt::format("{}-{}-{}", secs, nanos, runs.fetch_add(1));
  return {staging_dir / (stem + "-marketplace.zpk.part"), staging_dir / (stem + "-marketplace.zpk")};
}

boost::asio::awaitable<std::expected<DownloadedFile, InstallError>> download_marketplace_package(
    http::HttpClient& client, DownloadRequest request) {
  const bool has_digest = request.expected_sha256.has_value();
  // A null cancel pointer means the download is never cancelled.
  const auto cancelled = [&] { return request.cancel && request.cancel->load(); };
  download_log()->info("📥 Downloading plugin from marketplace: {}", loggable_url(request.url));

  const auto cancelled_error = [] {
    download_log()->info("🚫 Plugin download cancelled");
    return InstallError{Cancelled{}};
  };
  // Waits for the next event, looking at the flag meanwhile; a silence of `stall` fails. A chunk
  // is refused once the flag is set; once the whole declared body is in (`complete`), the flag no
  // longer stops the download.
  const auto next_event = [&](http::HttpStream& stream,
                              bool complete) -> boost::asio::awaitable<std::expected<http::StreamEvent, InstallError>> {
    // Sums the time of consecutive empty polls within this one call. The stall limit therefore
    // counts from the moment the caller began waiting for this event.
    auto quiet = std::chrono::steady_clock::duration::zero();
    for (;;) {
      const auto started = std::chrono::steady_clock::now();
      // Each wait lasts at most cancel_poll, so the cancel flag is checked about once per poll
      // interval even while the stream is silent. An empty result counts as a quiet poll.
      auto event = co_await stream.next(request.timings.cancel_poll);
      if (event) {
        // Only a data chunk is refused once the flag is set. Head, end and error events still pass
        // through.
        if (std::holds_alternative<std::string>(*event) && cancelled()) co_return std::unexpected(cancelled_error());
        co_return std::move(*event);
      }
      // Once the body is complete, an idle poll keeps waiting until the end event arrives or the
      // stall limit is reached.
      if (!complete && cancelled()) co_return std::unexpected(cancelled_error());
      quiet += std::chrono::steady_clock::now() - started;
      if (quiet >= request.timings.stall)
        co_return std::unexpected(network(fmt::format("download stalled: nothing received for {} ms",
                                                      request.timings.stall.count())));
    }
  };

  std::string url = request.url;
  std::optional<http::HttpStream> stream;
  http::StreamHead head;
  // hop counts the redirects already followed. A new stream is opened for each URL, and emplace
  // replaces the previous hop's stream.
  for (unsigned hop = 0;; ++hop) {
    if (auto allowed = check_marketplace_address(url, has_digest); !allowed)
      co_return std::unexpected(allowed.error());
    http::HttpRequest get;
    get.url = url;
    auto opened = client.open_stream(std::move(get));
    if (!opened) co_return std::unexpected(network(opened.error().message));
    stream.emplace(std::move(*opened));
    auto first = co_await next_event(*stream, false);
    if (!first) co_return std::unexpected(first.error());
    if (auto* failed = std::get_if<http::HttpError>(&*first)) co_return std::unexpected(network(failed->message));
    head = std::get<http::StreamHead>(std::move(*first));
    // The loop ends at any status outside 3xx, and at a 3xx without a redirect URL. Such a 3xx
    // then fails the 2xx check below as an http error.
    if (head.status < 300 || head.status > 399 || !head.redirect_url) break;
    // hop equals the limit only after that many redirects were followed, so one more redirect is
    // refused.
    if (hop == kMaxMarketplaceRedirects)
      co_return std::unexpected(network(fmt::format("more than {} redirects", kMaxMarketplaceRedirects)));
    url = *head.redirect_url;
  }

  if (head.status < 200 || head.status > 299) {
    const auto status = status_text(head.status);
    download_log()->error("❌ Marketplace download HTTP {} for {}", status, loggable_url(request.url));
    co_return std::unexpected(
        InstallError{Http{static_cast<std::uint16_t>(head.status), fmt::format("Download failed with status: {}", status)}});
  }
  // Zero stands for an unknown length. A declared Content-Length of 0 is treated the same way, so
  // the completeness rule below never applies to it.
  const std::uint64_t total = head.content_length.value_or(0);
  download_log()->info("  HTTP {} content-length={}", status_text(head.status),
                       total == 0 ? std::string("<unknown>") : std::to_string(total));

  const auto names = make_staging_names(request.staging_dir);
  // Both guards are armed before any write. package_guard covers the renamed file until it moves
  // into the result.
  TempFileGuard part_guard(names.part);
  TempFileGuard package_guard(names.package);
  std::ofstream part(names.part, std::ios::binary | std::ios::trunc);
  if (!part) {
    co_return std::unexpected(InstallError{
        Disk{fmt::format("Failed to create temp file: {}", std::error_code(errno, std::generic_category()).message())}});
  }
  std::uint64_t downloaded = 0;
  for (;;) {
    // Counts as complete once the bytes received reach the declared total. A cancel that arrives
    // after the last byte then does not throw away a full body.
    auto event = co_await next_event(*stream, total > 0 && downloaded >= total);
    if (!event) co_return std::unexpected(event.error());
    if (auto* failed = std::get_if<http::HttpError>(&*event)) co_return std::unexpected(network(failed->message));
    if (std::holds_alternative<http::StreamEnd>(*event)) break;
    const auto& chunk = std::get<std::string>(*event);
    part.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!part) {
      co_return std::unexpected(InstallError{
          Disk{std::error_code(errno, std::generic_category()).message()}});
    }
    downloaded += chunk.size();
    if (request.progress) request.progress(downloaded, total);
  }
  // The stream and the file are closed before the rename, so every byte is flushed. A failure
  // during close shows up through fail() and is reported as a disk error.
  stream.reset();
  part.close();
  std::error_code ec;
  if (part.fail()) ec = std::error_code(errno, std::generic_category());
  if (!ec) fs::rename(names.part, names.package, ec);
  if (ec) co_return std::unexpected(InstallError{Disk{fmt::format("Failed to finalize download: {}", ec.message())}});
  // After the rename the ".part" path is gone, so its guard is disarmed. The armed package_guard
  // moves into DownloadedFile, which from then on decides when the package file is deleted.
  part_guard.disarm();
  // If the size look-up fails, the download still succeeds and its size is reported as 0.
  const auto size = fs::file_size(names.package, ec);
  download_log()->info("📦 Download complete ({} bytes), installing from {}", ec ? 0 : size, names.package.string());
  co_return DownloadedFile{std::move(package_guard), ec ? 0 : size};
}

std::expected<plugin_packaging::ExtractedPackage, InstallError> unpack_marketplace_package(
    const fs::path& package, const fs::path& private_dir, const std::optional<std::string>& expected_sha256) {
  auto extracted = plugin_packaging::extract_plugin_package(package, true, private_dir);
  if (!extracted) return std::unexpected(InstallError{Install{extracted.error()}});
  // A sha256 signature inside the package is required even when the marketplace digest is given.
  if (!extracted->signature || extracted->signature->algorithm != "sha256")
    return std::unexpected(InstallError{Install{"Marketplace package is missing a valid SHA256 signature"}});
  // The marketplace's digest first: it is the one that vouches for the package.
  const std::string* checks[] = {expected_sha256 ? &*expected_sha256 : nullptr, &extracted->signature->hash};
  for (const std::string* expected : checks) {
    if (!expected) continue;
    auto verified = plugin_packaging::verify_package_hash(package, *expected);
    if (!verified) return std::unexpected(InstallError{Install{verified.error()}});
    // A check that runs but does not report kStatusVerified is also refused, and its message is
    // kept.
    if (verified->status != plugin_packaging::kStatusVerified)
      return std::unexpected(
          InstallError{Install{fmt::format("Marketplace signature verification failed: {}", verified->message)}});
  }
  return std::move(*extracted);
}

}  // namespace zelk::plugin_install
