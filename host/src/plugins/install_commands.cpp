/*
 * Installs plugins from a local package file or from a marketplace download. Both paths resolve
 * the registry and store state and make sure the app data "plugins" folder exists. They unpack on
 * the registry's blocking executor into a private folder beside the runtime directory. They then
 * apply the version gate and, unless permissions were approved, the permission gate, and hand the
 * package to the update transaction with source Manual or Marketplace. The marketplace path also
 * registers a download cancel flag and emits progress events, and it keeps errors as typed install
 * errors until its command turns them into text.
 */
#include "plugins/install_commands.hpp"

#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plugins/update/transaction.hpp"
#include "zelk/http/http_client.hpp"
#include "zelk/plugin_install/download.hpp"
#include "zelk/plugin_runtime/cancellation.hpp"
#include "zelk/core/blocking.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_install/errors.hpp"
#include "zelk/plugin_install/gates.hpp"
#include "zelk/plugin_packaging/private_dir.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::host {
namespace {

namespace fs = std::filesystem;
namespace pi = plugin_install;
using Json = nlohmann::ordered_json;
using shell::CommandResult;
using shell::Invoke;

const core::Logger& manual_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::install::manual"));
  return log;
}

// PluginId both sets the reply to the installed id and turns on the hotload logging.
enum class InstallReply { Null, PluginId };

boost::asio::awaitable<CommandResult> install_from_file(Invoke call, InstallReply reply) {
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(registry.error());
  auto store = call.state_arg<plugin_store::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(store.error());
  auto path_text = call.arg<std::string>("pluginPath", shell::read::string);
  if (!path_text) co_return std::unexpected(path_text.error());
  auto approved = call.arg<bool>("approvedPermissions", shell::read::boolean);
  if (!approved) co_return std::unexpected(approved.error());
  // The path is used as given: it is not made absolute and not checked for existence at this
  // point.
  const fs::path package_path = *path_text;
  const bool hotload = reply == InstallReply::PluginId;

  if (hotload) {
    manual_log()->info("📦 Hotloading plugin from: {}", *path_text);
  } else {
    manual_log()->info("📦 Installing plugin from: {}", *path_text);
  }
  const auto app = call.app();
  auto data_dir = app.paths().app_data_dir();
  if (!data_dir) co_return std::unexpected(fmt::format("Failed to get app data directory: {}", data_dir.error()));
  const auto plugins_dir = *data_dir / "plugins";
  std::error_code ec;
  // The error-code form reports nothing when the folder already exists, so repeated installs pass.
  fs::create_directories(plugins_dir, ec);
  if (ec) co_return std::unexpected(fmt::format("Failed to create plugins directory: {}", ec.message()));
  // The extension check runs after the plugins folder is created, so a rejected path still leaves
  // that folder in place.
  if (!is_plugin_package_path(package_path))
    co_return std::unexpected(std::string("Only .zpk packages are supported for installation"));

  // Unpacked where no other user can place or swap files (never a shared temporary folder).
  auto runtime_dir = app.paths().app_runtime_dir();
  if (!runtime_dir) co_return std::unexpected(runtime_dir.error());
  // The private folder is made in the runtime directory's parent, not inside the runtime
  // directory.
  const fs::path base = runtime_dir->parent_path();
  // The path and base are captured by value because the lambda runs on another thread while this
  // frame is suspended.
  auto extract = [package_path, base]() -> std::expected<plugin_packaging::ExtractedPackage, std::string> {
    auto private_dir = plugin_packaging::ensure_private_directory(base);
    if (!private_dir) return std::unexpected(private_dir.error());
    return pi::map_platform_mismatch(package_path, *private_dir);
  };
  // There are two layers: the outer result fails when the blocking run itself fails, and the inner
  // one carries the extraction's own error. Both come back as plain text.
  auto extracted = co_await core::run_blocking((*registry)->blocking_executor(), std::move(extract));
  if (!extracted) co_return std::unexpected(extracted.error());
  if (!*extracted) co_return std::unexpected(extracted->error());
  auto package = std::move(**extracted);

  // The manifest is checked against the running host's version, and a refusal is turned into text.
  if (auto refused = pi::check_plugin_version_gate(package.manifest, app.metadata().version))
    co_return std::unexpected(pi::install_error_to_text(std::move(*refused)));
  // An approved request skips the permission gate entirely; otherwise the gate consults the store
  // and may refuse.
  if (!*approved) {
    if (auto refused = pi::check_plugin_permission_gate(**store, package.manifest))
      co_return std::unexpected(pi::install_error_to_text(std::move(*refused)));
  }
  if (hotload) {
    core::log_with(manual_log(), core::LogLevel::info, "hotload_plugin: package extracted, installing",
                   {{"plugin_id", package.manifest.id}, {"version", package.manifest.version}, {"path", *path_text}});
  }

  // The package is moved into the inputs and is not touched again in this function.
  UpdateTransactionInputs inputs{plugins_dir, *store, *registry, app, std::move(package),
                                 plugin_store::PluginSource::Manual};
  auto done = co_await run_plugin_update_transaction(std::move(inputs));
  if (!done) {
    if (hotload) {
      core::log_with(manual_log(), core::LogLevel::err, "hotload_plugin failed",
                     {{"path", *path_text}, {"error", done.error()}});
    }
    // Load errors are converted into install-style text for both reply shapes; the extra log line
    // is written only for hotload.
    co_return std::unexpected(pi::load_error_to_install_text(done.error()));
  }
  if (!hotload) {
    manual_log()->info("✅ Plugin '{}' installed from path", *done);
    co_return Json(nullptr);
  }
  // Hotload replies with the id the transaction returned.
  co_return Json(*done);
}

