/*
 * Implements the staging and package-inspection commands and registers them on a command table.
 * Uploaded bytes are written into a zelk-plugins folder under a per-user private directory, with a
 * seconds prefix on the file name. Deletion accepts only paths that lie below that folder by name
 * and pass through no symbolic link. The package commands read, extract or verify a .zpk on the
 * blocking pool through core::run_blocking and turn the results into JSON. Synchronous handlers
 * run directly, and the asynchronous ones are coroutines that await the pool.
 */
#include "plugins/staging_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plugins/install_commands.hpp"
#include "zelk/core/blocking.hpp"
#include "zelk/core/json/reader.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_packaging/package.hpp"
#include "zelk/plugin_packaging/private_dir.hpp"
#include "zelk/plugin_packaging/verification.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::host {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using shell::CommandResult;
using shell::Invoke;

// The sub-folder name used by both save and delete.
constexpr std::string_view kStagingFolder = "zelk-plugins";

const core::Logger& staging_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::install::staging"));
  return log;
}

// The private directory's base: the user's runtime directory (or the cache directory without one).
std::expected<fs::path, std::string> private_base(const shell::AppHandle& app) {
  // Fails with the path provider's error when no runtime directory is known; otherwise the base is
  // the runtime directory's parent.
  auto runtime_dir = app.paths().app_runtime_dir();
  if (!runtime_dir) return std::unexpected(runtime_dir.error());
  return runtime_dir->parent_path();
}

CommandResult cmd_save_temp_plugin_file(const Invoke& call) {
  // Arguments are read in order, and the first missing or mistyped one ends the command with its
  // error.
  auto name = call.arg<std::string>("fileName", shell::read::string);
  if (!name) return std::unexpected(name.error());
  auto data = call.arg<std::vector<std::uint8_t>>("fileData", core::json::reader_for<std::vector<std::uint8_t>>());
  if (!data) return std::unexpected(data.error());
  staging_log()->info("💾 Saving temp plugin file: {}", *name);

  auto base = private_base(call.app());
  if (!base) return std::unexpected(fmt::format("Failed to create temp directory: {}", base.error()));
  // The staging folder is created inside the directory that ensure_private_directory returns, and
  // all three failures share one message prefix.
  auto private_dir = plugin_packaging::ensure_private_directory(*base);
  if (!private_dir) return std::unexpected(fmt::format("Failed to create temp directory: {}", private_dir.error()));
  const auto staging = *private_dir / kStagingFolder;
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create temp directory: {}", ec.message()));

  // Whole seconds since the epoch, clamped at 0 for a clock before the epoch, become the prefix.
  // Saving "pkg.zpk" at 42 s gives "42-pkg.zpk".
  const auto seconds = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Only the part after the last '/' or '\' is kept. A name like "a/../b.zpk" becomes "b.zpk", so
  // it cannot leave the staging folder.
  const auto slash = name->find_last_of("/\\");
  const std::string last = slash == std::string::npos ? *name : name->substr(slash + 1);
  const auto path = staging / fmt::format("{}-{}", seconds, last);
  {
    // Truncates any existing file of that name, such as an earlier save of the same name in the
    // same second.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
    // A failed open and a failed write both land here; the message is built from errno at this
    // point.
    if (!out) {
      return std::unexpected(fmt::format("Failed to write temp file: {}",
                                         std::error_code(errno, std::system_category()).message()));
    }
  }
  const auto text = path.string();
  staging_log()->info("✅ Saved temp file to: {}", text);
  // Answers with the written path as a JSON string.
  return Json(text);
}

