#pragma once
// The plugin context: the host object behind a plugin's `PluginHost` table.
//
// A base context is unscoped: it knows the application data directory and the shared services
// (application handle, event bus, download registry, catalogue client, capability list,
// dispatcher slot) but no plugin; its four per-plugin directories are empty paths. `for_plugin`
// makes the scoped copy a plugin receives at initialisation:
//   data_dir   = <app data>/data/<id>      cache_dir  = <app data>/cache/<id>
//   temp_dir   = <app data>/temp/<id>      config_dir = <app data>/plugins/<id>
// A copy shares every service object and copies the paths and the id, which never change
// after construction.
//
// The member functions from `app_data_dir` to `subscribe_event` are the 21 operations of the
// plugin host table, in table order (the order is part of the contract).
//
// Threads: every member may be called from any thread (loader thread, runtime tasks, event
// handlers). The services guard themselves; the context adds no lock of its own.

#include <any>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/plugin_api/records.hpp"
#include "zelk/plugin_runtime/capabilities.hpp"
#include "zelk/plugin_runtime/host_services.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::plugin_runtime {

// The level argument of `context_log`; values are part of the contract.
enum class PluginLogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

inline constexpr std::string_view kNotScopedText =
    "PluginContext is not scoped to a plugin \xe2\x80\x94 use for_plugin() before accessing storage";
inline constexpr std::string_view kUnscopedSubscribeWarning =
    "subscribe_event on unscoped PluginContext \xe2\x80\x94 handler will not be cleared on unload";

// The five shared services of every context. Null members are allowed in tests of the parts
// that do not reach them; the accessors then hand out nullptr.
struct PluginServices {
  std::shared_ptr<PluginEventBus> event_bus;
  std::shared_ptr<DownloadSessionHost> downloads;
  std::shared_ptr<HostGraphQL> graphql;
  std::shared_ptr<CapabilityRegistry> capabilities;
  std::shared_ptr<DispatcherSlot> dispatcher_slot;
};

class PluginContext {
 public:
  // --- The plugin host table, in order. ---

  // Borrowed paths, valid as long as this context. Empty for the four per-plugin ones when
  // the context is unscoped.
  [[nodiscard]] const std::filesystem::path& app_data_dir() const noexcept { return app_data_dir_; }
  [[nodiscard]] const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
  [[nodiscard]] const std::filesystem::path& cache_dir() const noexcept { return cache_dir_; }
  [[nodiscard]] const std::filesystem::path& temp_dir() const noexcept { return temp_dir_; }
  [[nodiscard]] const std::filesystem::path& config_dir() const noexcept { return config_dir_; }
  // <app data>/plugins, the shared root (not the plugin's own directory); not created.
  [[nodiscard]] std::filesystem::path plugins_dir() const;

  // Create the directory with its parents; fail with kNotScopedText when unscoped, or with
  // "Failed to create plugin {kind} dir at {path}: {os error}".
  [[nodiscard]] std::expected<void, plugin_api::PluginError> ensure_data_dir() const;
  [[nodiscard]] std::expected<void, plugin_api::PluginError> ensure_cache_dir() const;
  [[nodiscard]] std::expected<void, plugin_api::PluginError> ensure_temp_dir() const;
  [[nodiscard]] std::expected<void, plugin_api::PluginError> ensure_config_dir() const;
  // config, data, cache, temp in that order; the first failure stops the rest.
  [[nodiscard]] std::expected<void, plugin_api::PluginError> ensure_storage_dirs() const;

  // Shared views of the services (nullptr when the context was built without one).
  [[nodiscard]] std::shared_ptr<HostEventSink> event_bus() const { return services_.event_bus; }
  [[nodiscard]] std::shared_ptr<DownloadSessionHost> downloads() const { return services_.downloads; }
  [[nodiscard]] std::shared_ptr<HostGraphQL> graphql() const { return services_.graphql; }
  // Holds a `const shell::AppHandle*` pointing into this context (valid as long as it).
  [[nodiscard]] std::any app_handle_any() const;

