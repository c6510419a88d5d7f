// Load join, unload drain and the exit shutdown.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "zelk/core/blocking.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_runtime/capabilities.hpp"
#include "zelk/plugin_runtime/incidents.hpp"
#include "zelk/plugin_runtime/registry.hpp"

namespace zelk::plugin_runtime {
namespace {

const core::Logger& unload_log() {
  static const core::Logger log = core::logger(core::target("plugins::registry::unload"));
  return log;
}

// finish_unload logs under the parent registry target rather than the unload target.
const core::Logger& registry_log() {
  static const core::Logger log = core::logger(core::target("plugins::registry"));
  return log;
}

// The folder a library sits in names its plugin before the library is opened.
std::optional<std::string> folder_name(const std::filesystem::path& library_path) {
  // For "/plugins/media-srv/lib.so" this yields "media-srv". A bare file name has an empty parent,
  // so it yields nullopt, and the parked check is skipped.
  auto folder = library_path.parent_path().filename();
  if (folder.empty()) return std::nullopt;
  auto text = folder.string();
  return text;
}

std::string failure_text(const PluginCallFailure& failure) {
  return plugin_api::plugin_error_text(failure.as_plugin_error());
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, plugin_api::PluginError>> register_loaded_plugin(
    PluginRegistry& registry, LoadJob job, LibraryLoadFunction load) {
  if (auto folder = folder_name(job.library_path)) {
    // If a library from this folder is still parked, loading is refused before anything is opened,
    // and the parked error is returned.
    if (auto parked = registry.parked_library_error(*folder); !parked) {
      co_return std::unexpected(parked.error());
    }
  }
  // Named, not a temporary inside co_await: g++ 12 mishandles captured temporaries there.
  auto body = [job = std::move(job), load = std::move(load)]() mutable noexcept -> LoadResult {
    try {
      return spawn_dlopen_thread(std::move(job), std::move(load));
    } catch (...) {
      return std::unexpected(plugin_api::PluginError::from_message(
          fmt::format("Plugin load thread panicked: {}", panic_payload_message(std::current_exception()))));
    }
  };
  // The result has two layers. The outer expected reports whether the blocking task could be
  // joined, and it wraps the LoadResult from the load itself. They are checked in that order
  // below.
  auto loaded = co_await core::run_blocking(registry.blocking_executor(), std::move(body));
  if (!loaded) {
    co_return std::unexpected(
        plugin_api::PluginError::from_message(fmt::format("Failed to join plugin load task: {}", loaded.error())));
  }
  if (!*loaded) {
    co_return std::unexpected(loaded->error());
  }
  // A refused plugin is freed (object, then library) as `loaded` goes.
  co_return registry.register_library_plugin(std::move(**loaded));
}

boost::asio::awaitable<std::expected<std::string, plugin_api::PluginError>> register_loaded_plugin(
    PluginRegistry& registry, std::filesystem::path library_path, PluginContext context) {
  // Builds the load job from the path and context, then delegates to the overload above.
  co_return co_await register_loaded_plugin(registry, load_job_for(std::move(library_path), std::move(context)));
}

// Returns true only when the event bus handlers were cleared. Capability removal is best-effort
// and does not affect the result. A null app logs an error and returns false, and both unload
// paths then keep the library loaded.
bool finish_unload(const shell::AppHandle* app, std::string_view plugin_id) {
  if (app == nullptr) {
    core::log_with(registry_log(), core::LogLevel::err,
                   "finish_unload called without AppHandle — cannot clear EventBus/capability side effects",
                   {{"plugin_id", plugin_id}});
    return false;
  }
  bool cleared = false;
  if (auto bus = app->try_state<PluginEventBus>()) {
    bus->clear_plugin_handlers(plugin_id);
    cleared = true;
  } else {
    core::log_with(registry_log(), core::LogLevel::err, "EventBus not in app state during unload — plugin handlers may leak",
                   {{"plugin_id", plugin_id}});
  }
  if (auto capabilities = app->try_state<CapabilityRegistry>()) {
    capabilities->remove_plugin_capabilities(plugin_id);
  }
  return cleared;
}

// Polls the in-flight counter every drain_poll until it reaches zero or drain_limit passes. For
// example, a 5000ms limit with a 50ms poll gives about 100 checks. The entry is returned when the
// library must stay loaded, and nullopt when it was shut down and freed.
boost::asio::awaitable<std::optional<RegisteredPlugin>> drain_and_unload_plugin(RegisteredPlugin entry,
                                                                                Timings timings,
                                                                                const shell::AppHandle* app) {
  const std::string id = entry.plugin_id();
  // This reference points into entry. Its last read comes before entry is moved away on each path.
  const auto& counter = *entry.in_flight();
  const auto at_start = counter.load();
  if (at_start != 0) {
    unload_log()->info("⏳ Waiting for {} in-flight command(s) to finish before unloading '{}'", at_start, id);
  }
  const auto deadline = std::chrono::steady_clock::now() + timings.drain_limit;
  // The timer runs on the coroutine's own executor, so waiting suspends the coroutine rather than
  // blocking a thread.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  bool drained = false;
  while (true) {
    // The counter is checked before the deadline, so an idle plugin passes at once, even with a
    // zero drain_limit.
    if (counter.load() == 0) {
      drained = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    timer.expires_after(timings.drain_poll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  if (!drained) {
    const auto detail = fmt::format(
        "{} command(s) still in flight after drain timeout; library parked for process lifetime (restart required "
        "to remount)",
        counter.load());
    unload_log()->error("Refusing to dlclose plugin '{}' — {}", id, detail);
    emit_plugin_incident(app, kIncidentLibraryParked, id, detail);
    // Handlers and capabilities are still removed, so no new events reach the busy plugin. The
    // result is ignored because the library stays loaded either way.
    finish_unload(app, id);
    co_return std::optional<RegisteredPlugin>(std::move(entry));
  }

  if (at_start != 0) {
    unload_log()->info("  All in-flight commands drained for '{}'", id);
  }
  // Handlers left on the bus would call into a freed library.
  if (!finish_unload(app, id)) {
    const std::string detail =
        "event handlers could not be cleared; library parked for process lifetime (restart required to remount)";
    unload_log()->error("Refusing to dlclose plugin '{}' — {}", id, detail);
    emit_plugin_incident(app, kIncidentLibraryParked, id, detail);
    co_return std::optional<RegisteredPlugin>(std::move(entry));
  }
  unload_log()->info("🛑 Calling shutdown() on plugin '{}'", id);
  // shutdown runs only after the drain finishes and handlers are cleared. An error or panic is
  // logged, and unloading continues.
  if (auto status = entry.shutdown(); !status) {
    if (status.error().panicked()) {
      unload_log()->error("❌ Plugin '{}' shutdown() panicked: {}", id, status.error().message);
    } else {
      unload_log()->error("❌ Plugin '{}' shutdown() returned error: {}", id, failure_text(status.error()));
    }
  }
  unload_log()->info("🗑️ Dropping library for plugin '{}' (dlclose/FreeLibrary)", id);
  {
    // The moved-into local is destroyed at the closing brace. This releases the library before the
    // final log line.
    RegisteredPlugin dropped = std::move(entry);
  }
  unload_log()->info("✅ Plugin '{}' fully unloaded", id);
  co_return std::nullopt;
}

void shutdown_all_plugins(PluginRegistry& registry) {
  unload_log()->info("🛑 Shutting down all plugins...");
  // Calls shutdown on every registered plugin but leaves them in the registry. Each failure is
  // logged and skipped, so one plugin cannot stop the others.
  for (const auto& [id, entry] : registry.plugins()) {
    unload_log()->info("  Shutting down plugin: {}", id);
    auto status = entry.shutdown();
    if (status) continue;
    if (status.error().panicked()) {
      unload_log()->error("    ❌ Plugin '{}' shutdown() panicked: {}", id, status.error().message);
    } else {
      unload_log()->error("    ❌ Failed to shutdown plugin {}: {}", id, failure_text(status.error()));
    }
  }
}

void shutdown_all_plugins_on_exit(SharedPluginRegistry& registry, const shell::AppHandle* app) {
  // The registry lock is held until the function returns, so no other lock holder can change the
  // plugin set while plugins are shut down and released.
  auto locked = registry.lock_blocking();
  shutdown_all_plugins(*locked);
  for (auto& entry : locked->release_all_plugins()) {
    const std::string id = entry.plugin_id();
    // finish_unload runs only for idle plugins. A plugin that is busy, or whose handlers could not
    // be cleared, is parked instead of freed.
    if (entry.in_flight_count() == 0 && finish_unload(app, id)) continue;  // freed as `entry` goes
    unload_log()->warn("Plugin '{}' still busy at exit; keeping its library loaded", id);
    locked->park(std::move(entry));
  }
  unload_log()->info("✅ All plugins shut down successfully");
}

}  // namespace zelk::plugin_runtime
