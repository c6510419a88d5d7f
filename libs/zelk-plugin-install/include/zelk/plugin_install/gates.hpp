#pragma once
// The install gates every install command passes after extracting a package
// and before the update transaction: the platform (mapped into a
// platform-mismatch reply for the file install and hot load), the plugin API
// and minimum application version, and, unless the user approved them, no
// permissions beyond those granted to the installed version. A gate passes
// (none) or answers the InstallError the command replies with.
//
// Stateless; any thread. The permission gate takes the store's lock for its
// look-up alone. Warnings under `Zelk::plugins::commands::install::version_gate`
// and `Zelk::plugins::commands::install::permissions`.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/plugin_install/errors.hpp"
#include "zelk/plugin_packaging/manifest.hpp"
#include "zelk/plugin_packaging/package.hpp"
#include "zelk/plugin_store/plugin_store.hpp"

namespace zelk::plugin_install {

// An extraction's "Platform mismatch: Package is for '{}' but current platform
// is '{}'" as the reply text of a platform-mismatch; any other text unchanged.
[[nodiscard]] std::string map_platform_mismatch_text(std::string_view error);

// Extracts with the platform check on; errors mapped as above. Blocking file work.
[[nodiscard]] std::expected<plugin_packaging::ExtractedPackage, std::string> map_platform_mismatch(
    const std::filesystem::path& package, const std::filesystem::path& private_dir);

// API version first (missing or not the host's: abi-mismatch), then the
// minimum application version (missing or newer than `running_app_version`:
// app-update-required; unparsable: install). Leading lowercase "v"s are dropped.
[[nodiscard]] std::optional<InstallError> check_plugin_version_gate(const plugin_packaging::PluginManifest& manifest,
                                                                    std::string_view running_app_version);

// permission-approval-required with the requested permissions the installed
// version was not granted (none on a first install); unknown on a poisoned lock.
[[nodiscard]] std::optional<InstallError> check_plugin_permission_gate(plugin_store::SharedPluginStore& store,
                                                                       const plugin_packaging::PluginManifest& manifest);

}  // namespace zelk::plugin_install
