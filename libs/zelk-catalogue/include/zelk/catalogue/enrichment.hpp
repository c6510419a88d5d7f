#pragma once
// Enrichment delegation: library matching and analysis belong to the media-server
// plugin "zelk-server" and its pipeline; the host only passes the two requests on.
//
//   trigger_enrichment_catchup -> "plugin:zelk-server:run_pipeline_catchup", its reply unchanged
//   get_enrichment_status      -> "plugin:zelk-server:get_pipeline_status", read into {active, completed, total}
//
// The plugin's handler is called directly: no store check, no time limit, no strike. The
// registry lock is held only to find the command and raise the plugin's in-flight count, so
// a handler may use the registry itself and nobody waits behind a long catch-up. A handler
// that fails abnormally ends the call with "Plugin 'zelk-server' panicked: {}"; the in-flight
// count is back down whatever the outcome. Any executor of the runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelk/plugin_runtime/registry.hpp"

namespace zelk::catalogue {

inline constexpr std::string_view kPipelinePlugin = "zelk-server";

struct EnrichmentStatus {
  bool active = false;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  bool operator==(const EnrichmentStatus&) const = default;
};

// Reads `pipeline.matching` of a status reply; whatever is missing or of another kind counts
// as false or 0 (counters only as non-negative integers written without fraction or exponent).
[[nodiscard]] EnrichmentStatus enrichment_status_from_reply(const nlohmann::ordered_json& reply);
// {"active":..,"completed":..,"total":..}
[[nodiscard]] nlohmann::ordered_json to_json_value(const EnrichmentStatus& status);

using EnrichmentResult = std::expected<nlohmann::ordered_json, std::string>;

// Logs "🔄 Delegating enrichment catch-up to zelk-server pipeline" first. Arguments sent: {} or
// {"library_id": id}. Errors: "run_pipeline_catchup not available", the plugin's error text.
[[nodiscard]] boost::asio::awaitable<EnrichmentResult> trigger_enrichment_catchup(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, std::optional<std::string> library_id);

// Errors: "get_pipeline_status not available", the plugin's error text.
[[nodiscard]] boost::asio::awaitable<EnrichmentResult> get_enrichment_status(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry);

// Starts nothing: with `enabled` it notes once that the plugin owns the work.
void start_enrichment_listener(bool enabled);

}  // namespace zelk::catalogue