  // One log record under `target` with the message alone, when the target's level admits it.
  void context_log(PluginLogLevel level, std::string_view target, std::string_view message) const;

  // The record's own `plugin_id` counts, except that a scoped context only registers records
  // of its own plugin: a record naming another id is refused (false) with a warning.
  bool register_capability(PluginCapabilityInfo info) const;
  [[nodiscard]] std::optional<PluginCapabilityInfo> find_capability(std::uint8_t kind) const;

  // The installed dispatcher or nullptr.
  [[nodiscard]] std::shared_ptr<PluginDispatcher> current_dispatcher() const;
  // The slot itself, so the start-up can install the dispatcher.
  [[nodiscard]] std::shared_ptr<DispatcherSlot> dispatcher_slot() const { return services_.dispatcher_slot; }

  // Scoped: the handler is owned by this plugin and cleared when it unloads. Unscoped: a
  // warning is logged and the handler stays for the process. Never fails.
  void subscribe_event(std::string_view event_name, std::shared_ptr<const PluginEventHandler> handler) const;

  // --- Host side. ---

  // A scoped copy for `plugin_id`; the id is validated before any path is built from it
  // ("Invalid plugin id: '{id}'"). This context is not changed.
  [[nodiscard]] std::expected<PluginContext, std::string> for_plugin(std::string_view plugin_id) const;

  [[nodiscard]] const std::optional<std::string>& plugin_id() const noexcept { return plugin_id_; }
  [[nodiscard]] bool is_scoped() const noexcept { return !data_dir_.empty(); }
  [[nodiscard]] const shell::AppHandle& app_handle() const noexcept { return app_; }
  [[nodiscard]] const PluginServices& services() const noexcept { return services_; }

  // Sends an event straight to the interface through the shell (not through the bus handlers).
  [[nodiscard]] std::expected<void, std::string> emit_to_interface(std::string_view event,
                                                                   const nlohmann::ordered_json& payload) const;

  // Unload: the plugin's owned event handlers, then its capability records, are removed.
  // Its directories stay on disk.
  void clear_plugin_registrations(std::string_view plugin_id) const;

 private:
  friend PluginContext new_plugin_context(shell::AppHandle app, std::filesystem::path app_data_dir,
                                          PluginServices services);
  PluginContext(shell::AppHandle app, std::filesystem::path app_data_dir, PluginServices services);

  std::expected<void, plugin_api::PluginError> ensure_one(const std::filesystem::path& dir,
                                                          std::string_view kind) const;

  // Set once at construction.
  shell::AppHandle app_;
  std::filesystem::path app_data_dir_;
  std::filesystem::path data_dir_;
  std::filesystem::path cache_dir_;
  std::filesystem::path temp_dir_;
  std::filesystem::path config_dir_;
  std::optional<std::string> plugin_id_;
  PluginServices services_;
};

// Success, or the `Message` error kNotScopedText when `context` has no data directory.
[[nodiscard]] std::expected<void, plugin_api::PluginError> require_scoped_context(const PluginContext& context);

// A base context over `app_data_dir` and the shared services.
[[nodiscard]] PluginContext new_plugin_context(shell::AppHandle app, std::filesystem::path app_data_dir,
                                               PluginServices services);

// A base context from the application's shared state: the data directory from the shell
// ("Failed to get app data directory: {}"), then the services managed under the interface
// types above (PluginEventBus, DownloadSessionHost, HostGraphQL, CapabilityRegistry,
// DispatcherSlot). A missing service is a start-up fault, reported as
// "state not managed for field `{name}`".
[[nodiscard]] std::expected<PluginContext, std::string> base_plugin_context_from_app(const shell::AppHandle& app);

// The process-wide host slot, filled once at start-up with a copy of the base context. A
// second install keeps the first (false). Any thread.
bool install_global_host(std::shared_ptr<const PluginContext> host);
// The installed host or nullptr.
[[nodiscard]] std::shared_ptr<const PluginContext> global_host();

}  // namespace zelk::plugin_runtime
