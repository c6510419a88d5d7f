#pragma once
// InstallError: the one structured failure of the plugin install commands and
// their gates. A failing install command replies with the record's JSON text
// (`code` first, the variant's fields after it in declaration order, absent
// optionals as null), so the interface can act on the code. Also the
// classification that turns the update transaction's error texts into an
// InstallError. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::plugin_install {

namespace install_error {
struct Network { std::string message; bool operator==(const Network&) const = default; };
struct Http { std::uint16_t status = 0; std::string message; bool operator==(const Http&) const = default; };
struct Disk { std::string message; bool operator==(const Disk&) const = default; };
struct Install { std::string message; bool operator==(const Install&) const = default; };
struct Signature { std::string message; bool operator==(const Signature&) const = default; };
struct Cancelled { bool operator==(const Cancelled&) const = default; };
struct Unsupported { std::string message; bool operator==(const Unsupported&) const = default; };
struct Unknown { std::string message; bool operator==(const Unknown&) const = default; };
struct PermissionApprovalRequired {
  std::vector<std::string> new_permissions;
  bool operator==(const PermissionApprovalRequired&) const = default;
};
struct AppUpdateRequired {
  std::string message;
  std::string plugin_id;
  std::string required_app_version;
  std::string running_app_version;
  bool operator==(const AppUpdateRequired&) const = default;
};
struct AbiMismatch {
  std::string message;
  std::string plugin_id;
  std::optional<std::uint32_t> plugin_api_version;
  std::uint32_t host_plugin_api_version = 0;
  bool operator==(const AbiMismatch&) const = default;
};
struct PlatformMismatch {
  std::string message;
  std::string plugin_platform;
  std::string host_platform;
  bool operator==(const PlatformMismatch&) const = default;
};
struct RestartRequired {
  std::string message;
  std::optional<std::string> plugin_id;
  std::optional<std::uint32_t> plugin_api_version;
  std::optional<std::uint32_t> host_plugin_api_version;
  bool operator==(const RestartRequired&) const = default;
};
}  // namespace install_error

// In code order: "network", "http", ..., "restart-required".
using InstallError =
    std::variant<install_error::Network, install_error::Http, install_error::Disk, install_error::Install,
                 install_error::Signature, install_error::Cancelled, install_error::Unsupported,
                 install_error::Unknown, install_error::PermissionApprovalRequired, install_error::AppUpdateRequired,
                 install_error::AbiMismatch, install_error::PlatformMismatch, install_error::RestartRequired>;

// "network", "http", ... "restart-required".
[[nodiscard]] std::string_view install_error_code(const InstallError& error);

// The JSON form: {"code": ..., fields...}.
[[nodiscard]] nlohmann::ordered_json to_json_value(const InstallError& error);

// "network: {}", "http {}: {}", "cancelled", "permission approval required: [\"a\", \"b\"]", ...
[[nodiscard]] std::string display_text(const InstallError& error);

// The reply text: the JSON form, or the display text should writing fail.
[[nodiscard]] std::string install_error_to_text(InstallError error);

// The steps of the classification (see the .cpp for the recognised texts).
[[nodiscard]] std::optional<InstallError> restart_required_from_blocked_error(std::string_view text);
[[nodiscard]] bool is_coded_error_json(std::string_view text);
[[nodiscard]] InstallError classify_load_error_text(std::string_view text);
[[nodiscard]] std::optional<std::string> plugin_id_from_error_text(std::string_view text);

// The marketplace install's classification: a coded JSON text becomes unknown.
[[nodiscard]] InstallError install_error_from_load_error(std::string_view text);
// The file install's: a coded JSON text passes through as the reply.
[[nodiscard]] std::string load_error_to_install_text(std::string_view text);

}  // namespace zelk::plugin_install
