#include "commands/packaging_commands.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "zelk/core/json/reader.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_packaging/verification.hpp"

namespace zelk::host::commands {
namespace {

core::Logger packaging_log() { return core::logger("Zelk::plugins::packaging"); }

shell::CommandResult calculate_plugin_hash(const shell::Invoke& call) {
  auto path = call.arg<std::string>("pluginPath", shell::read::string);
  if (!path) return std::unexpected(path.error());
  packaging_log()->info("🔢 Calculating plugin hash: {}", *path);
  auto digest = plugin_packaging::calculate_package_hash(*path);
  if (!digest) return std::unexpected(digest.error());
  return nlohmann::ordered_json(std::move(*digest));
}

shell::CommandResult verify_plugin_signature(const shell::Invoke& call) {
  auto path = call.arg<std::string>("pluginPath", shell::read::string);
  if (!path) return std::unexpected(path.error());
  auto signature =
      call.arg<plugin_packaging::PluginSignature>("signature", core::json::reader_for<plugin_packaging::PluginSignature>());
  if (!signature) return std::unexpected(signature.error());
  packaging_log()->info("🔐 Verifying plugin signature: {}", *path);
  // The answer only says whether the file matches the digest the caller
  // holds. When that digest came from the package itself (signature.json) it
  // proves the file intact, not who made it: only an expected digest from an
  // independent source, the marketplace's listing, may gate an install.
  auto verification = plugin_packaging::verify_signature_value(*path, *signature);
  if (!verification) return std::unexpected(verification.error());
  return plugin_packaging::to_json(*verification);
}

}  // namespace

void add_packaging_commands(shell::CommandSet& table) {
  table.add_sync("calculate_plugin_hash", calculate_plugin_hash);
  table.add_sync("verify_plugin_signature", verify_plugin_signature);
}

}  // namespace zelk::host::commands
