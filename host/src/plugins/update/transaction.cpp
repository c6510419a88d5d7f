/*
 * Runs one plugin update as a journalled transaction under a per-plugin async lock: unload the
 * running version, install the staged package on a blocking pool, register it, reload it, wait for
 * the surface acknowledgement, commit. Each phase is persisted and emitted before going on, and an
 * optional probe is called at each step. `UpdateRun` keeps the stage reached in `stage_`, and
 * `fail` uses it to choose the recovery. Before promotion, it remounts the previously loaded
 * version. After promotion, it unloads, rolls files back and reloads whatever was restored.
 */
#include "plugins/update/transaction.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plugins/lifecycle/activation.hpp"
#include "plugins/lifecycle/rollback.hpp"
#include "plugins/lifecycle/store_sync.hpp"
#include "plugins/lifecycle/unload.hpp"
#include "zelk/core/blocking.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_packaging/manifest.hpp"
#include "zelk/plugin_packaging/platform.hpp"
#include "zelk/plugin_store/install_dirs.hpp"
#include "zelk/plugin_update/recover.hpp"
#include "zelk/plugin_update/surface.hpp"

namespace zelk::host {
namespace {

namespace fs = std::filesystem;
namespace ps = plugin_store;
namespace pu = plugin_update;
using Json = nlohmann::ordered_json;
using RunResult = std::expected<std::string, std::string>;

const core::Logger& transaction_log() {
  static const core::Logger log = core::logger(core::target("plugins::update::transaction"));
  return log;
}

// Stage before the new files are live; `was_loaded` decides whether a failure remounts the old
// version.
struct BeforePromotion {
  bool was_loaded = false;
};
// Stage after the install; a failure must roll back the files under this directory.
struct Promoted {
  fs::path install_dir;
};
using UpdateStage = std::variant<BeforePromotion, Promoted>;

// One run's working state; lives in the run's coroutine frame.
class UpdateRun {
 public:
  UpdateRun(UpdateTransactionInputs inputs, UpdateStepProbe probe)
      : in_(std::move(inputs)),
        probe_(std::move(probe)),
        id_(in_.package.manifest.id),
        version_(in_.package.manifest.version) {}

  boost::asio::awaitable<RunResult> run();

 private:
  ps::SharedPluginStore& store() { return *in_.store; }

  // Progress events carry the current record; a failed emit is ignored.
  void emit(std::string_view event) {
    pu::emit_update_progress(
        [this](std::string_view name, const Json& payload) { (void)in_.app.emit(name, payload); }, record_, event);
  }

  // Nullopt when no probe is set. Most call sites discard the answer; only phase_step passes it
  // back, where it fails the run.
  std::optional<std::string> probe(UpdateStep step) { return probe_ ? probe_(step) : std::nullopt; }

  // Sets the phase, writes the row and announces it; the reason on failure.
  std::optional<std::string> phase_step(ps::UpdatePhase phase, UpdateStep step) {
    // The row is persisted before the event is emitted, so no phase is announced that the journal
    // lacks. A probe answer after that is treated like a failed step.
    const auto event = ps::to_string(phase);
    record_.phase = phase;
    if (auto persisted = pu::persist_update_record(store(), record_); !persisted)
      return fmt::format("failed to persist the '{}' journal row: {}", event, persisted.error());
    emit(event);
    return probe(step);
  }

  // Empty when the plugin is not managed or the store cannot be locked. revert_failed_activation
  // treats an empty from_version as a first install.
  std::optional<std::string> from_version() {
    auto locked = store().lock();
    if (!locked) return std::nullopt;
    const auto* plugin = ps::get_managed_plugin(**locked, id_);
    return plugin ? std::optional<std::string>(plugin->version) : std::nullopt;
  }

