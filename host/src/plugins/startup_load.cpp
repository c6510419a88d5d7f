/*
 * Runs the start-up plugin load: first the static plugins built into the host, then the stored
 * dynamic plugins in the store's load order, then post_init on every registered plugin. Each step
 * writes a boot journal step and the host phase into the plugin store, so a crash during the load
 * leaves a record of where it stopped. load_all_plugins completes the journal on each path that
 * returns normally. A failed store save is logged and never stops loading. The stop predicate is
 * checked before each plugin, so an exit request ends the load early, and safe mode skips all
 * loading but still walks the phases and completes the journal.
 */
#include "plugins/startup_load.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "zelk/core/debug_list.hpp"
#include "zelk/core/json/debug.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_packaging/manifest.hpp"
#include "zelk/plugin_packaging/platform.hpp"
#include "zelk/plugin_api/metadata.hpp"
#include "zelk/plugin_store/boot_journal.hpp"
#include "zelk/plugin_runtime/invoke.hpp"

namespace zelk::host {
namespace {

namespace ps = plugin_store;
using plugin_runtime::PluginCallStatus;

const core::Logger& load_log() {
  static const core::Logger log = core::logger(core::target("plugins::registry::load"));
  return log;
}

// A failed save never stops the load: the in-memory record stands and the next
// successful save writes it. It is logged, since until then a crash would go unnoticed.
void saved_or_logged(const ps::StoreResult& saved) {
  if (!saved) load_log()->error("❌ Failed to save plugin store during load: {}", saved.error());
}
void journal_step(ps::PluginStore& store, std::string_view id, std::string_view step) {
  saved_or_logged(ps::record_boot_journal_step(store, id, step));
}
void load_failure(ps::PluginStore& store, std::string_view id, std::string text) {
  saved_or_logged(ps::record_plugin_load_failure(store, id, std::move(text)));
}

std::string failure_text(const plugin_runtime::PluginCallFailure& failure) {
  // A panic carries its own message; other failures are rendered through the plugin error text.
  if (failure.panicked()) return failure.message;
  return plugin_api::plugin_error_text(failure.as_plugin_error());
}

// Held back by the store: quarantined, disabled or waiting for a restart.
bool held_back(const ps::PluginStore& store, std::string_view id) {
  const auto* record = ps::get_managed_plugin(store, id);
  // A plugin the store has no record of is never held back.
  if (record == nullptr) return false;
  return record->health.status == ps::PluginHealthStatus::Quarantined || !record->enabled ||
         record->activation == ps::PluginActivation::PendingRestart;
}

using StopPredicate = std::function<bool()>;

bool stopping(const StopPredicate& stop) {
  // An empty predicate means a stop is never requested.
  if (!stop || !stop()) return false;
  load_log()->info("⏹️ Exit requested during start-up; not loading further plugins");
  return true;
}

// Answers false when the load stopped early.
bool load_static_plugins(plugin_runtime::PluginRegistry& registry, const plugin_runtime::PluginContext& base,
                         ps::PluginStore& store, std::vector<StaticPlugin> statics, const StopPredicate& stop) {
  for (auto& plugin : statics) {
    if (stopping(stop)) return false;
    // Unreadable metadata skips the plugin without a store record, since there is no id to record
    // against.
    auto metadata = plugin_api::read_plugin_metadata(plugin.metadata_json);
    if (!metadata) {
      load_log()->error("❌ Static plugin metadata unreadable: {} — skipping", metadata.error());
      continue;
    }
    const std::string id = metadata->id;
    // The skip log says "disabled" for every held-back reason, including quarantine and a pending
    // restart.
    if (held_back(store, id)) {
      load_log()->info("⏭️ Static plugin '{}' is disabled — skipping", id);
      continue;
    }
    load_log()->info("🔌 Initializing static plugin: {}", id);
    auto context = base.for_plugin(id);
    if (!context) {
      load_log()->error("❌ Static plugin '{}' failed to initialize: {} — skipping", id, context.error());
      load_failure(store, id, context.error());
      continue;
    }
    // The init step is journaled before plugin code is called, so a crash inside initialize leaves
    // it as the last step.
    journal_step(store, id, ps::kStepInit);
    PluginCallStatus initialized;
    try {
      // A plugin without an initialize hook counts as initialized.
      initialized = plugin.initialize ? plugin.initialize(std::move(*context)) : PluginCallStatus{};
    } catch (...) {
      initialized = std::unexpected(plugin_runtime::PluginCallFailure{plugin_runtime::PluginCallFailure::Kind::Panicked,
                                                               plugin_runtime::panic_payload_message(std::current_exception())});
    }
    if (!initialized) {
      const auto text = failure_text(initialized.error());
      if (initialized.error().panicked()) {
        load_log()->error("❌ Static plugin '{}' panicked in initialize(): {} — skipping", id, text);
      } else {
        load_log()->error("❌ Static plugin '{}' failed to initialize: {} — skipping", id, text);
      }
      load_failure(store, id, text);
      continue;
    }
    std::vector<std::shared_ptr<plugin_runtime::PluginCommand>> commands;
    try {
      // A throwing commands() still lets the plugin register, with no commands.
      if (plugin.commands) commands = plugin.commands();
    } catch (...) {
      load_log()->error("❌ Static plugin '{}' panicked in commands() — registering with no commands: {}", id,
                        plugin_runtime::panic_payload_message(std::current_exception()));
      commands.clear();
    }
    // The metadata text is copied onto the plugin object before the object is moved into the
    // registry.
    plugin.object.metadata_json = plugin.metadata_json;
    if (auto registered = registry.register_static_plugin(id, std::move(plugin.object), std::move(commands));
        !registered) {
      const auto text = plugin_api::plugin_error_text(registered.error());
      load_log()->error("❌ Static plugin '{}' failed to initialize: {} — skipping", id, text);
      load_failure(store, id, text);
      continue;
    }
    // The loaded step closes this plugin's entry in the journal.
    journal_step(store, id, ps::kStepLoaded);
    load_log()->info("✅ Plugin '{}' registered successfully", id);
  }
  return true;
}

// Answers false when the load stopped early.
boost::asio::awaitable<bool> load_stored_plugins(plugin_runtime::PluginRegistry& registry, const plugin_runtime::PluginContext& base,
                                                 ps::PluginStore& store, const plugin_runtime::LibraryLoadFunction& load,
                                                 const StopPredicate& stop) {
  load_log()->info("🔍 Loading plugins from PluginStore...");
  // The id list is taken once, and a record that is gone when its turn comes is skipped.
  const auto ids = ps::plugins_in_load_order(store);
  load_log()->info("  Plugins scheduled for load: {}", core::debug_list(ids));
  for (const auto& id : ids) {
    if (stopping(stop)) co_return false;
    const auto* record = ps::get_managed_plugin(store, id);
    if (record == nullptr) continue;
    const auto dir = record->paths.active;
    // The values are copied out of the record before any store write below, and the loop never
    // reads record again after this.
    const auto record_stamp = record->plugin_api_version;

    // A directory without the canonical library is recorded as a load failure, but no journal step
    // is written for it.
    const auto library = plugin_packaging::find_canonical_plugin_binary(dir);
    if (!library) {
      load_log()->warn("  ⏭️ No canonical plugin library in {}", dir.string());
      load_failure(store, id, plugin_packaging::canonical_plugin_library_name() + " not found in plugin directory");
      continue;
    }
    auto stamp = plugin_packaging::read_plugin_api_version_stamp(dir);
    // The stamp on disk wins; the stored stamp is only the fallback when none can be read.
    if (!stamp) stamp = record_stamp;
    if (auto accepted = plugin_runtime::check_plugin_api_version(stamp); !accepted) {
      load_log()->error("  ❌ Not loading plugin '{}': {}", id, accepted.error());
      // An API version mismatch gets its own journal step and is also recorded as a failure.
      journal_step(store, id, ps::kStepAbiMismatch);
      load_failure(store, id, accepted.error());
      continue;
    }
    const auto file_name = library->filename();
    // The file name is logged in debug form: "None" when it is empty, otherwise its debug text
    // wrapped in Some(...).
    load_log()->info("  📚 Loading plugin library: {}",
                     file_name.empty() ? std::string("None")
                                       : fmt::format("Some({})", core::json::debug_text(file_name.string())));
    // Journaled before the library is opened, so a crash while loading it names this step.
    journal_step(store, id, ps::kStepDlopen);
    auto registered = co_await plugin_runtime::register_loaded_plugin(registry, plugin_runtime::load_job_for(*library, base), load);
    if (registered) {
      // The loaded step uses the id the registry returned rather than the store id.
      journal_step(store, *registered, ps::kStepLoaded);
      load_log()->info("  ✅ Loaded plugin: {}", *registered);
    } else {
      const auto text = plugin_api::plugin_error_text(registered.error());
      load_log()->error("  ❌ Failed to load plugin '{}': {}", id, text);
      load_failure(store, id, text);
    }
  }
  load_log()->info("✅ Dynamic plugin loading complete");
  co_return true;
}

boost::asio::awaitable<void> run_post_init(plugin_runtime::PluginRegistry& registry, const plugin_runtime::PluginContext& base,
                                           ps::PluginStore& store) {
  load_log()->info("🔗 Running post_init for all plugins...");
  std::vector<std::string> succeeded;
  std::vector<std::pair<std::string, std::string>> failed;
  std::vector<std::string> ids;
  // Only plugins registered by this point get post_init.
  for (const auto& [id, entry] : registry.plugins()) ids.push_back(id);
  for (const auto& id : ids) {
    load_log()->debug("  post_init: {}", id);
    // An empty outer result makes this plugin count as neither a success nor a failure.
    auto status = registry.lock_plugin_instance(id);
    if (!status) continue;
    if (*status) {
      succeeded.push_back(id);
    } else if (status->error().panicked()) {
      load_log()->error("  ❌ post_init panicked for {}: {}", id, status->error().message);
      // Panic messages get the "post_init panicked:" prefix in the store, while plain failures
      // keep their text.
      failed.emplace_back(id, fmt::format("post_init panicked: {}", status->error().message));
    } else {
      const auto text = failure_text(status->error());
      load_log()->error("  ❌ post_init failed for {}: {}", id, text);
      failed.emplace_back(id, text);
    }
  }
  // All successes are recorded in one store write before any failure is handled.
  saved_or_logged(ps::record_plugin_load_successes(store, succeeded));
  const auto& app = base.app_handle();
  for (auto& [id, text] : failed) {
    journal_step(store, id, ps::kStepPostInitFailed);
    load_failure(store, id, text);
    auto removed = registry.unregister_plugin(id);
    if (!removed) {
      // When the registry does not hand the entry over, the plugin is cleaned up and shut down in
      // place instead of being drained.
      load_log()->warn("Could not unload '{}' after post_init failure ({}) — retiring in-place", id, removed.error());
      plugin_runtime::finish_unload(&app, id);
      registry.shutdown_after_post_init_failure(id);
      continue;
    }
    // The drain uses the registry's timings, and a library that does not finish is parked rather
    // than freed.
    auto kept = co_await plugin_runtime::drain_and_unload_plugin(std::move(*removed), registry.timings(), &app);
    if (kept) registry.park(std::move(*kept));
  }
  load_log()->info("✅ post_init complete");
}

// In a full run the phases advance in the order LoadingPlugins, PostInit, then WebviewReady
// through finish_journal.
void advance(ps::PluginStore& store, ps::HostPhase phase) { saved_or_logged(ps::set_boot_host_phase(store, phase)); }

void finish_journal(ps::PluginStore& store) {
  advance(store, ps::HostPhase::WebviewReady);
  saved_or_logged(ps::complete_boot_journal(store));
}

}  // namespace

boost::asio::awaitable<void> load_all_plugins(plugin_runtime::PluginRegistry& registry, const plugin_runtime::PluginContext& base,
                                              ps::PluginStore& store, StartupLoadOptions options) {
  load_log()->info("🔌 Starting plugin system initialization...");
  // Safe mode still passes through every phase, so the journal ends complete.
  if (options.safe_mode) {
    load_log()->info("⏭️ Skipping plugin load (--safe-mode)");
    advance(store, ps::HostPhase::LoadingPlugins);
    advance(store, ps::HostPhase::PostInit);
    finish_journal(store);
    co_return;
  }
  advance(store, ps::HostPhase::LoadingPlugins);
  const auto& stop = options.stop_requested;
  // Static plugins load first; the stored plugins are tried only if the static pass was not
  // stopped.
  bool whole = load_static_plugins(registry, base, store, std::move(options.static_plugins), stop);
  if (whole) whole = co_await load_stored_plugins(registry, base, store, options.load, stop);
  // A stop noticed after the stored pass also skips post_init.
  if (!whole || stopping(stop)) {
    // Every plugin step taken so far has ended: this start did not die in plugin code.
    saved_or_logged(ps::complete_boot_journal(store));
    co_return;
  }
  advance(store, ps::HostPhase::PostInit);
  // post_init runs only after the whole load, so each plugin's post_init sees every plugin that
  // registered.
  co_await run_post_init(registry, base, store);
  finish_journal(store);
  // The count is taken after post_init has removed any failed plugins.
  load_log()->info("✅ Plugin registry loaded {} plugins", registry.plugins().size());
}

}  // namespace zelk::host
