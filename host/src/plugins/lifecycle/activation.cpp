/*
 * Brings a plugin library into the running registry and finishes its activation.
 * reload_plugin_from_install_dir refuses a parked id, finds the library in the install folder and
 * registers it through load_plugin_from_library. It then calls finish_plugin_activation, which
 * reads the post_init status, unloads again on failure, records the load time and rebuilds the
 * manifest. Only then is "plugin:reloaded" emitted. The registry lock is taken in separate short
 * scopes rather than across the whole sequence, and lifecycle_base_context supplies the context
 * the loads start from.
 */
#include "plugins/lifecycle/activation.hpp"

#include <utility>

#include <fmt/format.h>

#include "plugins/lifecycle/unload.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/plugin_packaging/platform.hpp"
#include "zelk/plugin_runtime/alias.hpp"
#include "zelk/plugin_runtime/load_thread.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::host {
namespace {

using Json = nlohmann::ordered_json;

const core::Logger& reload_log() {
  static const core::Logger log = core::logger(core::target("plugins::lifecycle::reload"));
  return log;
}

const core::Logger& unload_log() {
  static const core::Logger log = core::logger(core::target("plugins::lifecycle::unload"));
  return log;
}

// A panicked call keeps its raw message, while any other failure is formatted as a plugin error.
std::string failure_text(const plugin_runtime::PluginCallFailure& failure) {
  if (failure.panicked()) return failure.message;
  return plugin_api::plugin_error_text(failure.as_plugin_error());
}

}  // namespace

std::string activation_parked_text(std::string_view plugin_id) {
  return plugin_runtime::parked_library_text(plugin_id, plugin_runtime::ParkedTextForm::Remount);
}

Json activation_event_payload(const plugin_api::PluginExtensionManifest& manifest,
                              const std::optional<std::string>& tx_id) {
  Json payload = Json::object();
  payload["plugin_id"] = manifest.id;
  payload["manifest"] = plugin_api::to_json_value(manifest);
  // When there is no transaction id the key is still present, holding null.
  payload["tx_id"] = tx_id ? Json(*tx_id) : Json(nullptr);
  // Every payload carries the same kSurfaceAckTimeoutMs value.
  payload["ack_timeout_ms"] = kSurfaceAckTimeoutMs;
  return payload;
}

boost::asio::awaitable<std::expected<std::string, plugin_api::PluginError>> load_plugin_from_library(
    plugin_runtime::PluginRegistry& registry, std::filesystem::path library, plugin_runtime::PluginContext base) {
  // When an alias copy can be made in the plugins folder, the job opens that copy. If not, the
  // reason is only logged at debug level and the library is opened where it lies, so a missing
  // alias never fails the load.
  auto job = plugin_runtime::load_job_for(library, base);
  if (auto alias = plugin_runtime::make_dlopen_alias(base.plugins_dir(), library)) {
    job.opened_path = std::move(*alias);
  } else {
    reload_log()->debug("no alias copy for '{}', opening it in place: {}", library.string(), alias.error());
  }
  // The result is the id the registry registered, and callers carry on with that id.
  co_return co_await plugin_runtime::register_loaded_plugin(registry, std::move(job));
}

