/*
 * Runs the plugin-system start-up as a coroutine. init_plugin_system_task wraps
 * start_plugin_system, turning a returned error or an exception into a logged failure and a
 * system_error event, and announces readiness on both paths. start_plugin_system prepares storage
 * roots, shared capability and dispatcher state, the enrichment listener and the global plugin
 * context. It then runs open_store_for_boot on the blocking pool, loads plugins under the registry
 * lock, and emits safe-mode and quarantine events. Only then does it register the store and the
 * dispatcher as app state. install_plugin_panic_hook swaps the thread panic handler for one that
 * only logs.
 */
#include "plugins/boot.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "download_queue/setup.hpp"
#include "panic/panic_hook.hpp"
#include "plugins/event_bus_view.hpp"
#include "plugins/store_access.hpp"
#include "plugins/update/surface.hpp"
#include "zelk/catalogue/enrichment.hpp"
#include "zelk/core/blocking.hpp"
#include "zelk/core/debug_list.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/core/try.hpp"
#include "zelk/os/threads.hpp"
#include "zelk/plugin_api/errors.hpp"
#include "zelk/plugin_api/records.hpp"
#include "zelk/plugin_store/boot_cli.hpp"
#include "zelk/plugin_store/boot_journal.hpp"
#include "zelk/plugin_store/install_dirs.hpp"
#include "zelk/plugin_store/safe_mode.hpp"
#include "zelk/plugin_update/recover.hpp"
#include "zelk/plugin_runtime/alias.hpp"
#include "zelk/plugin_runtime/cancellation.hpp"
#include "zelk/plugin_runtime/capabilities.hpp"
#include "zelk/plugin_runtime/dispatch.hpp"
#include "zelk/plugin_runtime/incidents.hpp"
#include "zelk/plugin_runtime/invoke.hpp"
#include "zelk/shell/paths.hpp"