// Inside `staging` by its names alone (no ".." anywhere), and no link on the way below it.
bool inside_staging(const fs::path& staging, const fs::path& path) {
  // Any ".." component is rejected outright rather than resolved.
  for (const auto& part : path)
    if (part == "..") return false;
  auto it = path.begin();
  // Each component of staging must match the path's leading components in order, so a relative
  // path or one under another root fails here.
  for (const auto& part : staging) {
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  // The staging folder itself is not a file inside it.
  if (it == path.end()) return false;
  // A linked folder below the staging folder would take the removal elsewhere.
  fs::path walked = staging;
  // Checks each intermediate directory below staging but not the last component, the file to
  // unlink; unlink removes a link itself, not its target.
  for (auto next = it; next != path.end(); ++next) {
    if (std::next(next) == path.end()) break;
    walked /= *next;
    std::error_code ec;
    // An error from symlink_status leaves a non-link status, so a missing folder on the way is not
    // refused here.
    if (fs::is_symlink(fs::symlink_status(walked, ec))) return false;
  }
  return true;
}

CommandResult cmd_delete_temp_plugin_file(const Invoke& call) {
  auto file = call.arg<std::string>("filePath", shell::read::string);
  if (!file) return std::unexpected(file.error());
  // One refusal text serves every rejection, including a missing runtime directory.
  const auto refusal = fmt::format("Refusing to delete '{}': path is outside the zelk-plugins temp directory", *file);
  auto base = private_base(call.app());
  if (!base) return std::unexpected(refusal);
  const auto staging = *base / "zelk" / kStagingFolder;
  const fs::path path = *file;
  if (!inside_staging(staging, path)) return std::unexpected(refusal);
  // unlink fails on a directory, so only non-directory entries are removed.
  if (::unlink(path.c_str()) != 0) {
    // A file that is already gone counts as deleted and answers null.
    if (errno == ENOENT) return nullptr;
    return std::unexpected(
        fmt::format("Failed to delete temp file: {}", std::error_code(errno, std::system_category()).message()));
  }
  staging_log()->info("🗑️ Deleted temp plugin file: {}", *file);
  return nullptr;
}

namespace pp = plugin_packaging;

constexpr std::string_view kNoSignatureText = "No signature provided. This plugin has not been verified.";
constexpr std::string_view kOnlyPackagesText = "Only .zpk packages are supported";

// The verification record for a package with no signature: unverified status, the fixed text and
// an empty last field.
pp::PackageVerification unsigned_package() { return {std::string(pp::kStatusUnverified), std::string(kNoSignatureText), {}}; }

// Copies algorithm, hash and signer into the form the verifier takes; no info gives no signature.
std::optional<pp::PluginSignature> signature_of(const std::optional<pp::SignatureInfo>& info) {
  if (!info) return std::nullopt;
  return pp::PluginSignature{info->algorithm, info->hash, info->signer};
}

CommandResult manifest_json(const pp::PluginManifest& manifest) {
  auto text = pp::manifest_to_json(manifest);
  if (!text) return std::unexpected(text.error());
  // Goes through text so that the answer carries the manifest's own JSON form.
  return Json::parse(*text);
}

// Runs `job` on the app's blocking pool, so a large package never holds up the main thread.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_package_work(const Invoke& call, Job job) {
  using Result = std::invoke_result_t<Job&>;
  // Fails with the state lookup error when no "blocking" pool is registered.
  auto pool = call.state_arg<core::BlockingPool>("blocking");
  if (!pool) co_return Result(std::unexpect, std::move(pool.error()));
  // A failure to run on the pool is turned into the job's own result type, so callers see a single
  // error channel.
  auto ran = co_await core::run_blocking((*pool)->executor, std::move(job));
  if (!ran) co_return Result(std::unexpect, std::move(ran.error()));
  co_return std::move(*ran);
}

std::expected<fs::path, std::string> extraction_dir(const shell::AppHandle& app) {
  auto base = private_base(app);
  if (!base) return std::unexpected(base.error());
  // Extraction goes into the private directory itself, not into the staging folder.
  return pp::ensure_private_directory(*base);
}

CommandResult cmd_get_file_metadata(const Invoke& call) {
  auto path = call.arg<std::string>("path", shell::read::string);
  if (!path) return std::unexpected(path.error());
  struct stat info {};
  // stat follows symbolic links, so a link reports its target's size and kind.
  if (::stat(path->c_str(), &info) != 0) {
    return std::unexpected(
        fmt::format("Failed to get file metadata: {}", std::error_code(errno, std::system_category()).message()));
  }
  // Anything that is not a directory, including a device or socket, is reported as a file.
  const bool is_dir = S_ISDIR(info.st_mode);
  return Json{{"size", static_cast<std::uint64_t>(info.st_size)}, {"is_file", !is_dir}, {"is_dir", is_dir}};
}

