/*
 * Binds the plugin commands to their names and implements each one as a handler that pulls its
 * arguments and shared app state from the Invoke, returning the first error as an unexpected
 * CommandResult. Sync handlers answer at once, while async handlers are coroutines that hand file
 * reads and fsync'ed store saves to the blocking pool. Handlers that need both the store and the
 * registry mostly take each lock in its own scope and copy records, paths or versions out before
 * awaiting the other lock. Commands that change a plugin's state run the lifecycle step, then
 * update the store, then emit plugin:state_changed, and a failed emit fails the command even
 * though the change already happened. The store is found under "registryState", and the registry
 * under "registry" or "runtime" depending on the command.
 */
#include "plugins/commands.hpp"

// The plugin system's commands: reading each command's arguments and shared
// state, then one call into the lifecycle, the store or the runtime.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plugins/lifecycle/activation.hpp"
#include "plugins/lifecycle/reload.hpp"
#include "plugins/lifecycle/rollback.hpp"
#include "plugins/lifecycle/store_sync.hpp"
#include "plugins/lifecycle/unload.hpp"
#include "plugins/install_commands.hpp"
#include "plugins/management.hpp"
#include "plugins/staging_commands.hpp"
#include "plugins/ready.hpp"
#include "plugins/store_access.hpp"
#include "plugins/update/surface.hpp"
#include "zelk/core/blocking.hpp"
#include "zelk/core/debug_list.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/core/try.hpp"
#include "zelk/os/files.hpp"
#include "zelk/plugin_api/errors.hpp"
#include "zelk/plugin_api/ids.hpp"
#include "zelk/plugin_api/metadata.hpp"
#include "zelk/plugin_packaging/platform.hpp"
#include "zelk/plugin_packaging/verification.hpp"
#include "zelk/core/json/reader.hpp"
#include "zelk/plugin_runtime/cancellation.hpp"
#include "zelk/plugin_runtime/extension_files.hpp"
#include "zelk/plugin_runtime/install_dir.hpp"
#include "zelk/plugin_runtime/invoke.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/plugin_runtime/strikes.hpp"
#include "zelk/plugin_store/boot_cli.hpp"
#include "zelk/plugin_store/health_report.hpp"
#include "zelk/plugin_store/install_dirs.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/plugin_store/safe_mode.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::host {
namespace {

namespace fs = std::filesystem;
namespace ps = plugin_store;
using Json = nlohmann::ordered_json;
using management::management_log;
using shell::CommandResult;
using shell::Invoke;

// `pluginId`, checked before it can name a path or a store record.
std::expected<std::string, std::string> read_plugin_id(const Invoke& call) {
  // A missing or non-string pluginId, or one the id rule rejects, ends the call with that error
  // before any caller can use the id.
  ZELK_TRY(auto plugin_id, call.arg<std::string>("pluginId", shell::read::string));
  ZELK_TRY_VOID(plugin_api::validate_plugin_id(plugin_id));
  return plugin_id;
}

// --- platform and readiness ---

CommandResult cmd_get_platform_info(const Invoke&) {
  // Takes no arguments and cannot fail here; the packaging library both gathers the platform facts
  // and serializes them.
  return plugin_packaging::platform_info_json(plugin_packaging::get_platform_info());
}

CommandResult cmd_is_plugin_system_ready(const Invoke& call) {
  // The flag is an atomic kept in shared state under kPluginSystemReadyArg; a missing state entry
  // is reported as an error, not as false.
  auto ready = call.state_arg<PluginSystemReady>(kPluginSystemReadyArg);
  if (!ready) return std::unexpected(ready.error());
  // Acquire ordering means that if the flag was set with a release store, the work done before
  // that store is visible to this thread once true is read.
  return (*ready)->value.load(std::memory_order_acquire);
}

// --- packages ---

core::Logger packaging_log() { return core::logger("Zelk::plugins::packaging"); }

// Runs `job`, a file read returning std::expected<T, std::string>, on the
// app's blocking pool, so a large file never holds up the main thread; the
// pool's own failure reads as the job's.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_file_work(const Invoke& call, Job job) {
  using Result = std::invoke_result_t<Job&>;
  // If no pool is registered under "blocking", the job never runs and the missing state is
  // returned as the job's error.
  auto pool = call.state_arg<core::BlockingPool>("blocking");
  if (!pool) co_return Result(std::unexpect, std::move(pool.error()));
  // The coroutine suspends here and resumes after the job has run on the pool's executor; the job
  // is moved in, so whatever it captured lives with it.
  auto ran = co_await core::run_blocking((*pool)->executor, std::move(job));
  // Two error layers meet here: the pool's own failure becomes a Result error, so callers check
  // only one error channel.
  if (!ran) co_return Result(std::unexpect, std::move(ran.error()));
  // The job's own expected is passed through as is, success or failure.
  co_return std::move(*ran);
}

boost::asio::awaitable<CommandResult> cmd_calculate_plugin_hash(Invoke call) {
  // The path is taken as given; existence and readability are left to the hash routine on the
  // pool.
  auto path = call.arg<std::string>("pluginPath", shell::read::string);
  if (!path) co_return std::unexpected(path.error());
  packaging_log()->info("🔢 Calculating plugin hash: {}", *path);
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  auto job = [file = fs::path(*path)] { return plugin_packaging::calculate_package_hash(file); };
  // The lambda owns its own fs::path, so the job does not depend on this coroutine frame while it
  // runs elsewhere.
  auto digest = co_await run_file_work(call, std::move(job));
  if (!digest) co_return std::unexpected(digest.error());
  // The digest goes back to the caller as a single JSON value.
  co_return Json(std::move(*digest));
}

