/*
 * Writes the outcome of an in-process activation, a failed load or a rollback into the shared
 * plugin store, and stamps a plugin's load time in the runtime registry. Each store function takes
 * the store lock once and keeps it for its whole sequence of edits. The void functions log a
 * failed lock or edit through one warn helper and return nothing. sync_store_after_rollback
 * returns its first error to the caller instead. stamp_plugin_load_time is the only coroutine, and
 * it touches the registry, not the store.
 */
#include "plugins/lifecycle/store_sync.hpp"

#include <fmt/format.h>

#include "zelk/core/logging.hpp"
#include "zelk/core/try.hpp"
#include "zelk/plugin_packaging/manifest.hpp"

namespace zelk::host {
namespace {

namespace ps = plugin_store;

// Function-local static, so the logger is built on first use and shared by every later call.
const core::Logger& sync_log() {
  static const core::Logger log = core::logger(core::target("plugins::lifecycle::store_sync"));
  return log;
}

// Shared by the void functions here so that each failure is logged with the same two fields.
void warn(std::string_view message, std::string_view plugin_id, std::string_view error) {
  core::log_with(sync_log(), core::LogLevel::warn, message, {{"plugin_id", plugin_id}, {"error", error}});
}

}  // namespace

void clear_pending_restart_after_activation(ps::SharedPluginStore& store, std::string_view plugin_id) {
  // A lock failure is only logged, and the plugin's store record keeps whatever state it had.
  auto locked = store.lock();
  if (!locked) {
    warn("registry lock poisoned while clearing pending_restart", plugin_id, locked.error());
    return;
  }
  // Records the load as a success while the lock is held; a failure here is logged, not returned.
  if (auto done = ps::record_plugin_load_success(**locked, plugin_id); !done) {
    warn("failed to clear pending_restart after in-process activation", plugin_id, done.error());
  }
}

void record_load_failure_after_activation(ps::SharedPluginStore& store, std::string_view plugin_id,
                                          std::string_view error) {
  auto locked = store.lock();
  if (!locked) {
    warn("registry lock poisoned while recording load failure", plugin_id, locked.error());
    return;
  }
  // The error text is copied into an owned string for the store record.
  if (auto done = ps::record_plugin_load_failure(**locked, plugin_id, std::string(error)); !done) {
    warn("failed to record load failure after activation error", plugin_id, done.error());
  }
}

std::expected<void, std::string> sync_store_after_rollback(ps::SharedPluginStore& store, std::string_view plugin_id,
                                                           std::string_view version) {
  auto locked = store.lock();
  // Unlike the two functions above, lock and edit failures are returned so the caller can act on
  // them.
  if (!locked) return std::unexpected(fmt::format("Failed to lock registry: {}", locked.error()));
  auto& data = **locked;
  // ZELK_TRY_VOID returns on the first failing step. Health is reset before the success is
  // recorded, and nothing below runs if either step fails.
  ZELK_TRY_VOID(ps::reset_plugin_health_for_activation(data, plugin_id));
  ZELK_TRY_VOID(ps::record_plugin_load_success(data, plugin_id));
  // A missing record is skipped without error, but the store is still saved.
  auto it = data.data.plugins.find(std::string(plugin_id));
  if (it != data.data.plugins.end()) {
    auto& record = it->second;
    // The stamp is read from the active path, which after the rollback holds the restored payload;
    // it is stored as read, even when absent.
    const auto stamp = plugin_packaging::read_plugin_api_version_stamp(record.paths.active);
    // The previous payload has just become the live one.
    record.paths.previous.reset();
    record.version = std::string(version);
    record.plugin_api_version = stamp;
  }
  // The save is the function's result; until it succeeds, the edits above exist only in memory.
  return ps::save_plugin_store(data);
}

void sync_store_after_packaging_rollback(ps::SharedPluginStore& store, std::string_view plugin_id,
                                         std::string_view version) {
  if (auto done = sync_store_after_rollback(store, plugin_id, version); !done) {
    warn("failed to sync PluginStore after packaging rollback", plugin_id, done.error());
  }
}

boost::asio::awaitable<void> stamp_plugin_load_time(std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry,
                                                    std::string plugin_id) {
  // Awaits the registry's async lock and may suspend; the guard is held until the coroutine ends.
  auto locked = co_await registry->lock();
  locked->record_plugin_load_time(plugin_id);
}

}  // namespace zelk::host
