#pragma once
// PluginRegistry: the loaded plugins, their commands, their lifecycle locks,
// their load times and the libraries that had to be parked.
//
// Ownership. One registry per process, made by `new_plugin_registry` and
// managed as application state as `SharedPluginRegistry` (the shared state
// "registry" and "runtime"): the registry behind one asynchronous mutex. Every
// `PluginRegistry` member is called with that mutex held (through a
// `RegistryGuard`); the members of `SharedPluginRegistry` itself need no lock.
//
// Lock order, never reversed:
//   1. a plugin's lifecycle lock (asynchronous; held across a whole load,
//      unload, reload or rollback; obtained under the registry lock, awaited
//      only after releasing it),
//   2. the registry lock (asynchronous; map work only, never while a command
//      handler runs),
//   3. a plugin's instance lock (plain mutex; one call into the plugin object:
//      metadata, post_init, shutdown).
// The plugin store's mutex is never held while the registry lock is awaited:
// callers ask the store first and release it.
//
// Commands are found by the pair (plugin id, command name), never by a joined
// key text, so an id or a name containing ':' cannot reach another plugin's
// command. Each plugin has one atomic in-flight counter shared by its
// commands: it goes up under the registry lock in `acquire_plugin_command` and
// down, without a lock, when the `InFlightGuard` goes. An unload removes the
// plugin under the lock, then drains the counter without it, and only then
// frees the library; a library whose commands do not drain in time is parked
// (kept loaded until the process ends) and its id can never load again in
// this process.
//
// The instance lock is a plain mutex: every call made under it catches panics,
// so it is never left half-done (no poisoning branch).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zelk/core/async_mutex.hpp"
#include "zelk/plugin_api/metadata.hpp"
#include "zelk/plugin_api/records.hpp"
#include "zelk/plugin_runtime/context.hpp"
#include "zelk/plugin_runtime/load_thread.hpp"
#include "zelk/plugin_runtime/loader.hpp"
#include "zelk/plugin_runtime/strikes.hpp"
#include "zelk/plugin_runtime/timings.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::plugin_runtime {

using InFlightCounter = std::atomic<std::uint64_t>;

// "plugin:{id}:{command}", for logs and for callers that name commands so.
[[nodiscard]] std::string command_key(std::string_view plugin_id, std::string_view command);

// One command of a loaded plugin; shared by the registry and running calls.
// Exactly one of `sync` and `start` is set. Both may be called from any
// thread, also at the same time; neither may throw out of plugin code (the
// SDK catches), but callers catch anyway.
struct PluginCommand {
  using SyncHandler = std::function<PluginCallResult(std::string_view args_json)>;
  // Starts the call; `done` gets its one result on any thread.
  using AsyncStarter =
      std::function<std::shared_ptr<AsyncCommandCall>(std::string_view args_json, AsyncCompletionHandler done)>;

  std::string name;
  bool long_running = false;
  SyncHandler sync;
  AsyncStarter start;

  [[nodiscard]] bool is_async() const noexcept { return static_cast<bool>(start); }
};

// A registry command over a library command. Borrows `command`: the registry
// keeps the library loaded while the command can still be called.
[[nodiscard]] std::shared_ptr<PluginCommand> library_plugin_command(const LibraryCommand& command);

// What `acquire_plugin_command` hands out: the command and its plugin's
// counter, already raised by one. Releasing (or destroying) lowers it once.
// Move-only; any thread.
class InFlightGuard {
 public:
  InFlightGuard(std::string plugin_id, std::shared_ptr<const PluginCommand> command,
                std::shared_ptr<InFlightCounter> counter) noexcept;
  InFlightGuard(InFlightGuard&& other) noexcept;
  InFlightGuard& operator=(InFlightGuard&& other) noexcept;
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() { release(); }

  [[nodiscard]] const std::string& plugin_id() const noexcept { return plugin_id_; }
  [[nodiscard]] const PluginCommand& command() const noexcept { return *command_; }
  [[nodiscard]] const std::shared_ptr<const PluginCommand>& shared_command() const noexcept { return command_; }
  void release() noexcept;

 private:
  std::string plugin_id_;
  std::shared_ptr<const PluginCommand> command_;
  std::shared_ptr<InFlightCounter> counter_;
};

// A plugin built into the host: no library, its object is host functions.
struct StaticPluginObject {
  std::string metadata_json;
  std::function<PluginCallStatus()> post_init;  // absent: succeeds
  std::function<PluginCallStatus()> shutdown;   // absent: succeeds
};