boost::asio::awaitable<CommandResult> cmd_verify_plugin_signature(Invoke call) {
  auto path = call.arg<std::string>("pluginPath", shell::read::string);
  if (!path) co_return std::unexpected(path.error());
  // Absent or null: the answer says the package is unverified.
  auto signature = call.optional_arg<plugin_packaging::PluginSignature>(
      "signature", core::json::reader_for<plugin_packaging::PluginSignature>());
  // A signature field that is present but malformed fails here rather than counting as absent.
  if (!signature) co_return std::unexpected(signature.error());
  packaging_log()->info("🔐 Verifying plugin signature: {}", *path);
  // The answer only says whether the file matches the digest the caller
  // holds. When that digest came from the package itself (signature.json) it
  // proves the file intact, not who made it: only an expected digest from an
  // independent source, the marketplace's listing, may gate an install.
  auto job = [file = fs::path(*path), expected = std::move(*signature)] {
    // The expected value captured here is the optional signature, so the verifier sees the absent
    // case too.
    return plugin_packaging::verify_signature_value(file, expected);
  };
  auto verification = co_await run_file_work(call, std::move(job));
  if (!verification) co_return std::unexpected(verification.error());
  // The verification result is serialized whether or not the file matched; only read or pool
  // failures become errors.
  co_return plugin_packaging::to_json(*verification);
}

// --- invoke ---

boost::asio::awaitable<CommandResult> cmd_invoke_plugin_command(Invoke call) {
  // This command finds the registry under "registry" and the store under "registryState".
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(registry.error());
  auto store = call.state_arg<plugin_store::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(store.error());
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  auto command = call.arg<std::string>("command", shell::read::string);
  if (!command) co_return std::unexpected(command.error());
  // args is read as any JSON value; its shape is left to the plugin command that receives it.
  auto args = call.arg<nlohmann::ordered_json>("args", shell::read::value);
  if (!args) co_return std::unexpected(args.error());

  // The plugin id is not checked against the id rule here; the runtime gets it together with the
  // registry, store access wrapped in a shared_ptr, the app handle and the args.
  co_return co_await plugin_runtime::invoke_plugin_command(std::move(*registry),
                                                    std::make_shared<SharedStoreAccess>(std::move(*store)),
                                                    call.app(), std::move(*plugin_id), std::move(*command),
                                                    std::move(*args));
}

// --- load ---

boost::asio::awaitable<CommandResult> cmd_load_plugin(Invoke call) {
  auto store = call.state_arg<ps::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(store.error());
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("runtime");
  if (!registry) co_return std::unexpected(registry.error());
  auto plugin_id = read_plugin_id(call);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  const auto& id = *plugin_id;
  management_log()->info("📥 Explicitly loading plugin: {}", id);

  // Copied out of the record so the store lock is released before the activation is awaited.
  std::filesystem::path install_dir;
  {
    auto locked = (*store)->lock();
    if (!locked) co_return std::unexpected(management::store_lock_error_record(locked.error()));
    const auto* record = ps::get_managed_plugin(**locked, id);
    // Only a plugin with a store record can be loaded; a folder on disk with no record is refused.
    if (record == nullptr) co_return std::unexpected(fmt::format("Plugin '{}' not installed", id));
    // Activation uses the record's active path, not a path built from the id.
    install_dir = record->paths.active;
  }

  auto base = lifecycle_base_context(call.app());
  if (!base) co_return std::unexpected(base.error());
  // Activation needs both the base context and the app; any failure stops before the store or the
  // frontend hears of the load.
  auto activated = co_await activate_plugin(*registry, id, install_dir, std::move(*base), call.app());
  if (!activated) co_return std::unexpected(activated.error());
  // Runs only after a successful activation, so a failed load leaves any pending-restart mark in
  // place.
  clear_pending_restart_after_activation(**store, id);

  // The plugin is already loaded at this point; a failed emit still makes the command report an
  // error.
  if (auto sent = management::emit_state_changed(call.app(), management::state_changed_payload("loaded", id)); !sent)
    co_return std::unexpected(sent.error());
  management_log()->info("✅ Plugin '{}' loaded", id);
  co_return Json(nullptr);
}

boost::asio::awaitable<CommandResult> cmd_reload_plugin(Invoke call) {
  // Reload uses the "registry" key for the registry, unlike load, which uses "runtime".
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(registry.error());
  auto store = call.state_arg<ps::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(store.error());
  // The id becomes part of the alias and folder paths the reload builds.
  auto plugin_id = read_plugin_id(call);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  const auto& id = *plugin_id;
  management_log()->info("🔄 Hot-reloading plugin: {}", id);

  auto base = lifecycle_base_context(call.app());
  if (!base) co_return std::unexpected(base.error());
  // On success the reload yields the plugin's manifest, which becomes the answer.
  auto manifest = co_await reload_plugin_lifecycle(*registry, id, std::move(*base), call.app());
  if (!manifest) co_return std::unexpected(manifest.error());
  // As in load, the pending-restart mark is cleared only once the new code is active.
  clear_pending_restart_after_activation(**store, id);
  co_return plugin_api::to_json_value(*manifest);
}

