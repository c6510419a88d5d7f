#pragma once
// Panic and time-out strikes: per-run counts per plugin, and what the third
// strike of one kind sets off (store quarantine, events, background unload).
//
// `SessionStrikes` is one object per process, owned by the registry
// (`RegistryOptions::strikes`); the host also manages it as application state
// for its commands, but this library reads it only from the registry. Its two maps have a plain lock each, held for one
// lookup and increment; nothing else is called while one is held. Counts live
// in memory only and saturate at the largest 32-bit value.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelk/shell/app_handle.hpp"

namespace zelk::plugin_runtime {

class SharedPluginRegistry;
class PluginStoreAccess;

inline constexpr std::uint32_t kStrikeThreshold = 3;

// Which kind of strike quarantined a plugin.
enum class QuarantineCause : std::uint8_t { RuntimePanic, Timeout };

struct StrikeCount {
  std::uint32_t count = 0;
  bool will_quarantine = false;  // count >= kStrikeThreshold
  bool operator==(const StrikeCount&) const = default;
};

class SessionStrikes {
 public:
  // Any thread.
  StrikeCount record_panic(std::string_view plugin_id);
  StrikeCount record_timeout(std::string_view plugin_id);
  // Forgets both counts of the plugin (the quarantine-clearing command).
  void clear(std::string_view plugin_id);
  [[nodiscard]] std::uint32_t panic_count(std::string_view plugin_id) const;
  [[nodiscard]] std::uint32_t timeout_count(std::string_view plugin_id) const;

 private:
  mutable std::mutex panics_mutex_;  // guards panics_
  std::map<std::string, std::uint32_t, std::less<>> panics_;
  mutable std::mutex timeouts_mutex_;  // guards timeouts_
  std::map<std::string, std::uint32_t, std::less<>> timeouts_;
};

// Free-function names the rest of the host uses.
StrikeCount record_plugin_panic(SessionStrikes& strikes, std::string_view plugin_id);
StrikeCount record_plugin_timeout(SessionStrikes& strikes, std::string_view plugin_id);
void clear_session_strikes(SessionStrikes& strikes, std::string_view plugin_id);

// Store texts written with a quarantine.
[[nodiscard]] std::string panic_quarantine_text(std::uint32_t count, std::string_view panic_text);
[[nodiscard]] std::string timeout_quarantine_text(std::string_view command, std::uint32_t count,
                                                  std::uint64_t limit_ms);

// A panic of one of the plugin's commands: counts it (the registry's
// SessionStrikes), emits "plugin:panicked" and, at the threshold, quarantines
// in the store (on the registry's blocking pool), emits "plugin:quarantined",
// logs and starts the registry's quarantine follow-up without waiting for it.
// Without a registry only a warning. `store` may be null (no store write).
// Runs on the caller's task; takes no registry lock.
[[nodiscard]] boost::asio::awaitable<void> record_panic_strike(std::shared_ptr<SharedPluginRegistry> registry,
                                                               std::shared_ptr<PluginStoreAccess> store,
                                                               shell::AppHandle app, std::string plugin_id,
                                                               std::string panic_text);

// The same for a command that ran past `limit_ms`.
[[nodiscard]] boost::asio::awaitable<void> record_timeout_strike(std::shared_ptr<SharedPluginRegistry> registry,
                                                                 std::shared_ptr<PluginStoreAccess> store,
                                                                 shell::AppHandle app, std::string plugin_id,
                                                                 std::string command, std::uint64_t limit_ms);

}  // namespace zelk::plugin_runtime
