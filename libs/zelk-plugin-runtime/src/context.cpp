/*
 * Gives plugins their view of the host. A PluginContext holds the application handle, the data
 * directory and the shared services. for_plugin derives a scoped copy bound to one plugin id, with
 * its own data, cache, temp and config directories. The directory helpers need a scoped context,
 * and capability and event registrations made under the scoped id are removed together by
 * clear_plugin_registrations. base_plugin_context_from_app builds the unscoped context from
 * application state, and one such context can be installed once as the process-wide host.
 */
#include "zelk/plugin_runtime/context.hpp"

#include <mutex>

#include "zelk/core/logging.hpp"
#include "zelk/core/try.hpp"
#include "zelk/plugin_api/ids.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::plugin_runtime {

namespace fs = std::filesystem;
using plugin_api::PluginError;

namespace {

const core::Logger& context_logger() {
  static const core::Logger log = core::logger(core::target("plugins::context"));
  return log;
}

// Trace, and any value outside the listed levels, falls through to trace.
core::LogLevel host_level(PluginLogLevel level) {
  switch (level) {
    case PluginLogLevel::Error:
      return core::LogLevel::err;
    case PluginLogLevel::Warn:
      return core::LogLevel::warn;
    case PluginLogLevel::Info:
      return core::LogLevel::info;
    case PluginLogLevel::Debug:
      return core::LogLevel::debug;
    case PluginLogLevel::Trace:
      break;
  }
  return core::LogLevel::trace;
}

}  // namespace

PluginContext::PluginContext(shell::AppHandle app, fs::path app_data_dir, PluginServices services)
    : app_(std::move(app)), app_data_dir_(std::move(app_data_dir)), services_(std::move(services)) {}

fs::path PluginContext::plugins_dir() const { return app_data_dir_ / plugin_api::kPluginsDirName; }

std::expected<void, PluginError> require_scoped_context(const PluginContext& context) {
  if (!context.is_scoped()) return std::unexpected(PluginError::from_message(std::string(kNotScopedText)));
  return {};
}

// Scope is checked first, so an unscoped context creates no directory of any kind.
std::expected<void, PluginError> PluginContext::ensure_one(const fs::path& dir, std::string_view kind) const {
  // The data directory decides for all four, the config directory included.
  if (auto scoped = require_scoped_context(*this); !scoped) return scoped;
  return plugin_api::ensure_plugin_dir(dir, kind);
}

std::expected<void, PluginError> PluginContext::ensure_data_dir() const { return ensure_one(data_dir_, "data"); }
std::expected<void, PluginError> PluginContext::ensure_cache_dir() const { return ensure_one(cache_dir_, "cache"); }
std::expected<void, PluginError> PluginContext::ensure_temp_dir() const { return ensure_one(temp_dir_, "temp"); }
std::expected<void, PluginError> PluginContext::ensure_config_dir() const {
  return ensure_one(config_dir_, "config");
}

// Runs config, data, cache and temp in that order; the first failure is returned and the later
// directories are not created.
std::expected<void, PluginError> PluginContext::ensure_storage_dirs() const {
  if (auto r = ensure_config_dir(); !r) return r;
  if (auto r = ensure_data_dir(); !r) return r;
  if (auto r = ensure_cache_dir(); !r) return r;
  return ensure_temp_dir();
}

// The any holds a pointer to this context's own handle, so it is valid only while this context
// lives.
std::any PluginContext::app_handle_any() const { return std::any(&app_); }

void PluginContext::context_log(PluginLogLevel level, std::string_view target, std::string_view message) const {
  // The record carries the caller's target and text only; nothing of the plugin id is added.
  const auto log = core::logger(target);
  const auto host = host_level(level);
  // should_log is checked first, so nothing is formatted for a disabled level.
  if (log->should_log(host)) log->log(host, "{}", message);
}

bool PluginContext::register_capability(PluginCapabilityInfo info) const {
  if (!services_.capabilities) return false;
  // A scoped context may register only under its own id. An unscoped context has no id, so records
  // for any plugin pass.
  if (plugin_id_ && info.plugin_id != *plugin_id_) {
    core::log_with(context_logger(), core::LogLevel::warn, "register_capability refused for another plugin's id",
                   {{"plugin_id", *plugin_id_}, {"record_plugin_id", info.plugin_id}});
    return false;
  }
  services_.capabilities->register_capability(std::move(info));
  return true;
}

std::optional<PluginCapabilityInfo> PluginContext::find_capability(std::uint8_t kind) const {
  if (!services_.capabilities) return std::nullopt;
  return services_.capabilities->find_capability(kind);
}