CommandResult cmd_register_plugins_from_disk(const Invoke& call) {
  auto store = call.state_arg<ps::SharedPluginStore>("registryState");
  if (!store) return std::unexpected(store.error());
  // The store lock is held for the whole disk scan, so no other command sees the store halfway
  // through the sync.
  auto locked = (*store)->lock();
  if (!locked) return std::unexpected(management::store_lock_error_record(locked.error()));
  auto ids = ps::sync_plugins_from_disk(**locked);
  if (!ids) return std::unexpected(ids.error());
  // The answer is the list of ids the sync returns.
  return Json(*ids);
}

// --- enable ---

boost::asio::awaitable<CommandResult> cmd_disable_plugin(Invoke call) {
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  // The id is read before the state entries but checked against the id rule only after both are
  // found.
  ZELK_CO_TRY(auto store, call.state_arg<ps::SharedPluginStore>("registryState"));
  ZELK_CO_TRY(auto registry, call.state_arg<plugin_runtime::SharedPluginRegistry>("runtime"));
  ZELK_CO_TRY_VOID(plugin_api::validate_plugin_id(*plugin_id));
  const auto& id = *plugin_id;
  management_log()->info("⏸️ Disabling plugin: {}", id);

  // Unload runs before the store write, so if it fails the store still says enabled and nothing
  // else changes.
  ZELK_CO_TRY_VOID(co_await unload_plugin_lifecycle(registry, call.app(), id));
  // The store's save is fsync'ed: it runs on the blocking pool.
  auto disabled = co_await core::run_blocking(registry->blocking_executor(), [&]() -> CommandResult {
    auto locked = store->lock();
    if (!locked) return std::unexpected(management::store_lock_error_record(locked.error()));
    ZELK_TRY_VOID(ps::disable_plugin_in_store(**locked, id));
    return Json(nullptr);
  });
  // The outer check is the pool's failure; the next line unwraps the job's own CommandResult.
  if (!disabled) co_return std::unexpected(disabled.error());
  ZELK_CO_TRY_VOID(*disabled);
  // The event goes out only after the disabled state is saved.
  ZELK_CO_TRY_VOID(management::emit_state_changed(call.app(), management::state_changed_payload("disabled", id)));
  management_log()->info("⏸️ Plugin '{}' disabled", id);
  co_return Json(nullptr);
}

boost::asio::awaitable<CommandResult> cmd_enable_plugin(Invoke call) {
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  ZELK_CO_TRY(auto store, call.state_arg<ps::SharedPluginStore>("registryState"));
  ZELK_CO_TRY(auto registry, call.state_arg<plugin_runtime::SharedPluginRegistry>("runtime"));
  ZELK_CO_TRY_VOID(plugin_api::validate_plugin_id(*plugin_id));
  const auto& id = *plugin_id;
  management_log()->info("✅ Enabling plugin: {}", id);

  // Enabling and reading the active path happen under one lock hold on the pool, so the path used
  // for activation is the one the enable left in the record.
  auto enabled = co_await core::run_blocking(
      registry->blocking_executor(), [&]() -> std::expected<std::filesystem::path, std::string> {
        auto locked = store->lock();
        if (!locked) return std::unexpected(management::store_lock_error_record(locked.error()));
        ZELK_TRY_VOID(ps::enable_plugin_in_store(**locked, id));
        const auto* record = ps::get_managed_plugin(**locked, id);
        // Reached only if the record vanished between the enable and the lookup inside the same
        // hold.
        if (record == nullptr) return std::unexpected(fmt::format("Plugin '{}' not found after enable", id));
        return record->paths.active;
      });
  if (!enabled) co_return std::unexpected(enabled.error());
  // Unwraps the job's own result; a store or lock error from inside the pool ends the call here.
  ZELK_CO_TRY(auto install_dir, std::move(*enabled));

  ZELK_CO_TRY(auto base, lifecycle_base_context(call.app()));
  // Activation comes after the store says enabled, so a load failure cannot undo the enable.
  auto activated = co_await activate_plugin(registry, id, install_dir, std::move(base), call.app());
  // On failure the plugin stays enabled in the store; it is marked pending restart and the load
  // error is recorded. Both writes are best effort: a failed lock or write is ignored, and the
  // command reports the original error.
  if (!activated) {
    management_log()->error("❌ Plugin '{}' failed to load after enable: {}", id, activated.error());
    (void)co_await core::run_blocking(registry->blocking_executor(), [&] {
      if (auto locked = store->lock()) {
        (void)ps::mark_plugin_pending_restart(**locked, id);
        (void)ps::record_plugin_load_failure(**locked, id, activated.error());
      }
    });
    co_return std::unexpected(
        fmt::format("Plugin '{}' was enabled in the store but failed to load: {}", id, activated.error()));
  }

  // Cleared only on success, so a plugin that loaded now carries no stale pending-restart mark.
  clear_pending_restart_after_activation(*store, id);
  ZELK_CO_TRY_VOID(management::emit_state_changed(call.app(), management::state_changed_payload("enabled", id)));
  management_log()->info("✅ Plugin '{}' enabled", id);
  co_return Json(nullptr);
}

// --- uninstall ---

std::string bundled_text(std::string_view id) {
  // Used only when the store says the plugin's source is Bundled.
  return fmt::format("Plugin '{}' is bundled with this build and cannot be uninstalled", id);
}

// The lifecycle unload passes over a built-in plugin and reports success, so
// the commands would announce a plugin gone that keeps answering.
boost::asio::awaitable<std::optional<std::string>> built_in_refusal(plugin_runtime::SharedPluginRegistry& registry,
                                                                     const std::string& id) {
  // Awaits the registry lock; the lock is released when the coroutine returns.
  auto locked = co_await registry.lock();
  const auto* plugin = locked->find_plugin(id);
  // An id the registry does not know is not refused here; it goes on to the unload step.
  if (plugin == nullptr || !plugin->is_static()) co_return std::nullopt;
  co_return fmt::format("Plugin '{}' is statically linked and cannot be unloaded at runtime", id);
}