// The marketplace install up to the transaction; the package file's guard goes with the
// caller's frame, so the package is removed on every exit.
boost::asio::awaitable<std::expected<std::string, pi::InstallError>> install_from_marketplace(
    const Invoke& call, const std::string& url, const std::optional<std::string>& expected_sha256, bool approved) {
  using namespace pi::install_error;
  // Each failure here is wrapped in an InstallError kind: Unknown for missing state, Network for
  // the client, Disk for folders, and Install for a failed blocking run.
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(pi::InstallError{Unknown{registry.error()}});
  auto store = call.state_arg<plugin_store::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(pi::InstallError{Unknown{store.error()}});
  auto slot = call.state_arg<plugin_runtime::DownloadCancellationSlot>("cancellation");
  if (!slot) co_return std::unexpected(pi::InstallError{Unknown{slot.error()}});
  const auto app = call.app();
  // The flag goes to the download and to the guard below. The guard's destructor runs when the
  // coroutine frame is destroyed, so the flag is cleared on every return, including the error
  // returns.
  const auto flag = plugin_runtime::begin_download_cancellation(**slot);
  // Cleared with our own flag, so a later download's flag stays cancellable.
  struct ClearSlot {
    plugin_runtime::DownloadCancellationSlot& slot;
    plugin_runtime::DownloadCancelFlag flag;
    ~ClearSlot() { plugin_runtime::clear_download_cancellation(slot, flag); }
  } clear{**slot, flag};

  // Redirects are followed by the download itself, each hop checked before it is sent.
  http::HttpClientOptions options;
  // Zero turns off the client's own redirect following.
  options.max_redirects = 0;
  auto client = http::HttpClient::create(options);
  if (!client) co_return std::unexpected(pi::InstallError{Network{client.error()}});

  auto runtime_dir = app.paths().app_runtime_dir();
  if (!runtime_dir) co_return std::unexpected(pi::InstallError{Disk{runtime_dir.error()}});
  auto private_dir = plugin_packaging::ensure_private_directory(runtime_dir->parent_path());
  if (!private_dir) co_return std::unexpected(pi::InstallError{Disk{private_dir.error()}});
  // The download is staged in a subfolder of the same private folder used for unpacking.
  const auto staging = *private_dir / "zelk-plugins";
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) co_return std::unexpected(pi::InstallError{Disk{ec.message()}});

  // The progress callback copies the app handle and ignores emit failures, so a lost progress
  // event never stops the download; the last field is left default.
  pi::DownloadRequest request{url, expected_sha256, staging, flag,
                              [app](std::uint64_t downloaded, std::uint64_t total) {
                                (void)app.emit("plugin:download_progress",
                                               Json{{"downloaded", downloaded}, {"total", total}});
                              },
                              {}};
  auto downloaded = co_await pi::download_marketplace_package(**client, std::move(request));
  // The download's own typed error is passed through unchanged.
  if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
  const auto package_path = downloaded->file.path();

  auto data_dir = app.paths().app_data_dir();
  if (!data_dir) co_return std::unexpected(pi::InstallError{Disk{fmt::format("app_data_dir: {}", data_dir.error())}});
  const auto plugins_dir = *data_dir / "plugins";
  // Reusing ec works because the error-code overload clears it on success.
  fs::create_directories(plugins_dir, ec);
  if (ec) co_return std::unexpected(pi::InstallError{Disk{ec.message()}});

  // The expected digest is given to the unpack as well as to the download.
  auto unpack = [package_path, dir = *private_dir, expected_sha256] {
    return pi::unpack_marketplace_package(package_path, dir, expected_sha256);
  };
  // This has the same two layers as the file path, but an outer failure is classed as Install.
  auto unpacked = co_await core::run_blocking((*registry)->blocking_executor(), std::move(unpack));
  if (!unpacked) co_return std::unexpected(pi::InstallError{Install{unpacked.error()}});
  if (!*unpacked) co_return std::unexpected(std::move(unpacked->error()));
  auto package = std::move(**unpacked);

  if (auto refused = pi::check_plugin_version_gate(package.manifest, app.metadata().version))
    co_return std::unexpected(std::move(*refused));
  if (!approved) {
    if (auto refused = pi::check_plugin_permission_gate(**store, package.manifest))
      co_return std::unexpected(std::move(*refused));
  }
  UpdateTransactionInputs inputs{plugins_dir, *store, *registry, app, std::move(package),
                                 plugin_store::PluginSource::Marketplace};
  auto done = co_await run_plugin_update_transaction(std::move(inputs));
  // A transaction failure is mapped to an InstallError and stays typed until the command converts
  // it.
  if (!done) co_return std::unexpected(pi::install_error_from_load_error(done.error()));
  co_return std::move(*done);
}

