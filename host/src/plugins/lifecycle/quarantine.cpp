/*
 * Runs the follow-up to a runtime quarantine. lifecycle_quarantine_follow_up hands the registry a
 * callback that spawns unload_quarantined_plugin as a detached task on the app's runtime. That
 * task unloads the plugin and, only after an unload that worked, calls
 * auto_rollback_after_quarantine. The rollback step looks up a previous payload directory in the
 * plugin store on the registry's blocking executor, then drives rollback_plugin_to_previous as an
 * automatic rollback and announces the recovery. Every outcome ends in a log line rather than a
 * returned error, because nothing waits on the task's result.
 */
#include "plugins/lifecycle/quarantine.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "plugins/lifecycle/rollback.hpp"
#include "plugins/lifecycle/unload.hpp"
#include "zelk/core/blocking.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_store/plugin_store.hpp"

namespace zelk::host {
namespace {

namespace ps = plugin_store;
using Json = nlohmann::ordered_json;

// A function-local static, so it is built once on first use (initialisation is thread-safe by the
// language) and stays alive for every detached task that logs through it.
const core::Logger& invoke_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::invoke"));
  return log;
}

// Same lazy pattern under a separate target, so the rollback attempt and its success line can be
// filtered apart from the invoke lines.
const core::Logger& rollback_log() {
  static const core::Logger log = core::logger(core::target("plugins::lifecycle::rollback"));
  return log;
}

// Where the rollback should come from, or the reason it cannot be tried.
struct RollbackSource {
  // Empty both for an unknown id and for a plugin with nothing to roll back to; the caller treats
  // these two cases alike.
  std::optional<std::filesystem::path> install_dir;
  // Set only when the store lock failed; install_dir is then empty and the caller logs this text
  // as the failure.
  std::optional<std::string> failure;
};

// Runs on the blocking executor. The store lock is released when `locked` goes out of scope,
// before the coroutine resumes, so it is never held across an await.
RollbackSource rollback_source(ps::SharedPluginStore& store, std::string_view plugin_id) {
  auto locked = store.lock();
  if (!locked) return {std::nullopt, fmt::format("Failed to lock registry: {}", locked.error())};
  return {previous_payload_install_dir(**locked, plugin_id), std::nullopt};
}

}  // namespace

boost::asio::awaitable<void> auto_rollback_after_quarantine(std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry,
                                                            shell::AppHandle app, std::string plugin_id) {
  // Without a store in the app state there is nothing to roll back from; the plugin stays unloaded
  // and quarantined.
  auto store = app.try_state<ps::SharedPluginStore>();
  if (!store) {
    core::log_with(invoke_log(), core::LogLevel::warn, "plugin store unavailable for auto-rollback",
                   {{"plugin_id", plugin_id}});
    co_return;
  }

  std::string failure;
  // `looked` carries the executor's own error when the lambda could not run; the next line folds
  // that error into a RollbackSource failure, so both kinds of error reach the single warning at
  // the end.
  auto looked = co_await core::run_blocking(registry->blocking_executor(),
                                            [&] { return rollback_source(*store, plugin_id); });
  auto source = looked ? std::move(*looked) : RollbackSource{std::nullopt, std::move(looked.error())};
  // Three outcomes: a lookup error falls through to the final warning, no previous payload ends
  // quietly at info level, and a found directory is rolled back.
  if (source.failure) {
    failure = *source.failure;
  } else if (!source.install_dir) {
    core::log_with(invoke_log(), core::LogLevel::info, "no previous version available — plugin remains quarantined",
                   {{"plugin_id", plugin_id}});
    co_return;
  } else {
    core::log_with(rollback_log(), core::LogLevel::info,
                   "attempting auto-rollback to last-known-good version after quarantine", {{"plugin_id", plugin_id}});
    // `true` marks the rollback as automatic, so its incident carries the auto-rollback detail.
    auto restored = co_await rollback_plugin_to_previous(plugin_id, *source.install_dir, store, registry, app, true);
    if (!restored) {
      failure = restored.error();
    } else if (auto sent = app.emit("plugin:auto_recovered", Json{{"plugin_id", plugin_id}}); !sent) {
      failure = fmt::format("Failed to emit plugin:auto_recovered event: {}", sent.error());
    } else {
      core::log_with(rollback_log(), core::LogLevel::info, "✅ auto-rollback succeeded, plugin recovered",
                     {{"plugin_id", plugin_id}});
      core::log_with(invoke_log(), core::LogLevel::info, "plugin auto-recovered via rollback after quarantine",
                     {{"plugin_id", plugin_id}});
      co_return;
    }
  }
  // Reached only from the failure branches, with `failure` set; every success or benign exit
  // returns earlier.
  core::log_with(invoke_log(), core::LogLevel::warn, "auto-rollback after quarantine failed — plugin remains quarantined",
                 {{"plugin_id", plugin_id}, {"error", failure}});
}

boost::asio::awaitable<void> unload_quarantined_plugin(std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry,
                                                       shell::AppHandle app, std::string plugin_id,
                                                       plugin_runtime::QuarantineCause cause) {
  auto unloaded = co_await unload_plugin_lifecycle(registry, app, plugin_id);
  if (!unloaded) {
    // The cause only selects the warning text; both causes otherwise take the same path.
    const char* text = cause == plugin_runtime::QuarantineCause::Timeout ? "failed to unload timeout-quarantined plugin"
                                                                   : "failed to unload quarantined plugin";
    core::log_with(invoke_log(), core::LogLevel::warn, text, {{"plugin_id", plugin_id}, {"error", unloaded.error()}});
    co_return;
  }
  co_await auto_rollback_after_quarantine(std::move(registry), std::move(app), std::move(plugin_id));
}

// The returned callback captures nothing, so each call builds its task from its own arguments
// alone.
plugin_runtime::QuarantineFollowUp lifecycle_quarantine_follow_up() {
  return [](std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, shell::AppHandle app, std::string plugin_id,
            plugin_runtime::QuarantineCause cause) {
    // Without a runtime executor no task can be spawned, so nothing is unloaded; the warning
    // reuses the unload-failure text with the error "no runtime".
    auto executor = app.runtime();
    if (!executor) {
      core::log_with(invoke_log(), core::LogLevel::warn, "failed to unload quarantined plugin",
                     {{"plugin_id", plugin_id}, {"error", "no runtime"}});
      return;
    }
    // The coroutine lambda moves registry and plugin_id into its captures and copies `app`, so all
    // three live until the task finishes, even though the callback has already returned.
    boost::asio::co_spawn(
        executor,
        [registry = std::move(registry), app, plugin_id = std::move(plugin_id),
         cause]() mutable -> boost::asio::awaitable<void> {
          // A task's exception must not reach the runtime's thread.
          try {
            // plugin_id is passed by copy rather than moved, so the catch block below can still
            // log it.
            co_await unload_quarantined_plugin(std::move(registry), std::move(app), plugin_id, cause);
          } catch (...) {
            core::log_with(invoke_log(), core::LogLevel::warn, "quarantine follow-up failed",
                           {{"plugin_id", plugin_id},
                            {"error", plugin_runtime::panic_payload_message(std::current_exception())}});
          }
        },
        boost::asio::detached);
  };
}

}  // namespace zelk::host
