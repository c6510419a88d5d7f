/*
 * Implements the install gates. An extraction error of the platform-mismatch form is rewritten as
 * the JSON reply of a platform-mismatch InstallError. The version gate checks, in order, the
 * plugin API version, the minimum application version and the running version, and stops at the
 * first failure. The permission gate holds the store lock only while comparing the requested
 * permissions with those already granted; logging and building the error happen after it is
 * released.
 */
#include "zelk/plugin_install/gates.hpp"

#include <fmt/format.h>

#include "zelk/core/logging.hpp"
#include "zelk/core/semver.hpp"
#include "zelk/plugin_packaging/platform.hpp"

namespace zelk::plugin_install {
namespace {

namespace ie = install_error;
namespace pp = plugin_packaging;

// Loggers built once on first use as function-local statics.
const core::Logger& version_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::install::version_gate"));
  return log;
}

const core::Logger& permissions_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::install::permissions"));
  return log;
}

// The minimum and the running version both go through this one parser, so they are compared in the
// same form.
std::expected<core::Version, std::string> parse_gate_version(std::string_view text) {
  return core::parse_version(text, core::VersionPrefix::LowercaseVs);
}

}  // namespace

// Example: "Platform mismatch: Package is for 'a' but current platform is 'b'" gives
// plugin_platform "a", host_platform "b" and the whole text as the message. The text must start
// with the prefix and end with a quote; otherwise it is returned unchanged.
std::string map_platform_mismatch_text(std::string_view error) {
  constexpr std::string_view kPrefix = "Platform mismatch: Package is for '";
  constexpr std::string_view kSeparator = "' but current platform is '";
  if (!error.starts_with(kPrefix)) return std::string(error);
  const auto rest = error.substr(kPrefix.size());
  const auto split = rest.find(kSeparator);
  if (split == std::string_view::npos) return std::string(error);
  const auto host = rest.substr(split + kSeparator.size());
  if (!host.ends_with('\'')) return std::string(error);
  return install_error_to_text(ie::PlatformMismatch{std::string(error), std::string(rest.substr(0, split)),
                                                    std::string(host.substr(0, host.size() - 1))});
}

std::expected<pp::ExtractedPackage, std::string> map_platform_mismatch(const std::filesystem::path& package,
                                                                      const std::filesystem::path& private_dir) {
  // The true argument turns the platform check on. Success passes through unchanged.
  auto extracted = pp::extract_plugin_package(package, true, private_dir);
  if (!extracted) return std::unexpected(map_platform_mismatch_text(extracted.error()));
  return extracted;
}

std::optional<InstallError> check_plugin_version_gate(const pp::PluginManifest& manifest,
                                                      std::string_view running_app_version) {
  const auto host_api = pp::kHostPluginApiVersion;
  // The API version is checked before the minimum app version, so a manifest missing both reports
  // only abi-mismatch.
  if (!manifest.plugin_api_version) {
    version_log()->warn("📦 Plugin '{}' v{} missing plugin_api_version — blocking install", manifest.id,
                        manifest.version);
    return ie::AbiMismatch{
        fmt::format("'{}' is missing plugin_api_version — refusing to install (ABI unknown).", manifest.name),
        manifest.id, std::nullopt, host_api};
  }
  if (*manifest.plugin_api_version != host_api) {
    version_log()->warn("📦 Plugin '{}' v{} ABI {} != host {} — blocking install", manifest.id, manifest.version,
                        *manifest.plugin_api_version, host_api);
    return ie::AbiMismatch{fmt::format("'{}' requires plugin API {} — this Zelk build speaks {}. Update Zelk or "
                                       "install a compatible plugin build.",
                                       manifest.name, *manifest.plugin_api_version, host_api),
                           manifest.id, manifest.plugin_api_version, host_api};
  }
  if (!manifest.min_app_version) {
    version_log()->warn("📦 Plugin '{}' v{} missing min_app_version — blocking install", manifest.id,
                        manifest.version);
    // The required version is left empty because the manifest declares none.
    return ie::AppUpdateRequired{fmt::format("'{}' is missing min_app_version — refusing to install.", manifest.name),
                                 manifest.id, "", std::string(running_app_version)};
  }
  const auto minimum = parse_gate_version(*manifest.min_app_version);
  // An unparsable minimum is an install error, not app-update-required.
  if (!minimum) {
    version_log()->warn("📦 Plugin '{}' declares unparsable min_app_version '{}' — blocking", manifest.id,
                        *manifest.min_app_version);
    return ie::Install{fmt::format("'{}' declares unparsable min_app_version '{}' — refusing to install.",
                                   manifest.name, *manifest.min_app_version)};
  }
  const auto running = parse_gate_version(running_app_version);
  if (!running) {
    auto message = fmt::format("Running Zelk version '{}' is unparsable — refusing plugin install.", running_app_version);
    version_log()->warn("📦 {}", message);
    // The required version is the parsed minimum printed back in normal form.
    return ie::AppUpdateRequired{std::move(message), manifest.id, core::to_string(*minimum),
                                 std::string(running_app_version)};
  }
  // Example: minimum 1.4.0 with running 1.3.9 gives app-update-required, with required "1.4.0" and
  // have "1.3.9". Equal versions pass.
  if (*running < *minimum) {
    const auto required = core::to_string(*minimum);
    const auto have = core::to_string(*running);
    version_log()->warn("📦 Plugin '{}' v{} requires app >= {}, running {} — blocking install", manifest.id,
                        manifest.version, required, have);
    return ie::AppUpdateRequired{fmt::format("'{}' requires Zelk {} or newer — you're running {}. Update the app first.",
                                             manifest.name, required, have),
                                 manifest.id, required, have};
  }
  return std::nullopt;
}

std::optional<InstallError> check_plugin_permission_gate(plugin_store::SharedPluginStore& store,
                                                         const pp::PluginManifest& manifest) {
  // A manifest with no permissions list counts as requesting none.
  const auto requested = manifest.permissions.value_or(std::vector<std::string>{});
  std::vector<std::string> beyond;
  {
    auto locked = store.lock();
    // If the lock cannot be taken, the result is unknown carrying the lock's error text.
    if (!locked) return ie::Unknown{"registry lock: " + locked.error()};
    beyond = plugin_store::permissions_beyond_granted(**locked, manifest.id, requested);
  }
  if (beyond.empty()) return std::nullopt;
  ie::PermissionApprovalRequired error{std::move(beyond)};
  const auto shown = display_text(error);
  permissions_log()->warn("📦 Plugin '{}' v{} requests permissions beyond granted baseline — approval required: {}",
                          manifest.id, manifest.version, shown.substr(shown.find('[')));
  return error;
}

}  // namespace zelk::plugin_install