boost::asio::awaitable<CommandResult> cmd_uninstall_plugin(Invoke call) {
  auto store = call.state_arg<ps::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(store.error());
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("runtime");
  if (!registry) co_return std::unexpected(registry.error());
  auto plugin_id = read_plugin_id(call);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  const auto& id = *plugin_id;
  management_log()->info("🗑️ Uninstalling plugin: {}", id);

  {
    // The bundled check is a store fact and the static check a runtime fact; either refuses before
    // anything is unloaded.
    auto locked = (*store)->lock();
    if (!locked) co_return std::unexpected(management::store_lock_error_record(locked.error()));
    const auto* record = ps::get_managed_plugin(**locked, id);
    // An id with no store record is not refused by this check.
    if (record != nullptr && record->source == ps::PluginSource::Bundled) co_return std::unexpected(bundled_text(id));
  }
  if (auto refused = co_await built_in_refusal(**registry, id)) co_return std::unexpected(*refused);

  // Unload precedes the store removal; if it fails, the record and the files are left as they
  // were.
  if (auto unloaded = co_await unload_plugin_lifecycle(*registry, call.app(), id); !unloaded)
    co_return std::unexpected(unloaded.error());

  // Held to the end: nobody sees the entry gone while its files remain.
  auto locked = (*store)->lock();
  // This second lock is taken after the awaits and lives until the coroutine returns, covering the
  // directory removal and the emit.
  if (!locked) co_return std::unexpected(management::store_lock_error_record(locked.error()));
  if (auto removed = ps::remove_plugin_from_store(**locked, id); !removed) co_return std::unexpected(removed.error());

  // The id rule keeps this directly inside `plugins/`; a link there is removed, not followed.
  auto install_dir = plugin_runtime::plugin_install_dir(call.app(), id);
  if (!install_dir) co_return std::unexpected(install_dir.error());
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present; if the
  // status cannot be read, ec is set and no removal is tried.
  if (fs::symlink_status(*install_dir, ec).type() != fs::file_type::not_found && !ec) {
    management_log()->info("🗑️ Cleaning up leftover plugin directory for '{}': {}", id, install_dir->string());
    // A failed removal fails the command after the store entry is already gone.
    if (auto gone = ps::remove_path(*install_dir); !gone)
      co_return std::unexpected(fmt::format("Failed to remove plugin directory: {}", gone.error()));
  }

  if (auto sent = management::emit_state_changed(call.app(), management::state_changed_payload("uninstalled", id));
      !sent)
    co_return std::unexpected(sent.error());
  management_log()->info("🗑️ Plugin '{}' uninstalled", id);
  co_return Json(nullptr);
}

boost::asio::awaitable<CommandResult> cmd_unload_plugin(Invoke call) {
  // Unload goes through the registry only; the store record and the enabled flag are untouched.
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("runtime");
  if (!registry) co_return std::unexpected(registry.error());
  auto plugin_id = read_plugin_id(call);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  const auto& id = *plugin_id;
  management_log()->info("📤 Explicitly unloading plugin: {}", id);

  // Statically linked plugins are refused before the unload step.
  if (auto refused = co_await built_in_refusal(**registry, id)) co_return std::unexpected(*refused);
  if (auto unloaded = co_await unload_plugin_lifecycle(*registry, call.app(), id); !unloaded)
    co_return std::unexpected(unloaded.error());
  if (auto sent = management::emit_state_changed(call.app(), management::state_changed_payload("unloaded", id)); !sent)
    co_return std::unexpected(sent.error());
  management_log()->info("✅ Plugin '{}' unloaded", id);
  co_return Json(nullptr);
}

// --- management ---

const core::Logger& health_log() {
  // Function-local static: created on first call, and the language guarantees it is initialized
  // only once across threads.
  static const core::Logger log = core::logger(core::target("plugins::commands::health"));
  return log;
}

boost::asio::awaitable<CommandResult> cmd_list_installed_plugins(Invoke call) {
  auto store = call.state_arg<ps::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(store.error());
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("runtime");
  if (!registry) co_return std::unexpected(registry.error());

  // Filled under the store lock; loaded versions are added afterwards under the registry lock, so
  // the two locks are never held together.
  std::vector<ps::InstalledPluginInfo> infos;
  {
    auto locked = ps::lock_plugin_store(**store);
    if (!locked) co_return std::unexpected(locked.error());
    // Each entry starts with an empty second argument; loaded_version stays unset for plugins the
    // registry has no metadata for.
    for (const auto& [id, plugin] : (*locked)->data.plugins) infos.push_back(ps::installed_plugin_info(plugin, {}));
  }
  {
    // The store lock has already been released when the registry lock is awaited.
    auto locked = co_await (*registry)->lock();
    for (auto& info : infos)
      if (auto metadata = locked->loaded_plugin_metadata(info.id)) info.loaded_version = metadata->version;
  }
  Json list = Json::array();
  for (const auto& info : infos) {
    // Serialization can fail per entry; the first failure ends the command with no partial list.
    auto value = ps::to_json_value(info);
    if (!value) co_return std::unexpected(value.error());
    list.push_back(std::move(*value));
  }
  co_return list;
}