boost::asio::awaitable<ManifestResult> reload_plugin_from_install_dir(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, std::string plugin_id, std::filesystem::path install_dir,
    plugin_runtime::PluginContext base, shell::AppHandle app, std::optional<std::string> tx_id, LifecycleLock held) {
  reload_log()->info("🆕 Plugin '{}' — activating freshly installed bundle from {}", plugin_id,
                     install_dir.string());
  {
    // A parked id stops activation before any file is looked at.
    auto locked = co_await registry->lock();
    if (locked->is_parked(plugin_id)) co_return std::unexpected(activation_parked_text(plugin_id));
  }

  const auto library = plugin_packaging::find_canonical_plugin_binary(install_dir);
  if (!library) {
    co_return std::unexpected(fmt::format("No library found in install directory for plugin '{}' ({})", plugin_id,
                                          install_dir.string()));
  }
  reload_log()->info("  Located dylib for '{}': {}", plugin_id, library->string());

  std::string loaded_id;
  {
    // The lock is held across the whole load, so registration happens in one step under it.
    auto locked = co_await registry->lock();
    auto loaded = co_await load_plugin_from_library(*locked, *library, std::move(base));
    if (!loaded) {
      co_return std::unexpected(fmt::format("load_plugin_from_library failed for '{}': {}", plugin_id,
                                            plugin_api::plugin_error_text(loaded.error())));
    }
    loaded_id = std::move(*loaded);
  }

  // Activation continues with the id the load returned, not with the requested plugin_id.
  auto manifest = co_await finish_plugin_activation(registry, loaded_id, app, held);
  // A failed activation is returned as it is, and no reloaded event is sent.
  if (!manifest) co_return manifest;

  // The event is sent only after full activation; if the emit fails, an error is returned even
  // though the plugin is already active.
  if (auto sent = app.emit("plugin:reloaded", activation_event_payload(*manifest, tx_id)); !sent) {
    co_return std::unexpected(fmt::format("Failed to emit plugin:reloaded event: {}", sent.error()));
  }
  reload_log()->info("✅ Plugin '{}' activated in-place (first-install path)", manifest->id);
  co_return manifest;
}

boost::asio::awaitable<ManifestResult> finish_plugin_activation(std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry,
                                                                std::string loaded_id, shell::AppHandle app,
                                                                LifecycleLock held) {
  // An empty result means there is no status to check, and it is treated as success below.
  std::optional<plugin_runtime::PluginCallStatus> post_init;
  {
    auto locked = co_await registry->lock();
    post_init = locked->lock_plugin_instance(loaded_id);
  }

  if (post_init && !*post_init) {
    const auto text = fmt::format("post_init failed for '{}': {}", loaded_id, failure_text(post_init->error()));
    unload_log()->error("❌ {}", text);
    UnloadResult unloaded;
    // A caller that reports the lifecycle lock as Held gets unload_plugin_locked; any other caller
    // gets unload_plugin_lifecycle.
    if (held == LifecycleLock::Held) {
      unloaded = co_await unload_plugin_locked(registry, app, loaded_id);
    } else {
      unloaded = co_await unload_plugin_lifecycle(registry, app, loaded_id);
    }
    // A failed unload is only logged; the post_init error is still the one returned.
    if (!unloaded) {
      core::log_with(unload_log(), core::LogLevel::warn, "failed to unload plugin after post_init failure",
                     {{"plugin_id", loaded_id}, {"error", unloaded.error()}});
    }
    co_return std::unexpected(text);
  }

  auto locked = co_await registry->lock();
  // The load time is recorded before the metadata is read, under the same lock.
  locked->record_plugin_load_time(loaded_id);
  auto metadata = locked->loaded_plugin_metadata(loaded_id);
  if (!metadata) co_return std::unexpected(fmt::format("Plugin '{}' not found after activation", loaded_id));
  // The app data folder lookup is passed through as its result, success or error, for the manifest
  // builder to use.
  co_return plugin_api::manifest_from_metadata(*metadata, app.paths().app_data_dir());
}

// The full context from the app is preferred, and the manual build below is only a fallback when
// that fails.
std::expected<plugin_runtime::PluginContext, std::string> lifecycle_base_context(const shell::AppHandle& app) {
  auto base = plugin_runtime::base_plugin_context_from_app(app);
  if (base) return base;
  // A set-up that made no download registry still loads plugins, so only
  // the services it always manages are required here.
  auto dir = app.paths().app_data_dir();
  auto bus = app.try_state<plugin_runtime::PluginEventBus>();
  auto capabilities = app.try_state<plugin_runtime::CapabilityRegistry>();
  auto slot = app.try_state<plugin_runtime::DispatcherSlot>();
  // If any required service is missing, the original error from the full attempt is returned.
  if (!dir || !bus || !capabilities || !slot) return base;
  // The download session host and GraphQL service are optional and passed as whatever try_state
  // found.
  plugin_runtime::PluginServices services{std::move(bus), app.try_state<plugin_runtime::DownloadSessionHost>(),
                                   app.try_state<plugin_runtime::HostGraphQL>(), std::move(capabilities), std::move(slot)};
  return plugin_runtime::new_plugin_context(app, std::move(*dir), std::move(services));
}

}  // namespace zelk::host