  // Built from the manifest and this host's platform; a manifest without permissions grants none.
  std::expected<void, std::string> register_in_store(const fs::path& install_dir) {
    const auto& manifest = in_.package.manifest;
    const auto platform = plugin_packaging::get_platform_info();
    ps::PluginRegistration registration;
    registration.id = id_;
    registration.name = manifest.name;
    registration.version = version_;
    registration.active = install_dir;
    registration.platform = platform.platform;
    registration.arch = platform.arch;
    registration.dependencies = manifest.dependencies;
    registration.granted_permissions = manifest.permissions.value_or(std::vector<std::string>{});
    registration.plugin_api_version = manifest.plugin_api_version;
    registration.source = in_.source;
    auto locked = ps::lock_plugin_store(store());
    if (!locked) return std::unexpected(locked.error());
    return ps::register_plugin_in_store(**locked, registration);
  }

  boost::asio::awaitable<RunResult> fail(std::string reason);
  boost::asio::awaitable<std::optional<std::string>> remount_previous_version(bool was_loaded);
  boost::asio::awaitable<RunResult> revert_failed_activation(const fs::path& install_dir, std::string reason);
  boost::asio::awaitable<RunResult> stage_for_restart();
  boost::asio::awaitable<RunResult> commit();

  UpdateTransactionInputs in_;
  UpdateStepProbe probe_;
  std::string id_;
  std::string version_;
  ps::UpdateRecord record_;
  UpdateStage stage_ = BeforePromotion{};
};

boost::asio::awaitable<RunResult> UpdateRun::run() {
  // manage keeps an existing instance, so every run shares one PluginUpdateLocks, which try_state
  // then fetches.
  in_.app.manage(std::make_shared<PluginUpdateLocks>());
  const auto locks = in_.app.try_state<PluginUpdateLocks>();
  if (!locks) co_return std::unexpected(shell::state_not_managed_text());  // the app is being torn down
  // Held for the whole run, so two updates of the same plugin run one after the other while other
  // plugins' updates proceed.
  auto held = co_await locks->plugin_update_lock(id_);

  const auto now = core::utc_now();
  auto from = from_version();
  record_ = pu::new_update_record(locks->transaction_ids.next(id_, version_, now), id_, std::move(from), version_, now);
  // If the first row cannot be written, the run stops before changing anything and without going
  // through fail.
  if (auto persisted = pu::persist_update_record(store(), record_); !persisted) co_return std::unexpected(persisted.error());
  emit("started");
  (void)probe(UpdateStep::Started);

  co_await stamp_plugin_load_time(in_.registry, id_);
  {
    auto registry = co_await in_.registry->lock();
    // A parked library cannot be replaced in this process. The row is marked staged for restart
    // and an error is returned directly, since stage_ and the install are still untouched.
    if (registry->is_parked(id_)) {
      auto text = fmt::format("Plugin '{}' library is parked; restart required before update", id_);
      record_.outcome = ps::UpdateOutcome::StagedForRestart;
      record_.recovery = ps::UpdateRecovery::Restart;
      record_.error = text;
      (void)pu::persist_update_record(store(), record_);  // logged inside
      emit("staged_for_restart");
      co_return std::unexpected(std::move(text));
    }
  }
  bool was_loaded = false;
  {
    auto registry = co_await in_.registry->lock();
    // A plugin counts as loaded when the registry knows its library path. Only then is it
    // unloaded, and remounted on an early failure.
    was_loaded = registry->plugin_library_path(id_).has_value();
  }
  if (was_loaded) {
    auto unloaded = co_await unload_plugin_lifecycle(in_.registry, in_.app, id_);
    if (!unloaded) {
      // An unload failure stages the update for restart and returns the error without going
      // through fail.
      pu::mark_update_staged_for_restart(store(), record_, unloaded.error());
      co_return std::unexpected(unloaded.error());
    }
  }
  // Set only after a successful unload, so fail remounts only what was actually taken down.
  stage_ = BeforePromotion{was_loaded};

  if (auto failed = phase_step(ps::UpdatePhase::Quiesced, UpdateStep::Quiesced)) co_return co_await fail(*failed);

  auto installed = co_await core::run_blocking(in_.registry->blocking_executor(), [this] {
    return ps::install_staged_plugin(in_.package, in_.plugins_dir);
  });
  // Flattens the pool's result and the install's own result into one expected. Both kinds of
  // failure end in fail before promotion.
  std::expected<fs::path, std::string> live = std::unexpected(std::string());
  if (installed) {
    live = std::move(*installed);
  } else {
    live = std::unexpected(installed.error());  // the pool's own failure
  }
  if (!live) {
    auto reason = fmt::format("Failed to install '{}' v{} on disk: {}", id_, version_, live.error());
    co_return co_await fail(std::move(reason));
  }
  const fs::path install_dir = *live;
  // From here on, fail rolls back files instead of remounting.
  stage_ = Promoted{install_dir};
  (void)probe(UpdateStep::Swapped);

  if (auto failed = phase_step(ps::UpdatePhase::Promoted, UpdateStep::Promoted)) co_return co_await fail(*failed);

  // A registration failure after promotion also triggers the file rollback.
  if (auto registered = register_in_store(install_dir); !registered) co_return co_await fail(registered.error());
  (void)probe(UpdateStep::Registered);

  // A failed state-changed notice is only logged; the update goes on.
  if (auto sent = in_.app.emit("plugin:state_changed", Json{{"event", "installed"}, {"plugin_id", id_}}); !sent) {
    core::log_with(transaction_log(), core::LogLevel::warn, "failed to emit plugin:state_changed",
                   {{"plugin_id", id_}, {"error", sent.error()}});
  }

  auto base = lifecycle_base_context(in_.app);
  if (!base) co_return co_await fail(base.error());

  // Registered before activation, so a report sent while the load still runs is kept.
  const auto broker = in_.app.try_state<pu::SurfaceActivationBroker>();
  std::optional<pu::SurfaceActivationBroker::Receiver> receiver;
  if (broker) receiver = broker->register_surface_activation(record_.tx_id, id_);
  const pu::SurfaceWaiterGuard waiter(broker, record_.tx_id);

  auto activated = co_await reload_plugin_from_install_dir(in_.registry, id_, install_dir, std::move(*base), in_.app,
                                                           record_.tx_id);
  // A failed reload reaches fail with stage_ Promoted, so the files are rolled back.
  if (!activated) co_return co_await fail(activated.error());

  if (auto failed = phase_step(ps::UpdatePhase::Activated, UpdateStep::Activated)) co_return co_await fail(*failed);

  // Without a broker no acknowledgement can arrive, so the run is staged for restart instead of
  // waiting.
  if (!receiver) {
    core::log_with(transaction_log(), core::LogLevel::warn,
                   "no SurfaceActivationBroker in app state — staging for restart", {{"plugin_id", id_}});
    co_return co_await stage_for_restart();
  }
  // Waits at most the registry's surface_wait. A timeout and a closed channel both fail the run,
  // each with its own reason.
  auto report = co_await receiver->receive_for(in_.registry->timings().surface_wait);
  if (!report) {
    std::string reason = "surface activation channel closed";
    if (report.error() == core::OneShotError::timed_out) reason = "surface activation acknowledgement timed out";
    co_return co_await fail(std::move(reason));
  }
  // restart_required is checked first. A deferred report passes even when ok is false, and only a
  // report that is neither ok nor deferred fails.
  if (report->restart_required) co_return co_await stage_for_restart();
  if (!report->ok && !report->deferred) {
    std::string reason = report->error.value_or("TypeScript surface failed to activate");
    co_return co_await fail(std::move(reason));
  }

  if (auto failed = phase_step(ps::UpdatePhase::Surfaced, UpdateStep::Surfaced)) co_return co_await fail(*failed);
  co_return co_await commit();
}

boost::asio::awaitable<RunResult> UpdateRun::stage_for_restart() {
  // If this row cannot be written, outcome and recovery are cleared first, so the failure rows
  // start from the record as last persisted.
  record_.outcome = ps::UpdateOutcome::StagedForRestart;
  record_.recovery = ps::UpdateRecovery::Restart;
  if (auto persisted = pu::persist_update_record(store(), record_); !persisted) {
    record_.outcome.reset();
    record_.recovery.reset();
    auto reason = fmt::format("failed to persist the '{}' journal row: {}", "staged_for_restart", persisted.error());
    co_return co_await fail(std::move(reason));
  }
  (void)probe(UpdateStep::Staged);
  clear_pending_restart_after_activation(store(), id_);
  emit("staged_for_restart");
  // Success returns the plugin id, whether staged or applied.
  co_return id_;
}

boost::asio::awaitable<RunResult> UpdateRun::commit() {
  record_.phase = ps::UpdatePhase::Committed;
  record_.outcome = ps::UpdateOutcome::Applied;
  // Cleared so the committed row carries no recovery or error left from an earlier step.
  record_.recovery.reset();
  record_.error.reset();
  if (auto persisted = pu::persist_update_record(store(), record_); !persisted) {
    // The failure rows then describe the last phase that did reach the journal.
    record_.phase = ps::UpdatePhase::Surfaced;
    record_.outcome.reset();
    auto reason = fmt::format("failed to persist Applied journal: {}", persisted.error());
    co_return co_await fail(std::move(reason));
  }
  (void)probe(UpdateStep::Committed);
  clear_pending_restart_after_activation(store(), id_);
  emit("applied");
  co_return id_;
}

// The stage chooses the recovery. Promoted reverts files. Otherwise, the old version is remounted
// if it was loaded, and any remount error goes into the journal with the reason.
boost::asio::awaitable<RunResult> UpdateRun::fail(std::string reason) {
  if (const auto* promoted = std::get_if<Promoted>(&stage_)) {
    const fs::path install_dir = promoted->install_dir;
    co_return co_await revert_failed_activation(install_dir, std::move(reason));
  }
  // UpdateStage has just these two alternatives, so this is the BeforePromotion case.
  const bool was_loaded = std::get<BeforePromotion>(stage_).was_loaded;
  const auto remount_error = co_await remount_previous_version(was_loaded);
  const auto event = pu::fail_update_transaction(store(), record_, remount_error, reason);
  emit(event);
  co_return std::unexpected(std::move(reason));
}

// Returns text when the remount cannot happen or fails, and nullopt when it succeeded or nothing
// was loaded.
boost::asio::awaitable<std::optional<std::string>> UpdateRun::remount_previous_version(bool was_loaded) {
  if (!was_loaded) co_return std::nullopt;
  const fs::path dir = in_.plugins_dir / id_;
  std::error_code ec;
  // The error_code overload makes a filesystem error count as a missing directory instead of
  // throwing.
  if (!fs::exists(dir, ec)) co_return fmt::format("no install dir left at {} to remount", dir.string());
  auto base = lifecycle_base_context(in_.app);
  if (!base) co_return base.error();
  auto remounted = co_await reload_plugin_from_install_dir(in_.registry, id_, dir, std::move(*base), in_.app, std::nullopt);
  if (!remounted) co_return remounted.error();
  co_return std::nullopt;
}

boost::asio::awaitable<RunResult> UpdateRun::revert_failed_activation(const fs::path& install_dir, std::string reason) {
  (void)co_await unload_plugin_lifecycle(in_.registry, in_.app, id_);  // the new version may not be loaded

  std::optional<std::string> restored;
  auto roll_back = [install_dir] { return rollback_files_if_previous(install_dir); };
  auto rolled = co_await core::run_blocking(in_.registry->blocking_executor(), std::move(roll_back));
  // All three levels must hold: the pool ran, the rollback succeeded, and it reports that a
  // previous version was restored.
  if (rolled && *rolled && **rolled) {
    const auto stamp = plugin_packaging::read_manifest_stamp(install_dir);
    // The restored version comes from the install dir's manifest stamp, or "unknown" when the
    // stamp cannot be read; the store is synced to it.
    restored = stamp ? stamp->version : std::string("unknown");
    sync_store_after_packaging_rollback(store(), id_, *restored);
  }
  // Escalated once per revert, whatever follows, and written with each outcome below.
  const auto recovery = pu::escalate_update_recovery(store(), id_);

  // After a rollback there are three endings. No base context records Failed. A successful reload
  // records Reverted and names the restored version in the error. A failed reload records the load
  // failure and Failed with both reasons.
  if (restored) {
    auto base = lifecycle_base_context(in_.app);
    if (!base) {
      pu::record_update_outcome(store(), record_, ps::UpdateOutcome::Failed, recovery, reason);
      co_return std::unexpected(std::move(reason));
    }
    auto remounted =
        co_await reload_plugin_from_install_dir(in_.registry, id_, install_dir, std::move(*base), in_.app, std::nullopt);
    if (remounted) {
      clear_pending_restart_after_activation(store(), id_);
      pu::record_update_outcome(store(), record_, ps::UpdateOutcome::Reverted, recovery, reason);
      emit("reverted");
      co_return std::unexpected(
          fmt::format("Failed to activate plugin '{}' v{}: {} (rolled back to v{})", id_, version_, reason, *restored));
    }
    record_load_failure_after_activation(store(), id_, remounted.error());
    pu::record_update_outcome(store(), record_, ps::UpdateOutcome::Failed, recovery,
                              fmt::format("{}; re-activate: {}", reason, remounted.error()));
    co_return std::unexpected(std::move(reason));
  }

  // No rollback took place. A first install (no from_version) has its partial install discarded
  // under the store lock; an update records the failure against the plugin.
  if (!record_.from_version) {
    if (auto locked = store().lock())
      pu::discard_partial_first_install(**locked, install_dir.parent_path(), id_, install_dir);
  } else {
    record_load_failure_after_activation(store(), id_, reason);
  }
  pu::record_update_outcome(store(), record_, ps::UpdateOutcome::Failed, recovery, reason);
  co_return std::unexpected(std::move(reason));
}

}  // namespace

std::string_view to_string(UpdateStep step) {
  switch (step) {
    case UpdateStep::Started: return "started";
    case UpdateStep::Quiesced: return "quiesced";
    case UpdateStep::Swapped: return "swapped";
    case UpdateStep::Promoted: return "promoted";
    case UpdateStep::Registered: return "registered";
    case UpdateStep::Activated: return "activated";
    case UpdateStep::Staged: return "staged";
    case UpdateStep::Surfaced: return "surfaced";
    case UpdateStep::Committed: return "committed";
  }
  // Reached only for values outside the enum, since every named step returns inside the switch.
  return "unknown";
}

// One AsyncMutex per plugin id, created on first use and kept in the map afterwards. The
// std::mutex guards only the map and is released before the await, so a waiting update never
// blocks other plugins' lookups.
boost::asio::awaitable<core::AsyncMutexGuard> PluginUpdateLocks::plugin_update_lock(std::string plugin_id) {
  std::shared_ptr<core::AsyncMutex> lock;
  {
    std::lock_guard guard(mutex_);
    auto& slot = locks_[std::move(plugin_id)];
    if (!slot) slot = std::make_shared<core::AsyncMutex>();
    lock = slot;
  }
  co_return co_await lock->lock();
}

boost::asio::awaitable<std::expected<std::string, std::string>> run_plugin_update_transaction(
    UpdateTransactionInputs inputs, UpdateStepProbe probe) {
  // The run object lives in this coroutine's frame, so its members outlive every await inside run.
  UpdateRun run(std::move(inputs), std::move(probe));
  co_return co_await run.run();
}

}  // namespace zelk::host