boost::asio::awaitable<CommandResult> cmd_clear_plugin_quarantine(Invoke call) {
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(registry.error());
  auto store = call.state_arg<ps::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(store.error());
  auto plugin_id = read_plugin_id(call);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  const auto& id = *plugin_id;

  {
    // The store's quarantine is cleared and saved before any reload is attempted, so a failed
    // reload does not bring it back.
    auto locked = ps::lock_plugin_store(**store);
    if (!locked) co_return std::unexpected(locked.error());
    if (auto cleared = ps::clear_plugin_quarantine_in_store(**locked, id); !cleared)
      co_return std::unexpected(cleared.error());
  }
  // Strikes counted this session live in the registry's strike table, apart from the store, and
  // are cleared as well.
  plugin_runtime::clear_session_strikes(*(*registry)->strikes(), id);

  auto base = lifecycle_base_context(call.app());
  if (!base) co_return std::unexpected(base.error());
  // A failed reload does not fail the command; its outcome is carried in the event payload
  // instead.
  auto reloaded = co_await reload_plugin_lifecycle(*registry, id, std::move(*base), call.app());

  Json payload = management::state_changed_payload("quarantine_cleared", id);
  if (reloaded) {
    health_log()->info("plugin '{}' reloaded after quarantine clear", id);
    clear_pending_restart_after_activation(**store, id);
    payload["reloaded"] = true;
  } else {
    health_log()->warn("plugin '{}' reload after quarantine clear failed: {}", id, reloaded.error());
    // Best effort: if the lock or the mark fails, the plugin is left without a pending-restart
    // mark.
    if (auto locked = (*store)->lock()) (void)ps::mark_plugin_pending_restart(**locked, id);
    payload["reloaded"] = false;
    // reload_error is set only on failure; on success the payload carries only reloaded=true.
    payload["reload_error"] = reloaded.error();
  }
  if (auto sent = management::emit_state_changed(call.app(), payload); !sent) co_return std::unexpected(sent.error());
  co_return Json(nullptr);
}

// --- rollback ---

boost::asio::awaitable<CommandResult> cmd_rollback_plugin(shell::Invoke call) {
  // Unlike the other commands, the id is read and checked before the state entries are looked up.
  auto plugin_id = read_plugin_id(call);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  auto store = call.state_arg<ps::SharedPluginStore>("registryState");
  if (!store) co_return std::unexpected(store.error());
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("runtime");
  if (!registry) co_return std::unexpected(registry.error());

  std::filesystem::path install_dir;
  {
    auto locked = (*store)->lock();
    if (!locked) {
      // A lock failure is wrapped as a plugin command error answer here, not as the store lock
      // error record the other commands return.
      co_return std::unexpected(plugin_runtime::command_error_answer(
          plugin_api::PluginCommandError::lock(fmt::format("Failed to lock registry: {}", locked.error()))));
    }
    const auto* record = ps::get_managed_plugin(**locked, *plugin_id);
    if (record == nullptr) co_return std::unexpected(fmt::format("Plugin '{}' not found", *plugin_id));
    // Copied out so the store lock is dropped before the rollback, which takes the store itself.
    install_dir = record->paths.active;
  }

  // The rollback receives the store and the registry themselves, not locked views, along with the
  // id, the active path and false.
  auto restored = co_await rollback_plugin_to_previous(*plugin_id, install_dir, *store, *registry, call.app(), false);
  if (!restored) co_return std::unexpected(restored.error());
  // The payload is built inline with event and plugin_id keys, and an emit failure is given its
  // own prefix.
  if (auto sent = call.app().emit("plugin:state_changed", Json{{"event", "rolled_back"}, {"plugin_id", *plugin_id}});
      !sent) {
    co_return std::unexpected(fmt::format("Failed to emit event: {}", sent.error()));
  }
  co_return Json(nullptr);
}

// --- health ---

constexpr std::string_view kStoreArg = "registryState";
// Keys under which the health commands find the store and the registry.
constexpr std::string_view kRegistryArg = "runtime";

// nlohmann's parse throws on malformed text rather than returning an error, so this expects the
// store's writers to produce valid JSON.
CommandResult parsed(const std::string& text) { return Json::parse(text); }

CommandResult cmd_get_safe_mode_state(const Invoke& call) {
  auto cli = call.state_arg<ps::BootCliOptions>("bootCli");
  if (!cli) return std::unexpected(cli.error());
  // In safe mode the store is never looked at, and the state comes from the boot options alone.
  if ((*cli)->safe_mode) return ps::to_json_value(ps::safe_mode_state(**cli, nullptr));
  // try_state lets the command answer even when the app has no store; the state is then built from
  // the boot options with no store.
  auto shared = call.app().try_state<ps::SharedPluginStore>();
  if (!shared) return ps::to_json_value(ps::safe_mode_state(**cli, nullptr));
  auto store = ps::lock_plugin_store(*shared);
  if (!store) return std::unexpected(store.error());
  // The store stays locked while the state is built from it.
  return ps::to_json_value(ps::safe_mode_state(**cli, &**store));
}

CommandResult cmd_clear_safe_mode(const Invoke& call) {
  auto shared = call.state_arg<ps::SharedPluginStore>(kStoreArg);
  if (!shared) return std::unexpected(shared.error());
  {
    auto store = ps::lock_plugin_store(**shared);
    if (!store) return std::unexpected(store.error());
    // The store lock is released at the end of this block, before the event is sent.
    if (auto cleared = ps::clear_safe_mode_in_store(**store); !cleared) return std::unexpected(cleared.error());
  }
  (void)call.app().emit("plugin:safe_mode", ps::safe_mode_event_payload(ps::SafeModeReason::Normal, false));
  return nullptr;
}