boost::asio::awaitable<CommandResult> cmd_get_plugin_preview_info(Invoke call) {
  auto path = call.arg<std::string>("pluginPath", shell::read::string);
  if (!path) co_return std::unexpected(path.error());
  // The whole preview, from the package check to signature verification, runs inside this job on
  // the pool.
  auto job = [file = fs::path(*path)]() -> CommandResult {
    if (!is_plugin_package_path(file)) return std::unexpected(std::string(kOnlyPackagesText));
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return std::unexpected(fmt::format("Failed to read file metadata: {}", ec.message()));
    auto documents = pp::read_package_manifest_and_signature(file);
    if (!documents) return std::unexpected(documents.error());
    // An unsigned package is not an error; it yields the unverified record.
    auto verification = documents->signature ? pp::verify_signature_value(file, signature_of(documents->signature))
                                             : std::expected<pp::PackageVerification, std::string>(unsigned_package());
    if (!verification) return std::unexpected(verification.error());
    staging_log()->info("Plugin preview: {} v{} ({})", documents->manifest.id, documents->manifest.version,
                        verification->status);
    auto manifest = manifest_json(documents->manifest);
    // A manifest serialization error is returned as is.
    if (!manifest) return manifest;
    return Json{{"manifest", std::move(*manifest)}, {"verification", pp::to_json(*verification)}, {"file_size", size}};
  };
  auto pool = call.state_arg<core::BlockingPool>("blocking");
  if (!pool) co_return std::unexpected(pool.error());
  auto ran = co_await core::run_blocking((*pool)->executor, std::move(job));
  // Only pool failures get the "Plugin preview failed" prefix; the job's own errors come back
  // inside *ran unchanged.
  if (!ran) co_return std::unexpected(fmt::format("Plugin preview failed: {}", ran.error()));
  co_return std::move(*ran);
}

boost::asio::awaitable<CommandResult> cmd_extract_plugin_manifest(Invoke call) {
  auto path = call.arg<std::string>("pluginPath", shell::read::string);
  if (!path) co_return std::unexpected(path.error());
  staging_log()->info("📦 Extracting manifest from: {}", *path);
  // Checked before the pool is used, whereas the preview makes this check inside its job.
  if (!is_plugin_package_path(*path)) co_return std::unexpected(std::string(kOnlyPackagesText));
  auto dir = extraction_dir(call.app());
  if (!dir) co_return std::unexpected(dir.error());
  // The lambda captures copies of the path and the directory, so the job owns its inputs on the
  // pool thread.
  auto job = [file = fs::path(*path), into = *dir] { return pp::extract_plugin_package(file, false, into); };
  auto extracted = co_await run_package_work(call, std::move(job));
  if (!extracted) co_return std::unexpected(extracted.error());
  staging_log()->info("✅ Extracted manifest for plugin: {}", extracted->manifest.id);
  co_return manifest_json(extracted->manifest);
}

boost::asio::awaitable<CommandResult> cmd_verify_plugin_from_path(Invoke call) {
  auto path = call.arg<std::string>("pluginPath", shell::read::string);
  if (!path) co_return std::unexpected(path.error());
  staging_log()->info("🔐 Verifying plugin from: {}", *path);
  auto dir = extraction_dir(call.app());
  if (!dir) co_return std::unexpected(dir.error());
  auto job = [file = fs::path(*path), into = *dir]() -> std::expected<pp::PackageVerification, std::string> {
    auto extracted = pp::extract_plugin_package(file, false, into);
    if (!extracted) return std::unexpected(extracted.error());
    // A package without a signature answers the unverified record, not an error.
    if (!extracted->signature) {
      staging_log()->warn("⚠️  No signature found in package");
      return unsigned_package();
    }
    // Verification runs against the original package file, not the extracted copy.
    auto verification = pp::verify_signature_value(file, signature_of(extracted->signature));
    if (verification) staging_log()->info("✅ Verification result: {}", verification->status);
    return verification;
  };
  auto verified = co_await run_package_work(call, std::move(job));
  if (!verified) co_return std::unexpected(verified.error());
  co_return pp::to_json(*verified);
}

}  // namespace

void add_plugin_staging_commands(shell::CommandSet& table) {
  table.add_sync("save_temp_plugin_file", cmd_save_temp_plugin_file);
  table.add_sync("delete_temp_plugin_file", cmd_delete_temp_plugin_file);
  table.add_sync("get_file_metadata", cmd_get_file_metadata);
  table.add_async("get_plugin_preview_info", cmd_get_plugin_preview_info);
  // Asynchronous like the other package readers: extraction and hashing stay off the main thread.
  table.add_async("extract_plugin_manifest", cmd_extract_plugin_manifest);
  table.add_async("verify_plugin_from_path", cmd_verify_plugin_from_path);
}

}  // namespace zelk::host