// One registered plugin. Move-only. Destroying it frees the plugin object and
// then closes its library (commands first, as the loader orders it).
class RegisteredPlugin {
 public:
  explicit RegisteredPlugin(LoadedLibraryPlugin loaded);
  RegisteredPlugin(std::string plugin_id, StaticPluginObject object);
  RegisteredPlugin(RegisteredPlugin&&) noexcept = default;
  RegisteredPlugin& operator=(RegisteredPlugin&&) noexcept = default;
  ~RegisteredPlugin();

  [[nodiscard]] const std::string& plugin_id() const noexcept { return plugin_id_; }
  [[nodiscard]] const std::filesystem::path& library_path() const noexcept { return library_path_; }
  [[nodiscard]] bool is_static() const noexcept { return is_static_; }
  [[nodiscard]] const std::shared_ptr<InFlightCounter>& in_flight() const noexcept { return in_flight_; }
  [[nodiscard]] std::uint64_t in_flight_count() const noexcept { return in_flight_->load(); }

  // Under the instance lock, catching panics (a panic is a Panicked failure).
  [[nodiscard]] std::string metadata_json() const;
  [[nodiscard]] PluginCallStatus post_init() const;
  [[nodiscard]] PluginCallStatus shutdown() const;

  // The library commands as registry commands, in the plugin's order (empty
  // for a static plugin).
  [[nodiscard]] std::vector<std::shared_ptr<PluginCommand>> library_commands() const;

 private:
  struct Instance {
    std::mutex mutex;  // the instance lock; guards object
    std::variant<LoadedLibraryPlugin, StaticPluginObject> object;
  };
  std::string plugin_id_;
  std::filesystem::path library_path_;
  std::shared_ptr<InFlightCounter> in_flight_ = std::make_shared<InFlightCounter>(0);
  std::unique_ptr<Instance> instance_;
  bool is_static_ = false;
};

struct RegistryOptions {
  std::shared_ptr<SessionStrikes> strikes = std::make_shared<SessionStrikes>();
  // Where blocking work runs: library loads and synchronous command handlers.
  boost::asio::any_io_executor blocking_executor;
  Timings timings{};
};

// How a parked-library text ends: what the user must do, per caller.
enum class ParkedTextForm : std::uint8_t {
  Registry,  // "...; restart the app to remount it (in-process remount is unsafe)" (`parked_library_error`)
  Remount,   // "...; restart the app to remount it" (activation)
  Rollback,  // "...; restart the app before rolling back"
  Unload,    // "... after unload drain timeout; restart the app to remount it" (lifecycle unload)
};

// "Plugin '{}' library was parked after an unload drain timeout; restart the app ..." in
// the form the caller answers with.
[[nodiscard]] std::string parked_library_text(std::string_view plugin_id,
                                              ParkedTextForm form = ParkedTextForm::Registry);

class PluginRegistry {
 public:
  explicit PluginRegistry(RegistryOptions options);
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;
  ~PluginRegistry();

  // --- Registration. ---
  // Puts a loaded library and its commands in. Refused (the library is freed
  // again) for a parked id, with `parked_library_error`, and for an id that
  // is already registered, with "Plugin '{}' is already loaded": a live entry
  // is never replaced. Two commands of one name: the later wins. Logs the
  // registration lines. Returns the id.
  std::expected<std::string, plugin_api::PluginError> register_library_plugin(LoadedLibraryPlugin loaded);
  // A plugin built into the host, with its commands; same refusals.
  std::expected<std::string, plugin_api::PluginError> register_static_plugin(
      std::string plugin_id, StaticPluginObject object, std::vector<std::shared_ptr<PluginCommand>> commands);

  // --- Lookup. ---
  // The command `command` of plugin `plugin_id`, its counter raised; none when
  // either is unknown.
  [[nodiscard]] std::optional<InFlightGuard> acquire_plugin_command(std::string_view plugin_id,
                                                                    std::string_view command);
  // The plugin's command names in table order; empty for an unknown plugin.
  [[nodiscard]] std::vector<std::string> registered_command_names(std::string_view plugin_id) const;
  // Every registered id in table order; logs the "🔍 Plugin registry contains" line.
  [[nodiscard]] std::vector<std::string> loaded_plugin_ids() const;
  [[nodiscard]] bool is_registered(std::string_view plugin_id) const;
  [[nodiscard]] const RegisteredPlugin* find_plugin(std::string_view plugin_id) const;
  // Metadata read from the object under its instance lock; none when unknown
  // or when the text does not read.
  [[nodiscard]] std::optional<plugin_api::PluginMetadata> loaded_plugin_metadata(std::string_view plugin_id) const;
  [[nodiscard]] std::map<std::string, plugin_api::PluginMetadata> loaded_plugin_metadata_map() const;
  // A library plugin's path; none for a static plugin or an unknown id.
  [[nodiscard]] std::optional<std::filesystem::path> plugin_library_path(std::string_view plugin_id) const;
  // The plugin's in-flight count; none when unknown.
  [[nodiscard]] std::optional<std::uint64_t> in_flight_count(std::string_view plugin_id) const;