CommandResult cmd_is_plugin_enabled(const Invoke& call) {
  auto shared = call.state_arg<ps::SharedPluginStore>(kStoreArg);
  if (!shared) return std::unexpected(shared.error());
  auto id = call.arg<std::string>("pluginId", shell::read::string);
  if (!id) return std::unexpected(id.error());
  auto store = ps::lock_plugin_store(**shared);
  if (!store) return std::unexpected(store.error());
  // The id is passed to the lookup as given; the answer is the store's boolean.
  return ps::is_plugin_enabled_in_store(**store, *id);
}

CommandResult cmd_report_extension_health(const Invoke& call) {
  auto shared = call.state_arg<ps::SharedPluginStore>(kStoreArg);
  if (!shared) return std::unexpected(shared.error());
  auto id = call.arg<std::string>("pluginId", shell::read::string);
  if (!id) return std::unexpected(id.error());
  auto loaded = call.arg<bool>("loaded", shell::read::boolean);
  if (!loaded) return std::unexpected(loaded.error());
  // error may be absent or null; it matters only when loaded is false.
  auto error = call.optional_arg<std::string>("error", shell::read::string);
  if (!error) return std::unexpected(error.error());
  if (auto valid = plugin_api::validate_plugin_id(*id); !valid) return std::unexpected(valid.error());

  auto store = ps::lock_plugin_store(**shared);
  if (!store) return std::unexpected(store.error());
  // Starts as loaded. Example: loaded=false with no error stores ExtensionFailed carrying
  // "Extension failed to load"; loaded=true ignores any error text.
  ps::ExtensionHealth extension = ps::ExtensionLoaded{};
  if (!*loaded) extension = ps::ExtensionFailed{error->value_or("Extension failed to load")};
  // The store decides what happens for an id it has no record of; its error is returned unchanged.
  if (auto stored = ps::set_plugin_extension_health(**store, *id, std::move(extension)); !stored)
    return std::unexpected(stored.error());
  return nullptr;
}

// --- update journal and surface activation ---

CommandResult cmd_report_surface_activation(const Invoke& call) {
  auto report = call.arg<plugin_update::SurfaceActivationReport>(
      "report", core::json::reader_for<plugin_update::SurfaceActivationReport>());
  if (!report) return std::unexpected(report.error());
  // Delivery of the report is left to report_surface_activation; its failure becomes the command's
  // error.
  if (auto delivered = report_surface_activation(call.app(), std::move(*report)); !delivered)
    return std::unexpected(delivered.error());
  return nullptr;
}

CommandResult cmd_list_plugin_update_journal(const Invoke& call) {
  auto shared = call.state_arg<ps::SharedPluginStore>(kStoreArg);
  if (!shared) return std::unexpected(shared.error());
  std::vector<ps::UpdateRecord> records;
  {
    auto store = ps::lock_plugin_store(**shared);
    if (!store) return std::unexpected(store.error());
    // The journal is copied under the lock and serialized after it is released.
    records = (*store)->data.update_journal;
  }
  return parsed(ps::write_update_journal(records));
}

// What the registry knows about one plugin, gathered under a single registry lock; version stays
// empty when the plugin is not registered or has no metadata.
struct LoadedFacts {
  bool is_loaded = false;
  std::optional<std::string> version;
};

boost::asio::awaitable<LoadedFacts> loaded_facts(plugin_runtime::SharedPluginRegistry& shared, const std::string& id) {
  auto registry = co_await shared.lock();
  LoadedFacts facts;
  // Metadata is asked for only when the id is registered, so an unregistered plugin never gets a
  // version.
  facts.is_loaded = registry->is_registered(id);
  if (facts.is_loaded)
    if (auto metadata = registry->loaded_plugin_metadata(id)) facts.version = metadata->version;
  co_return facts;
}

boost::asio::awaitable<CommandResult> cmd_get_plugin_health(Invoke call) {
  auto shared = call.state_arg<ps::SharedPluginStore>(kStoreArg);
  if (!shared) co_return std::unexpected(shared.error());
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>(kRegistryArg);
  if (!registry) co_return std::unexpected(registry.error());
  auto id = call.arg<std::string>("pluginId", shell::read::string);
  if (!id) co_return std::unexpected(id.error());
  if (auto valid = plugin_api::validate_plugin_id(*id); !valid) co_return std::unexpected(valid.error());

  ps::ManagedPlugin record;
  bool has_previous = false;
  {
    auto store = ps::lock_plugin_store(**shared);
    if (!store) co_return std::unexpected(store.error());
    const auto* found = ps::get_managed_plugin(**store, *id);
    if (found == nullptr) co_return std::unexpected(fmt::format("Plugin '{}' not found", *id));
    // The previous-payload check runs while the store lock is held, using the record's active
    // path.
    has_previous = ps::has_previous_payload(found->paths.active);
    // The record is copied so the report can be built after both locks are gone.
    record = *found;
  }
  // The registry is consulted only after the store lock is released.
  const auto facts = co_await loaded_facts(**registry, *id);
  co_return parsed(ps::build_plugin_health_report(
      ps::plugin_health_report(record, has_previous, facts.is_loaded, facts.version)));
}