boost::asio::awaitable<CommandResult> cmd_download_and_install_plugin(Invoke call) {
  auto url = call.arg<std::string>("downloadUrl", shell::read::string);
  if (!url) co_return std::unexpected(url.error());
  auto approved = call.arg<bool>("approvedPermissions", shell::read::boolean);
  if (!approved) co_return std::unexpected(approved.error());
  // The marketplace's digest of the version, when the interface has it.
  auto expected = call.optional_arg<std::string>("expectedSha256", shell::read::string);
  if (!expected) co_return std::unexpected(expected.error());
  auto installed = co_await install_from_marketplace(call, *url, *expected, *approved);
  // Every error kind becomes text only at this point.
  if (!installed) co_return std::unexpected(pi::install_error_to_text(std::move(installed.error())));
  // The reply is the installed plugin's id as a JSON string.
  co_return Json(std::move(*installed));
}

boost::asio::awaitable<CommandResult> cmd_install_plugin_from_path(Invoke call) {
  // This differs from hotload only in the reply shape passed to the shared helper.
  co_return co_await install_from_file(std::move(call), InstallReply::Null);
}

boost::asio::awaitable<CommandResult> cmd_hotload_plugin(Invoke call) {
  co_return co_await install_from_file(std::move(call), InstallReply::PluginId);
}

}  // namespace

// Only the file name is looked at, and the match is case-sensitive. "a.zpk" finds the dot at 1 and
// the extension "zpk", so it is true. "x.tar.zip" uses the last dot, giving "zip", so it is true.
// ".zpk" has its dot at 0 and is false. "plugin" has no dot and is false. "A.ZPK" is false.
bool is_plugin_package_path(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  return extension == "zpk" || extension == "zip";
}

// Registers the three install commands as asynchronous.
void add_plugin_install_commands(shell::CommandSet& table) {
  table.add_async("download_and_install_plugin", cmd_download_and_install_plugin);
  table.add_async("install_plugin_from_path", cmd_install_plugin_from_path);
  table.add_async("hotload_plugin", cmd_hotload_plugin);
}

}  // namespace zelk::host
