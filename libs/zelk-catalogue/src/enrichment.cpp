/*
 * Hands enrichment work to the pipeline plugin through the shared plugin registry and turns its
 * status reply into a small counter record. call_pipeline is the only path to the plugin. It
 * reserves the command under the registry lock, lets the lock go, runs the handler on the
 * registry's blocking executor, then releases the reservation and returns either the plugin's JSON
 * or an error text. The catch-up call forwards the reply as it is, while the status call reduces
 * pipeline.matching to three counters and encodes them again as JSON.
 */
#include "zelk/catalogue/enrichment.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "zelk/core/logging.hpp"
#include "zelk/plugin_api/records.hpp"
#include "zelk/plugin_runtime/dispatch.hpp"

namespace zelk::catalogue {

using Json = nlohmann::ordered_json;

namespace {

// Built once on first use, because a function-local static is initialised a single time.
const core::Logger& enrichment_log() {
  static const core::Logger log = core::logger(core::target("enrichment"));
  return log;
}

// A counter that counts: a non-negative integer token (never 10.0 or 1e3, which read as floats).
std::uint64_t counter(const Json& matching, std::string_view key) {
  // A missing key or any value that is not an unsigned integer reads as 0, so -3, "10" and null
  // all count as 0.
  const auto it = matching.find(key);
  if (it == matching.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// Finds the command under the registry lock and lets the lock go before the handler runs.
boost::asio::awaitable<EnrichmentResult> call_pipeline(std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry,
                                                       std::string_view command, Json args) {
  // Declared outside the block so the reservation outlives the lock guard.
  std::optional<plugin_runtime::InFlightGuard> held;
  {
    // The block ends here so the lock is dropped before the handler is awaited. A handler that
    // takes the registry lock itself can then still proceed.
    auto locked = co_await registry->lock();
    held = locked->acquire_plugin_command(kPipelinePlugin, command);
  }
  // An empty optional means the plugin or the command is not registered, so nothing is reserved
  // and nothing needs releasing.
  if (!held) co_return std::unexpected(fmt::format("{} not available", command));

  // A placeholder that every branch below overwrites.
  EnrichmentResult result = std::unexpected(std::string());
  try {
    auto outcome =
        co_await plugin_runtime::call_command_handler(held->shared_command(), std::move(args), registry->blocking_executor());
    if (outcome) {
      result = std::move(*outcome);
    } else {
      result = std::unexpected(plugin_api::plugin_error_text(outcome.error()));
    }
  } catch (const std::exception& e) {
    enrichment_log()->error("plugin '{}:{}' panicked: {}", kPipelinePlugin, command, e.what());
    result = std::unexpected(fmt::format("Plugin '{}' panicked: {}", kPipelinePlugin, e.what()));
  }
  // Runs after a success, a plugin error or a caught exception alike, which brings the plugin's
  // in-flight count back down.
  held->release();
  co_return result;
}

}  // namespace

// Only the object at reply.pipeline.matching is read. Any other shape along that path leaves
// matching as an empty object.
EnrichmentStatus enrichment_status_from_reply(const Json& reply) {
  Json matching = Json::object();
  if (reply.is_object()) {
    const auto pipeline = reply.find("pipeline");
    if (pipeline != reply.end() && pipeline->is_object()) {
      const auto found = pipeline->find("matching");
      if (found != pipeline->end()) matching = *found;
    }
  }
  // A matching value that is present but not an object gives a default-constructed status.
  if (!matching.is_object()) return {};
  const auto active_it = matching.find("active");
  // Only a JSON boolean true counts, so 1 or "true" reads as inactive.
  const bool active = active_it != matching.end() && active_it->is_boolean() && active_it->get<bool>();
  const std::uint64_t pending = counter(matching, "pending");
  const std::uint64_t completed = counter(matching, "completed");
  const std::uint64_t total = counter(matching, "total");

  // When total is 0 or unusable, it is taken as completed + pending. For example, completed 5 and
  // pending 2 give 7.
  EnrichmentStatus status;
  status.active = active;
  // While active, the reported completed count is used. Otherwise it is derived as total -
  // pending, clamped at 0: pending 4 of total 10 gives 6, and pending 12 of total 10 gives 0.
  status.completed = active ? completed : (pending > total ? 0 : total - pending);
  // Wraps like the unsigned sum it is; only reachable with counters near 2^64.
  status.total = total != 0 ? total : completed + pending;
  return status;
}

// ordered_json keeps the keys in this order: active, completed, total.
Json to_json_value(const EnrichmentStatus& status) {
  return Json{{"active", status.active}, {"completed", status.completed}, {"total", status.total}};
}

boost::asio::awaitable<EnrichmentResult> trigger_enrichment_catchup(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, std::optional<std::string> library_id) {
  enrichment_log()->info("🔄 Delegating enrichment catch-up to zelk-server pipeline");
  Json args = Json::object();
  // The key is sent only when an id is given. An empty string is still sent as "".
  if (library_id) args["library_id"] = std::move(*library_id);
  co_return co_await call_pipeline(std::move(registry), "run_pipeline_catchup", std::move(args));
}

boost::asio::awaitable<EnrichmentResult> get_enrichment_status(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry) {
  auto reply = co_await call_pipeline(std::move(registry), "get_pipeline_status", Json::object());
  // Errors from the plugin or from the lookup pass through unchanged.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return to_json_value(enrichment_status_from_reply(*reply));
}

// Writes one info line when enabled and nothing otherwise. No listener is started in either case.
void start_enrichment_listener(bool enabled) {
  if (!enabled) return;
  enrichment_log()->info("📡 Host enrichment listener disabled — zelk-server MediaPipeline owns match/analyze");
}

}  // namespace zelk::catalogue