boost::asio::awaitable<CommandResult> cmd_get_all_plugin_health(Invoke call) {
  auto shared = call.state_arg<ps::SharedPluginStore>(kStoreArg);
  if (!shared) co_return std::unexpected(shared.error());
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>(kRegistryArg);
  if (!registry) co_return std::unexpected(registry.error());

  std::vector<ps::ManagedPlugin> records;
  {
    auto store = ps::lock_plugin_store(**shared);
    if (!store) co_return std::unexpected(store.error());
    // Every store record is copied; plugins that are loaded but have no store record are left out
    // of the reports.
    for (const auto& [id, plugin] : (*store)->data.plugins) records.push_back(plugin);
  }
  std::set<std::string> loaded;
  std::map<std::string, std::string> versions;
  {
    auto locked = co_await (*registry)->lock();
    // One metadata map is fetched, not one lookup per record.
    const auto metadata = locked->loaded_plugin_metadata_map();
    for (const auto& record : records) {
      // Only registered plugins get a loaded flag and, if they have metadata, a version.
      if (!locked->is_registered(record.id)) continue;
      loaded.insert(record.id);
      if (auto it = metadata.find(record.id); it != metadata.end()) versions.emplace(record.id, it->second.version);
    }
  }
  std::vector<ps::PluginHealthReport> reports;
  for (const auto& record : records) {
    const auto version = versions.find(record.id);
    reports.push_back(ps::plugin_health_report(
        record, ps::has_previous_payload(record.paths.active), loaded.contains(record.id),
        version == versions.end() ? std::nullopt : std::optional<std::string>(version->second)));
  }
  // Reports keep the store's iteration order.
  co_return parsed(ps::build_plugin_health_reports(reports));
}

// --- metadata queries ---

const core::Logger& metadata_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::metadata"));
  return log;
}

boost::asio::awaitable<CommandResult> cmd_list_plugins(Invoke call) {
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(registry.error());
  auto locked = co_await (*registry)->lock();
  // Only loaded plugins are listed; installed but unloaded plugins do not appear.
  const auto ids = locked->loaded_plugin_ids();
  metadata_log()->info("📋 Frontend requested plugin list: {}", core::debug_list(ids));
  co_return Json(ids);
}

boost::asio::awaitable<CommandResult> cmd_get_plugin_metadata(Invoke call) {
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(registry.error());
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  // Looked up as given: an id that breaks the rule is simply not loaded.
  auto locked = co_await (*registry)->lock();
  // Metadata exists only for loaded plugins, so an unloaded one answers "Plugin not found".
  auto metadata = locked->loaded_plugin_metadata(*plugin_id);
  if (!metadata) co_return std::unexpected(fmt::format("Plugin not found: {}", *plugin_id));
  co_return plugin_api::to_json_value(*metadata);
}

boost::asio::awaitable<CommandResult> cmd_list_plugins_with_metadata(Invoke call) {
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(registry.error());
  auto locked = co_await (*registry)->lock();
  Json list = Json::array();
  // Ids whose metadata lookup comes back empty are skipped rather than failing the list.
  for (const auto& id : locked->loaded_plugin_ids())
    if (auto metadata = locked->loaded_plugin_metadata(id)) list.push_back(plugin_api::to_json_value(*metadata));
  // The count logged is the number of entries that had metadata.
  metadata_log()->info("📋 Frontend requested plugin list with metadata: {} plugins", list.size());
  co_return list;
}

// --- extensions ---

#ifdef NDEBUG
constexpr bool kDevelopmentBuild = false;
#else
// True when NDEBUG is not defined, that is, in builds where assertions are active.
constexpr bool kDevelopmentBuild = true;
#endif

const core::Logger& extensions_log() {
  static const core::Logger log = core::logger(core::target("plugins::commands::extensions"));
  return log;
}

std::optional<std::filesystem::path> translation_dev_root() {
  // Development builds pass the source root to the translation reader; release builds pass none.
  if constexpr (kDevelopmentBuild) return plugin_runtime::development_source_root();
  return std::nullopt;
}

boost::asio::awaitable<CommandResult> cmd_get_plugin_extension_manifests(Invoke call) {
  auto registry = call.state_arg<plugin_runtime::SharedPluginRegistry>("registry");
  if (!registry) co_return std::unexpected(registry.error());
  // The manifests are built with the app data directory, which is read once for all plugins.
  const auto app_data_dir = call.app().paths().app_data_dir();

  // The registry lock is held while every manifest is built and logged.
  auto locked = co_await (*registry)->lock();
  Json list = Json::array();
  for (const auto& id : locked->loaded_plugin_ids()) {
    auto metadata = locked->loaded_plugin_metadata(id);
    if (!metadata) continue;
    extensions_log()->info("📦 Building manifest for plugin: {}", metadata->id);
    // Debug text only: shows whether the metadata declares extensions, in a Some(...)/None form.
    const auto extensions = metadata->extensions
                                ? fmt::format("Some({})", plugin_api::debug_text(*metadata->extensions))
                                : std::string("None");
    extensions_log()->info("  Extensions: {}", extensions);
    // The manifest is built from the metadata and the app data directory.
    const auto manifest = plugin_api::manifest_from_metadata(*metadata, app_data_dir);
    extensions_log()->info("  Manifest: {}", plugin_api::debug_text(manifest));
    list.push_back(plugin_api::to_json_value(manifest));
  }
  extensions_log()->info("📦 Sending {} plugin extension manifests to frontend", list.size());
  co_return list;
}