  // Runs the plugin's post_init under its instance lock; none for an unknown id.
  [[nodiscard]] std::optional<PluginCallStatus> lock_plugin_instance(std::string_view plugin_id) const;

  // --- Load times. ---
  void record_plugin_load_time(std::string_view plugin_id);
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> plugin_load_time(
      std::string_view plugin_id) const;

  // --- Unregistration. ---
  // Removes the plugin's commands and entry and hands the entry over: no new
  // call can start, running ones still hold the counter. "Plugin not loaded: {}";
  // "Plugin '{}' is statically linked and cannot be unloaded at runtime".
  [[nodiscard]] std::expected<RegisteredPlugin, std::string> unregister_plugin(std::string_view plugin_id);
  // Every entry, static ones too, with its commands out of the tables: the end of the
  // registry at exit. Running calls still hold their counters.
  [[nodiscard]] std::vector<RegisteredPlugin> release_all_plugins();
  // Retires a plugin whose post_init failed: commands and entry out, shutdown
  // (warnings only), entry freed. Static plugins too.
  void shutdown_after_post_init_failure(std::string_view plugin_id);

  // --- Parked libraries. ---
  void mark_plugin_parked(std::string_view plugin_id);
  // Marks the id parked and keeps the entry (object and library) loaded until
  // the process ends, past the registry's own end.
  void park(RegisteredPlugin entry);
  [[nodiscard]] bool is_parked(std::string_view plugin_id) const;
  [[nodiscard]] std::vector<std::string> parked_plugin_ids() const;
  // Success, or the Message error of `parked_library_text`.
  [[nodiscard]] std::expected<void, plugin_api::PluginError> parked_library_error(std::string_view plugin_id) const;

  // --- Lifecycle locks. ---
  // The plugin's lock, made on first request and kept across unloads. Get it
  // under the registry lock; await it only after releasing the registry lock.
  [[nodiscard]] std::shared_ptr<core::AsyncMutex> plugin_lifecycle_lock(std::string_view plugin_id);

  // --- Set at creation. ---
  [[nodiscard]] const std::shared_ptr<SessionStrikes>& strikes() const noexcept { return options_.strikes; }
  [[nodiscard]] const Timings& timings() const noexcept { return options_.timings; }
  [[nodiscard]] const boost::asio::any_io_executor& blocking_executor() const noexcept {
    return options_.blocking_executor;
  }

  // Every registered entry, in table order (shutdown walks, reports).
  [[nodiscard]] const std::map<std::string, RegisteredPlugin, std::less<>>& plugins() const noexcept {
    return plugins_;
  }

 private:
  struct CommandEntry {
    std::string plugin_id;
    std::shared_ptr<const PluginCommand> command;
    std::shared_ptr<InFlightCounter> counter;
  };
  // Orders (plugin id, command) pairs of strings and of views alike.
  struct CommandKeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, std::string_view>(a.first, a.second) <
             std::pair<std::string_view, std::string_view>(b.first, b.second);
    }
  };
  using CommandTable = std::map<std::pair<std::string, std::string>, CommandEntry, CommandKeyLess>;

  std::expected<std::string, plugin_api::PluginError> insert(RegisteredPlugin entry,
                                                             std::vector<std::shared_ptr<PluginCommand>> commands);
  std::size_t remove_commands(std::string_view plugin_id);

  RegistryOptions options_;
  std::map<std::string, RegisteredPlugin, std::less<>> plugins_;
  CommandTable commands_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> load_times_;
  std::set<std::string, std::less<>> parked_;
  std::vector<RegisteredPlugin> parked_entries_;  // never freed in this process (see the destructor)
  std::mutex lifecycle_mutex_;                    // short; guards lifecycle_locks_ only
  std::map<std::string, std::shared_ptr<core::AsyncMutex>, std::less<>> lifecycle_locks_;
};

// Exclusive use of the registry while it lives. Move-only; release on any thread.
class RegistryGuard {
 public:
  RegistryGuard(core::AsyncMutexGuard lock, PluginRegistry& registry) noexcept
      : lock_(std::move(lock)), registry_(&registry) {}
  RegistryGuard(RegistryGuard&&) noexcept = default;
  RegistryGuard& operator=(RegistryGuard&&) noexcept = default;

  PluginRegistry& operator*() const noexcept { return *registry_; }
  PluginRegistry* operator->() const noexcept { return registry_; }
  [[nodiscard]] bool owns_lock() const noexcept { return lock_.owns_lock(); }
  void unlock() noexcept { lock_.unlock(); }