std::shared_ptr<PluginDispatcher> PluginContext::current_dispatcher() const {
  if (!services_.dispatcher_slot) return nullptr;
  return services_.dispatcher_slot->current();
}

void PluginContext::subscribe_event(std::string_view event_name,
                                    std::shared_ptr<const PluginEventHandler> handler) const {
  // A null handler, or one holding no callable, is dropped without a log.
  if (!handler || !*handler) return;
  // The bus keeps its own callable; it forwards to the plugin's shared handler unchanged.
  PluginEventHandler forward = [handler](const nlohmann::ordered_json& payload) { return (*handler)(payload); };
  // Without an id the handler is subscribed as a host handler after a warning, so
  // clear_plugin_registrations cannot remove it later.
  if (!plugin_id_) {
    core::log_with(context_logger(), core::LogLevel::warn, kUnscopedSubscribeWarning,
                   {{"event_name", event_name}});
    if (services_.event_bus) services_.event_bus->subscribe_host_handler(event_name, std::move(forward));
    return;
  }
  if (services_.event_bus) services_.event_bus->subscribe_plugin_handler(*plugin_id_, event_name, std::move(forward));
}

std::expected<PluginContext, std::string> PluginContext::for_plugin(std::string_view plugin_id) const {
  if (auto valid = plugin_api::validate_plugin_id(plugin_id); !valid) return std::unexpected(valid.error());
  // The scoped copy gets the same handle, data directory and services as this context. The four
  // directories and the id are set only here, once the id has passed validation.
  PluginContext scoped(app_, app_data_dir_, services_);
  scoped.data_dir_ = plugin_api::plugin_data_dir(app_data_dir_, plugin_id);
  scoped.cache_dir_ = plugin_api::plugin_cache_dir(app_data_dir_, plugin_id);
  scoped.temp_dir_ = plugin_api::plugin_temp_dir(app_data_dir_, plugin_id);
  scoped.config_dir_ = plugin_api::plugin_config_dir(app_data_dir_, plugin_id);
  scoped.plugin_id_ = std::string(plugin_id);
  return scoped;
}

std::expected<void, std::string> PluginContext::emit_to_interface(std::string_view event,
                                                                  const nlohmann::ordered_json& payload) const {
  return app_.emit(event, payload);
}

void PluginContext::clear_plugin_registrations(std::string_view plugin_id) const {
  if (services_.event_bus) services_.event_bus->clear_plugin_handlers(plugin_id);
  if (services_.capabilities) services_.capabilities->remove_plugin_capabilities(plugin_id);
}

PluginContext new_plugin_context(shell::AppHandle app, fs::path app_data_dir, PluginServices services) {
  return PluginContext(std::move(app), std::move(app_data_dir), std::move(services));
}

std::expected<PluginContext, std::string> base_plugin_context_from_app(const shell::AppHandle& app) {
  auto dir = app.paths().app_data_dir();
  if (!dir) return std::unexpected("Failed to get app data directory: " + dir.error());
  PluginServices services;
  // Each service is read from application state under its own name.
  ZELK_TRY(services.downloads, app.state<DownloadSessionHost>("downloads"));
  ZELK_TRY(services.event_bus, app.state<PluginEventBus>("event_bus"));
  ZELK_TRY(services.graphql, app.state<HostGraphQL>("graphql"));
  ZELK_TRY(services.capabilities, app.state<CapabilityRegistry>("capabilities"));
  ZELK_TRY(services.dispatcher_slot, app.state<DispatcherSlot>("dispatcher_slot"));
  return new_plugin_context(app, std::move(*dir), std::move(services));
}

namespace {
struct GlobalHost {
  std::mutex mutex;  // guards host
  std::shared_ptr<const PluginContext> host;
};
GlobalHost& global_slot() {
  static GlobalHost slot;
  return slot;
}
}  // namespace

bool install_global_host(std::shared_ptr<const PluginContext> host) {
  auto& slot = global_slot();
  std::lock_guard lock(slot.mutex);
  // The host is set only once: a second install, or a null context, returns false and leaves the
  // first host in place.
  if (slot.host || !host) return false;
  slot.host = std::move(host);
  return true;
}

std::shared_ptr<const PluginContext> global_host() {
  auto& slot = global_slot();
  std::lock_guard lock(slot.mutex);
  // Returns null until install_global_host has succeeded.
  return slot.host;
}

}  // namespace zelk::plugin_runtime