// The two plugin file reads run on the blocking pool like the package reads.
// A NUL in a path piece would cut the path short at the system call and open
// another file than the one named, so it is refused first.
boost::asio::awaitable<CommandResult> cmd_read_plugin_extension_code(Invoke call) {
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  auto entry = call.arg<std::string>("entry", shell::read::string);
  if (!entry) co_return std::unexpected(entry.error());
  // The id rule is checked before the entry, so both are refused before any file work starts.
  ZELK_CO_TRY_VOID(plugin_api::validate_plugin_id(*plugin_id));
  if (auto clean = os::refuse_nul_in_path(*entry); !clean)
    co_return std::unexpected(fmt::format("Failed to read plugin extension: {}", clean.error()));
  auto job = [id = std::move(*plugin_id), file = std::move(*entry), app = call.app()] {
    // Resolving the entry against the plugin's folder is left to the runtime reader on the pool.
    return plugin_runtime::read_plugin_extension_file(id, file, app);
  };
  auto text = co_await run_file_work(call, std::move(job));
  if (!text) co_return std::unexpected(text.error());
  co_return Json(std::move(*text));
}

boost::asio::awaitable<CommandResult> cmd_read_plugin_translation(Invoke call) {
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) co_return std::unexpected(plugin_id.error());
  auto translations_path = call.arg<std::string>("translationsPath", shell::read::string);
  if (!translations_path) co_return std::unexpected(translations_path.error());
  auto locale = call.arg<std::string>("locale", shell::read::string);
  if (!locale) co_return std::unexpected(locale.error());
  auto name_space = call.arg<std::string>("namespace", shell::read::string);
  if (!name_space) co_return std::unexpected(name_space.error());
  ZELK_CO_TRY_VOID(plugin_api::validate_plugin_id(*plugin_id));
  // Each of the three pieces is checked; the first with a NUL ends the call with the same message
  // a missing translation gets.
  for (const std::string* piece : {&*translations_path, &*locale, &*name_space}) {
    // Refused like any other path piece that leaves the plugin's folder.
    if (!os::refuse_nul_in_path(*piece))
      co_return std::unexpected(fmt::format("Translation not found: {}/{}/{}", *plugin_id, *locale, *name_space));
  }
  auto job = [id = std::move(*plugin_id), folder = std::move(*translations_path), language = std::move(*locale),
              file = std::move(*name_space), app = call.app()] {
    // translation_dev_root is evaluated on the pool when the job runs.
    return plugin_runtime::read_plugin_translation_file(id, folder, language, file, app, translation_dev_root());
  };
  auto text = co_await run_file_work(call, std::move(job));
  if (!text) co_return std::unexpected(text.error());
  co_return Json(std::move(*text));
}

CommandResult cmd_cancel_plugin_download(const Invoke& call) {
  auto slot = call.state_arg<plugin_runtime::DownloadCancellationSlot>("state");
  if (!slot) return std::unexpected(slot.error());
  // The answer is whatever the cancellation call returns for the slot kept under "state".
  return plugin_runtime::cancel_active_plugin_download(**slot);
}

}  // namespace

// add_sync takes handlers that answer at once, add_async takes coroutines; install and staging
// commands are added by their own registration functions in the middle of the list.
void add_plugins_commands(shell::CommandSet& table) {
  table.add_sync("get_platform_info", cmd_get_platform_info);
  table.add_sync("is_plugin_system_ready", cmd_is_plugin_system_ready);
  table.add_async("calculate_plugin_hash", cmd_calculate_plugin_hash);
  table.add_async("verify_plugin_signature", cmd_verify_plugin_signature);
  table.add_async("invoke_plugin_command", cmd_invoke_plugin_command);
  table.add_async("load_plugin", cmd_load_plugin);
  table.add_async("reload_plugin", cmd_reload_plugin);
  table.add_sync("register_plugins_from_disk", cmd_register_plugins_from_disk);
  table.add_async("disable_plugin", cmd_disable_plugin);
  table.add_async("enable_plugin", cmd_enable_plugin);
  table.add_async("uninstall_plugin", cmd_uninstall_plugin);
  table.add_async("unload_plugin", cmd_unload_plugin);
  table.add_async("list_installed_plugins", cmd_list_installed_plugins);
  table.add_async("clear_plugin_quarantine", cmd_clear_plugin_quarantine);
  table.add_async("rollback_plugin", cmd_rollback_plugin);
  table.add_sync("get_safe_mode_state", cmd_get_safe_mode_state);
  table.add_sync("clear_safe_mode", cmd_clear_safe_mode);
  table.add_sync("is_plugin_enabled", cmd_is_plugin_enabled);
  table.add_sync("report_extension_health", cmd_report_extension_health);
  table.add_sync("report_surface_activation", cmd_report_surface_activation);
  table.add_sync("list_plugin_update_journal", cmd_list_plugin_update_journal);
  add_plugin_install_commands(table);
  add_plugin_staging_commands(table);
  table.add_async("get_plugin_health", cmd_get_plugin_health);
  table.add_async("get_all_plugin_health", cmd_get_all_plugin_health);
  table.add_async("list_plugins", cmd_list_plugins);
  table.add_async("get_plugin_metadata", cmd_get_plugin_metadata);
  table.add_async("list_plugins_with_metadata", cmd_list_plugins_with_metadata);
  table.add_async("get_plugin_extension_manifests", cmd_get_plugin_extension_manifests);
  table.add_async("read_plugin_extension_code", cmd_read_plugin_extension_code);
  table.add_async("read_plugin_translation", cmd_read_plugin_translation);
  table.add_sync("cancel_plugin_download", cmd_cancel_plugin_download);
}

}  // namespace zelk::host