namespace zelk::host {
namespace {

namespace fs = std::filesystem;
namespace ps = plugin_store;
using Json = nlohmann::ordered_json;

// Each logger is built on first call through a function-local static and reused after that.
const core::Logger& boot_log() {
  static const core::Logger log = core::logger(core::target("plugins::boot"));
  return log;
}

const core::Logger& builder_log() {
  static const core::Logger log = core::logger(core::target("app_builder"));
  return log;
}

constexpr std::string_view kQuarantineDetail = "Plugin quarantined during boot recovery";

// What the inner start-up leaves for the outer report.
struct Started {
  ps::BootCliOptions cli;
};


// The store as the boot finds it, after the journal, safe-mode and disk repairs.
struct BootStore {
  ps::PluginStore store;
  std::vector<std::string> quarantined_before;
  std::vector<std::string> newly_quarantined;
};

// Blocking (file work and fsync'ed saves).
std::expected<BootStore, std::string> open_store_for_boot(const shell::AppHandle& app,
                                                          const ps::StoreOptions& store_options,
                                                          const ps::BootCliOptions& cli, core::UtcTime started_at) {
  // Order matters. Reconciling the previous boot's journal and beginning this one may quarantine
  // plugins, so the quarantine list is compared before and after. For example, before {a} and
  // after {a, b} gives newly_quarantined {b}.
  auto opened = ps::load_plugin_store(app.paths().app_data_dir(), store_options);
  if (!opened) return std::unexpected(fmt::format("Failed to open PluginStore: {}", opened.error()));
  auto store = std::move(*opened);

  const auto quarantined_before = ps::quarantined_plugin_ids(store.data);
  if (auto done = ps::reconcile_previous_boot(store, cli.safe_mode); !done)
    return std::unexpected(fmt::format("Boot journal reconcile failed: {}", done.error()));
  if (auto done = ps::begin_boot_journal(store); !done)
    return std::unexpected(fmt::format("Boot journal begin failed: {}", done.error()));
  std::vector<std::string> newly_quarantined;
  for (auto& id : ps::quarantined_plugin_ids(store.data))
    if (std::find(quarantined_before.begin(), quarantined_before.end(), id) == quarantined_before.end())
      newly_quarantined.push_back(std::move(id));

  // With persist set, safe_mode_active is saved to the store at once, and a failed save fails the
  // boot.
  if (cli.persist) {
    store.data.safe_mode_active = true;
    if (auto saved = ps::save_plugin_store(store); !saved)
      return std::unexpected(fmt::format("Failed to persist safe mode: {}", saved.error()));
  }

  // A failed disk sync is only logged, and the boot goes on with the store as loaded.
  if (auto synced = ps::sync_plugins_from_disk(store); !synced) {
    boot_log()->warn("Failed to sync plugins from disk: {}", synced.error());
  } else if (!synced->empty()) {
    boot_log()->info("📂 Synced {} plugin(s) from disk: {}", synced->size(), core::debug_list(*synced));
  }

  // Repairs of interrupted state. Results of the swap recovery and of the staged-update marking
  // are discarded, so neither stops the boot. Bundled plugins get no swap recovery.
  plugin_update::recover_unterminated_updates(store);
  plugin_runtime::cleanup_mapped_aliases(store.plugins_dir);
  for (const auto& [id, plugin] : store.data.plugins)
    if (plugin.source != ps::PluginSource::Bundled)
      (void)ps::recover_interrupted_plugin_swap(store.plugins_dir, id);
  if (auto filled = ps::backfill_plugin_abi_stamps(store); !filled)
    boot_log()->warn("Failed to backfill plugin ABI stamps: {}", filled.error());
  (void)ps::mark_staged_updates_restart_attempted(store, started_at);

  return BootStore{std::move(store), quarantined_before, std::move(newly_quarantined)};
}

boost::asio::awaitable<std::expected<Started, std::string>> start_plugin_system(PluginSystemInputs& in) {
  // store_options.now replaces the clock when set. started_at is passed on to open_store_for_boot.
  const auto started_at = in.store_options.now ? in.store_options.now() : core::utc_now();
  boot_log()->info("🔌 Initializing plugin system...");
  install_plugin_panic_hook();

  const auto& app = in.app;
  // When the data directory cannot be resolved, "." is used and the storage roots are not created.
  fs::path app_data_dir = ".";
  if (auto dir = app.paths().app_data_dir()) {
    boot_log()->debug("📂 App data directory: {}", dir->string());
    app_data_dir = *dir;
    if (auto roots = plugin_api::ensure_plugin_storage_roots(app_data_dir); !roots)
      boot_log()->warn("⚠️  Failed to create app storage layout: {}", roots.error().message());
  } else {
    boot_log()->warn("⚠️  Failed to get app data directory: {}. Falling back to current directory", dir.error());
  }

  // Both are registered as state now. The slot stays empty until a dispatcher is installed after
  // the load.
  auto capabilities = std::make_shared<plugin_runtime::CapabilityRegistry>();
  auto dispatcher_slot = std::make_shared<plugin_runtime::DispatcherSlot>();
  app.manage(capabilities);
  app.manage(dispatcher_slot);

  const auto config = app.try_state<AppConfig>();
  // Without an AppConfig in state, the default-constructed AppConfig's setting applies.
  const bool enrichment = config ? config->host_enrichment_enabled : AppConfig{}.host_enrichment_enabled;
  boot_log()->info("📡 Starting enrichment listener (enabled={})", enrichment);
  catalogue::start_enrichment_listener(enrichment);
  boot_log()->info("✅ Enrichment listener initialized");

  plugin_runtime::PluginServices services;
  // A PluginEventBus already in app state wins. Otherwise in.event_bus is wrapped, and with
  // neither the services have no bus.
  if (auto view = app.try_state<plugin_runtime::PluginEventBus>()) {
    services.event_bus = std::move(view);
  } else if (in.event_bus) {
    services.event_bus = std::make_shared<PluginEventBusView>(in.event_bus);
  }
  services.downloads = app.try_state<plugin_runtime::DownloadSessionHost>();
  services.graphql = app.try_state<plugin_runtime::HostGraphQL>();
  services.capabilities = capabilities;
  services.dispatcher_slot = dispatcher_slot;
  const auto base = plugin_runtime::new_plugin_context(app, app_data_dir, std::move(services));
  plugin_runtime::install_global_host(std::make_shared<const plugin_runtime::PluginContext>(base));

  const auto cli_state = app.try_state<ps::BootCliOptions>();
  const ps::BootCliOptions cli = cli_state ? *cli_state : ps::BootCliOptions{};

  // The store's opening and its boot repairs write files: on the blocking pool.
  auto prepared = co_await core::run_blocking(in.registry->blocking_executor(), [&] {
    // The lambda captures by reference. That works because the coroutine waits on the result
    // before its locals go out of scope.
    return open_store_for_boot(app, in.store_options, cli, started_at);
  });
  ZELK_CO_TRY(auto ready, std::move(prepared));  // the pool's error
  // The inner layer carries open_store_for_boot's own error text.
  ZELK_CO_TRY(auto opened, std::move(ready));
  auto store = std::move(opened.store);
  const auto& quarantined_before = opened.quarantined_before;
  const auto& newly_quarantined = opened.newly_quarantined;

  // The reason and the effective flag both come from the store after the boot repairs, so
  // quarantines added by reconcile count.
  const auto reason = ps::startup_safe_mode_reason(cli, store.data);
  const bool safe_mode = ps::effective_safe_mode(cli, store.data);

  {
    // The braced scope holds the registry lock across the whole load. stop_requested is set only
    // when tasks were given.
    auto registry = co_await in.registry->lock();
    StartupLoadOptions load;
    load.safe_mode = safe_mode;
    load.static_plugins = std::move(in.static_plugins);
    if (in.tasks) load.stop_requested = [tasks = in.tasks] { return tasks->exit_requested(); };
    co_await load_all_plugins(*registry, base, store, std::move(load));
  }

  // Event failures here change nothing: the interface asks again with get_safe_mode_state.
  if (reason != ps::SafeModeReason::Normal) {
    (void)app.emit("plugin:safe_mode", ps::safe_mode_event_payload(reason, true));
  } else if (!quarantined_before.empty() || !newly_quarantined.empty()) {
    (void)app.emit("plugin:safe_mode", ps::safe_mode_event_payload(ps::SafeModeReason::AutoQuarantine, true));
  }
  // Each quarantined id gets an incident and a "plugin:quarantined" event. Ids from both lists are
  // announced, so earlier quarantines are reported again on each boot.
  auto announce = [&](const std::string& id) {
    plugin_runtime::emit_plugin_incident(&app, plugin_runtime::kIncidentQuarantine, id, kQuarantineDetail);
    (void)app.emit("plugin:quarantined", Json{{"plugin_id", id}});
  };
  for (const auto& id : quarantined_before) announce(id);
  for (const auto& id : newly_quarantined) announce(id);

  register_surface_activation_broker(app);
  // The store moves into shared state only after loading and events. The local `store` is not used
  // after this.
  app.manage(std::make_shared<ps::SharedPluginStore>(std::move(store)));
  // The dispatcher receives a function that resolves store access from an app handle, not the
  // store itself.
  dispatcher_slot->install(
      std::make_shared<plugin_runtime::HostPluginDispatcher>(in.registry, app, [](const shell::AppHandle& handle) {
        return store_access_from_app(handle);
      }));
  app.manage(std::make_shared<plugin_runtime::DownloadCancellationSlot>());

  boot_log()->info("✅ Plugin system initialized");
  co_return Started{cli};
}

void announce_ready(PluginSystemInputs& in) {
  // The release store publishes the start-up's writes to a reader that loads the flag with
  // acquire.
  if (in.ready) in.ready->value.store(true, std::memory_order_release);
  (void)in.app.emit("plugin-system-ready", nullptr);
}

}  // namespace

void install_plugin_panic_hook() {
  // Panic exceptions give their source file and line, and other exceptions give their payload
  // text. With no exception, a non-empty `what` is the text. Otherwise the line reads
  // "<unknown>:0: unknown panic payload".
  os::set_thread_panic_handler([](std::string_view, std::string_view what) {
    std::string file = "<unknown>";
    std::uint32_t line = 0;
    std::string text = "unknown panic payload";
    if (const auto error = std::current_exception()) {
      try {
        std::rethrow_exception(error);
      } catch (const zelk::Panic& panic) {
        file = panic.location().file_name();
        line = panic.location().line();
        text = panic.what();
      } catch (...) {
        text = plugin_api::panic_payload_text(std::current_exception());
      }
    } else if (!what.empty()) {
      text = std::string(what);
    }
    boot_log()->error("plugin panic at {}:{}: {}", file, line, text);
  });
}

boost::asio::awaitable<void> init_plugin_system_task(PluginSystemInputs inputs,
                                                    [[maybe_unused]] std::optional<StartupTasks::Ticket> ticket) {
  // An exit requested before start skips everything, and readiness is not announced in that case.
  if (inputs.tasks && inputs.tasks->exit_requested()) {
    boot_log()->info("⏹️ Exit requested before the plugin system started; skipping it");
    co_return;
  }
  std::expected<Started, std::string> outcome = std::unexpected(std::string("plugin system start-up did not run"));
  // Exceptions and returned errors become one error string, so both go through the same failure
  // path below.
  try {
    outcome = co_await start_plugin_system(inputs);
  } catch (const std::exception& error) {
    outcome = std::unexpected(std::string(error.what()));
  } catch (...) {
    outcome = std::unexpected(std::string("unknown panic payload"));
  }

  if (outcome) {
    builder_log()->info("✅ Plugin system ready, notifying frontend");
    // A CLI-forced safe mode is announced again here, on top of any safe-mode event sent during
    // start-up.
    if (outcome->cli.safe_mode)
      (void)inputs.app.emit("plugin:safe_mode", ps::safe_mode_event_payload(ps::SafeModeReason::CliForced, true));
    announce_ready(inputs);
    // Only after the ready notice, and only when the plugin system came up.
    start_download_queue_worker(inputs.app, inputs.registry, inputs.event_bus);
    co_return;
  }

  // Failure still ends with the ready notice, after system_error. The download queue worker is not
  // started.
  builder_log()->error("❌ Failed to setup plugin system: {}", outcome.error());
  const Json payload{{"type", "plugin_system_init_failed"},
                     {"message", fmt::format("Failed to initialize plugin system: {}", outcome.error())},
                     {"severity", "critical"}};
  if (auto sent = inputs.app.emit("system_error", payload); !sent)
    builder_log()->error("❌ Failed to emit system error event: {}", sent.error());
  announce_ready(inputs);
}

}  // namespace zelk::host
