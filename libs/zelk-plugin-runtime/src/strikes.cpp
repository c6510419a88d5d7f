/*
 * Counts how often each plugin panics or times out in this session, keeping each kind in its own
 * map guarded by its own mutex. record_panic_strike and record_timeout_strike first add a strike
 * and tell the interface. Below kStrikeThreshold they stop there. At or above it they write a
 * quarantine through the store on the blocking pool, emit plugin:quarantined, and hand the plugin
 * to the follow-up installed on the registry. Counts last until clear() removes them.
 */
#include "zelk/plugin_runtime/strikes.hpp"

#include <limits>

#include <fmt/format.h>

#include "zelk/core/blocking.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_runtime/invoke.hpp"
#include "zelk/plugin_runtime/registry.hpp"

namespace zelk::plugin_runtime {
namespace {

const core::Logger& strikes_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::invoke"));
  return log;
}

// Looks the plugin up, or inserts it at 0, then adds one. The count stops at the uint32 maximum,
// so it can never wrap back below the threshold. will_quarantine is true on every strike at or
// past the threshold, not just the first. For example, with a threshold of 3, strikes 3, 4 and
// later all report true.
StrikeCount bump(std::mutex& mutex, std::map<std::string, std::uint32_t, std::less<>>& counts,
                 std::string_view plugin_id) {
  std::lock_guard lock(mutex);
  // The std::less<> comparator lets a string_view find a key without building a string, so a
  // std::string is allocated only on a plugin's first strike.
  auto it = counts.find(plugin_id);
  if (it == counts.end()) {
    it = counts.emplace(std::string(plugin_id), 0).first;
  }
  if (it->second != std::numeric_limits<std::uint32_t>::max()) {
    ++it->second;
  }
  return StrikeCount{it->second, it->second >= kStrikeThreshold};
}

std::uint32_t read(std::mutex& mutex, const std::map<std::string, std::uint32_t, std::less<>>& counts,
                   std::string_view plugin_id) {
  std::lock_guard lock(mutex);
  auto it = counts.find(plugin_id);
  // An unknown plugin reads as 0, and no entry is inserted for it.
  return it == counts.end() ? 0 : it->second;
}

// Events of the strike path go straight to the interface; a failed send changes nothing.
void emit_ignoring(const shell::AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
  // The emit result is thrown away and any exception is swallowed, so a failed send cannot stop
  // the strike from being counted or the quarantine from going ahead.
  try {
    (void)app.emit(event, payload);
  } catch (...) {
  }
}

// The quarantine is persisted on the blocking pool (the store fsyncs).
boost::asio::awaitable<void> persist_quarantine(const SharedPluginRegistry& registry,
                                                const std::shared_ptr<PluginStoreAccess>& store,
                                                std::string_view plugin_id, QuarantineCause cause,
                                                std::string last_error) {
  // With no store, nothing is written, but the callers still emit plugin:quarantined and start the
  // follow-up.
  if (!store) co_return;
  // The lambda captures locals by reference. The coroutine frame keeps them alive until the
  // awaited blocking call returns.
  auto written = co_await core::run_blocking(registry.blocking_executor(), [&] {
    return store->quarantine(plugin_id, cause, std::move(last_error));
  });
  std::string error;
  // There are three outcomes. An outer error means the blocking task failed. A present inner
  // result holding an error means the write failed. Anything else, including an empty inner value,
  // counts as success and logs nothing.
  if (!written) {
    error = std::move(written.error());
  } else if (*written && !**written) {
    error = std::move((*written)->error());
  } else {
    co_return;
  }
  if (cause == QuarantineCause::Timeout) {
    strikes_log()->error("failed to persist timeout quarantine for '{}': {}", plugin_id, error);
  } else {
    strikes_log()->error("failed to persist quarantine for '{}': {}", plugin_id, error);
  }
}

void start_follow_up(const std::shared_ptr<SharedPluginRegistry>& registry, const shell::AppHandle& app,
                     std::string_view plugin_id, QuarantineCause cause) {
  // Without an installed follow-up, the quarantine is written and announced, but the plugin stays
  // loaded.
  auto follow_up = registry->quarantine_follow_up();
  if (!follow_up) {
    strikes_log()->warn("no quarantine follow-up installed; plugin '{}' stays loaded", plugin_id);
    return;
  }
  try {
    // Exceptions thrown while starting the follow-up are caught and logged, so the strike
    // coroutine always finishes normally.
    follow_up(registry, app, std::string(plugin_id), cause);
  } catch (...) {
    strikes_log()->warn("quarantine follow-up for '{}' failed to start: {}", plugin_id,
                        panic_payload_message(std::current_exception()));
  }
}

}  // namespace

StrikeCount SessionStrikes::record_panic(std::string_view plugin_id) {
  return bump(panics_mutex_, panics_, plugin_id);
}

StrikeCount SessionStrikes::record_timeout(std::string_view plugin_id) {
  return bump(timeouts_mutex_, timeouts_, plugin_id);
}

// The two locks are taken one after the other, never together, so clear() adds no lock-ordering
// rule. A concurrent reader may briefly see panics cleared while timeouts remain.
void SessionStrikes::clear(std::string_view plugin_id) {
  {
    std::lock_guard lock(panics_mutex_);
    if (auto it = panics_.find(plugin_id); it != panics_.end()) panics_.erase(it);
  }
  std::lock_guard lock(timeouts_mutex_);
  if (auto it = timeouts_.find(plugin_id); it != timeouts_.end()) timeouts_.erase(it);
}