 private:
  core::AsyncMutexGuard lock_;
  PluginRegistry* registry_;
};

// What a third strike starts in the background: in the host, the lifecycle's
// unload and roll-back (installed at set-up). Called on the strike's task;
// must not block (start a task and return).
using QuarantineFollowUp = std::function<void(std::shared_ptr<SharedPluginRegistry> registry, shell::AppHandle app,
                                              std::string plugin_id, QuarantineCause cause)>;

// The registry behind its asynchronous mutex: the managed state "registry".
// Any thread; must outlive every guard.
class SharedPluginRegistry : public std::enable_shared_from_this<SharedPluginRegistry> {
 public:
  explicit SharedPluginRegistry(RegistryOptions options);

  // Waits its turn (FIFO).
  [[nodiscard]] boost::asio::awaitable<RegistryGuard> lock();
  // Blocks the calling thread; not on a runtime worker the holder needs.
  [[nodiscard]] RegistryGuard lock_blocking();
  [[nodiscard]] std::optional<RegistryGuard> try_lock();

  // Immutable after creation; no lock needed.
  [[nodiscard]] const std::shared_ptr<SessionStrikes>& strikes() const noexcept { return strikes_; }
  [[nodiscard]] const Timings& timings() const noexcept { return timings_; }
  [[nodiscard]] const boost::asio::any_io_executor& blocking_executor() const noexcept { return blocking_; }

  // The third-strike follow-up, installed by whoever builds the registry;
  // without one a third strike only logs. Any thread.
  void set_quarantine_follow_up(QuarantineFollowUp follow_up);
  [[nodiscard]] QuarantineFollowUp quarantine_follow_up() const;

 private:
  core::AsyncMutex mutex_;
  PluginRegistry registry_;  // guarded by mutex_
  std::shared_ptr<SessionStrikes> strikes_;
  Timings timings_;
  boost::asio::any_io_executor blocking_;
  mutable std::mutex follow_up_mutex_;  // leaf; guards follow_up_
  QuarantineFollowUp follow_up_;
};

// The empty registry; `options.blocking_executor` must be set (the runtime's
// blocking pool in the host, a test pool in tests).
[[nodiscard]] std::shared_ptr<SharedPluginRegistry> new_plugin_registry(RegistryOptions options);

// --- Load join, unload drain (the one drain of the host; the lifecycle
// adds its lock and the parking around it). ---

// Loads one library on the "zelk-plugin-dlopen" thread (started from the
// blocking pool) and registers it. The caller holds the registry lock for the
// whole load. Refuses a parked folder name before loading and a parked or
// already-registered id after. Errors: the loader's text unchanged, the
// parked text, "Failed to join plugin load task: {}".
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, plugin_api::PluginError>> register_loaded_plugin(
    PluginRegistry& registry, LoadJob job, LibraryLoadFunction load = load_plugin_library);
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, plugin_api::PluginError>> register_loaded_plugin(
    PluginRegistry& registry, std::filesystem::path library_path, PluginContext context);

// Removes the plugin's host-side traces: its event bus handlers, then its
// capability records (both found in the app state). Without an app, logs an
// error and does nothing. Answers whether the event handlers were cleared
// (false without an app or without a bus). Takes no registry lock. Any thread.
bool finish_unload(const shell::AppHandle* app, std::string_view plugin_id);

// Waits (without the registry lock) until the entry's commands are done, at
// most `timings.drain_limit`, polling every `timings.drain_poll`. Drained:
// finish_unload, shutdown (errors logged), the entry freed; answers none.
// Not drained, or the plugin's event handlers could not be cleared (they may
// still call into the library): the error log, the PLUGIN_LIBRARY_PARKED
// incident, no shutdown, and the entry handed back for the caller to `park`
// under the registry lock. Any executor.
[[nodiscard]] boost::asio::awaitable<std::optional<RegisteredPlugin>> drain_and_unload_plugin(
    RegisteredPlugin entry, Timings timings, const shell::AppHandle* app);

// --- Shutdown at exit. ---

// Calls every registered plugin's shutdown (panics caught, failures logged);
// plugins stay registered and loaded. The caller holds the registry lock.
void shutdown_all_plugins(PluginRegistry& registry);
// Locks (blocking), runs shutdown_all_plugins, then unregisters every plugin:
// one with no call in flight has its host-side traces removed (finish_unload)
// and is freed, which also drops the host handle it kept (that handle reaches
// the registry again, so keeping it would keep all of them alive); one still
// busy is parked, since its code is running. Logs the end. For the exit
// thread (ShutdownHooks::shutdown_plugins); not on a runtime worker.
void shutdown_all_plugins_on_exit(SharedPluginRegistry& registry, const shell::AppHandle* app);

}  // namespace zelk::plugin_runtime