std::uint32_t SessionStrikes::panic_count(std::string_view plugin_id) const {
  return read(panics_mutex_, panics_, plugin_id);
}

std::uint32_t SessionStrikes::timeout_count(std::string_view plugin_id) const {
  return read(timeouts_mutex_, timeouts_, plugin_id);
}

StrikeCount record_plugin_panic(SessionStrikes& strikes, std::string_view plugin_id) {
  return strikes.record_panic(plugin_id);
}

StrikeCount record_plugin_timeout(SessionStrikes& strikes, std::string_view plugin_id) {
  return strikes.record_timeout(plugin_id);
}

void clear_session_strikes(SessionStrikes& strikes, std::string_view plugin_id) { strikes.clear(plugin_id); }

std::string panic_quarantine_text(std::uint32_t count, std::string_view panic_text) {
  return fmt::format("Panicked {} times in this session (last: {})", count, panic_text);
}

// For example, ("scan", 3, 5000) gives "Command 'scan' timed out 3 times in this session (5000ms
// limit)".
std::string timeout_quarantine_text(std::string_view command, std::uint32_t count, std::uint64_t limit_ms) {
  return fmt::format("Command '{}' timed out {} times in this session ({}ms limit)", command, count, limit_ms);
}

// A null registry only produces a warning. Otherwise the order is: count, emit plugin:panicked,
// then stop if below the threshold; else write the quarantine, emit plugin:quarantined, and start
// the follow-up.
boost::asio::awaitable<void> record_panic_strike(std::shared_ptr<SharedPluginRegistry> registry,
                                                 std::shared_ptr<PluginStoreAccess> store, shell::AppHandle app,
                                                 std::string plugin_id, std::string panic_text) {
  if (!registry) {
    strikes_log()->warn("plugin panic counter unavailable (SessionStrikes not managed) for '{}'", plugin_id);
    co_return;
  }
  // The count is taken under the lock before any await. Two panics racing therefore get distinct
  // counts, and each decides on its own count.
  const auto counted = registry->strikes()->record_panic(plugin_id);
  nlohmann::ordered_json panicked = nlohmann::ordered_json::object();
  panicked["plugin_id"] = plugin_id;
  panicked["message"] = panic_text;
  panicked["panic_count"] = counted.count;
  panicked["will_quarantine"] = counted.will_quarantine;
  emit_ignoring(app, "plugin:panicked", panicked);
  if (!counted.will_quarantine) co_return;

  // The write is awaited before the quarantined event is sent. A failed write is only logged, and
  // the event and follow-up still go ahead.
  co_await persist_quarantine(*registry, store, plugin_id, QuarantineCause::RuntimePanic,
                              panic_quarantine_text(counted.count, panic_text));
  nlohmann::ordered_json quarantined = nlohmann::ordered_json::object();
  quarantined["plugin_id"] = plugin_id;
  quarantined["reason"] = "runtime_panic";
  quarantined["message"] = panic_text;
  quarantined["panic_count"] = counted.count;
  emit_ignoring(app, "plugin:quarantined", quarantined);
  strikes_log()->warn("plugin '{}' quarantined after {} runtime panics", plugin_id, counted.count);
  start_follow_up(registry, app, plugin_id, QuarantineCause::RuntimePanic);
}

// This follows the same steps as the panic path but uses the timeout map. The event and the stored
// text also carry the command and its limit.
boost::asio::awaitable<void> record_timeout_strike(std::shared_ptr<SharedPluginRegistry> registry,
                                                   std::shared_ptr<PluginStoreAccess> store, shell::AppHandle app,
                                                   std::string plugin_id, std::string command,
                                                   std::uint64_t limit_ms) {
  if (!registry) {
    strikes_log()->warn("timeout counter unavailable (SessionStrikes not managed) for '{}'", plugin_id);
    co_return;
  }
  const auto counted = registry->strikes()->record_timeout(plugin_id);
  nlohmann::ordered_json timed_out = nlohmann::ordered_json::object();
  timed_out["plugin_id"] = plugin_id;
  timed_out["command"] = command;
  timed_out["timeout_ms"] = limit_ms;
  timed_out["timeout_count"] = counted.count;
  timed_out["will_quarantine"] = counted.will_quarantine;
  emit_ignoring(app, "plugin:timed_out", timed_out);
  if (!counted.will_quarantine) co_return;

  co_await persist_quarantine(*registry, store, plugin_id, QuarantineCause::Timeout,
                              timeout_quarantine_text(command, counted.count, limit_ms));
  nlohmann::ordered_json quarantined = nlohmann::ordered_json::object();
  quarantined["plugin_id"] = plugin_id;
  quarantined["reason"] = "timeout";
  quarantined["command"] = command;
  quarantined["timeout_ms"] = limit_ms;
  quarantined["timeout_count"] = counted.count;
  emit_ignoring(app, "plugin:quarantined", quarantined);
  strikes_log()->warn("plugin '{}' quarantined after {} command timeouts", plugin_id, counted.count);
  start_follow_up(registry, app, plugin_id, QuarantineCause::Timeout);
}

}  // namespace zelk::plugin_runtime
