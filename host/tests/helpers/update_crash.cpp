// Test helper: runs one plugin update transaction the way the install
// commands do, and ends the process with _exit right after the step named by
// ZELK_CRASH_AT (a crash as the next start sees it). Built with the tests
// only; the program itself never offers this.
//
//   ZELK_CRASH_PACKAGE=<.zpk> ZELK_CRASH_AT=<step or "none"> XDG_...=... zelk_update_crash_helper
//
// Any installed plugin of the package's id is activated first, so the run is
// an update of a loaded plugin. Exit codes: 0 stopped at the step (or ran to
// the end with "none"), 2 set-up failed, 3 the run ended before the step.

#include <unistd.h>

#include <any>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "plugins/lifecycle/activation.hpp"
#include "plugins/lifecycle/reload.hpp"
#include "plugins/update/surface.hpp"
#include "plugins/update/transaction.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/plugin_packaging/package.hpp"
#include "zelk/plugin_runtime/capabilities.hpp"
#include "zelk/plugin_runtime/dispatch.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/plugin_runtime/timings.hpp"
#include "zelk/shell/app.hpp"

namespace {

using namespace zelk;
namespace fs = std::filesystem;
namespace ps = plugin_store;

class QuietBus final : public plugin_runtime::PluginEventBus {
 public:
  void emit(std::string_view, std::string_view) override {}
  std::any as_any() override { return {}; }
  void subscribe_plugin_handler(std::string_view, std::string_view, plugin_runtime::PluginEventHandler) override {}
  void subscribe_host_handler(std::string_view, plugin_runtime::PluginEventHandler) override {}
  std::size_t clear_plugin_handlers(std::string_view) override { return 0; }
};

// The interface acknowledging every new surface at once.
class AcknowledgingInterface final : public shell::InterfaceSink {
 public:
  explicit AcknowledgingInterface(shell::AppHandle app) : app_(std::move(app)) {}
  std::expected<void, std::string> deliver(const shell::Event& event) override {
    if (event.name == "plugin:reloaded" && event.payload["tx_id"].is_string()) {
      (void)host::report_surface_activation(
          app_, {event.payload["tx_id"].get<std::string>(), event.payload["plugin_id"].get<std::string>(), true,
                 false, false, std::nullopt});
    }
    return {};
  }

 private:
  shell::AppHandle app_;
};

int fail(const std::string& text) {
  std::fprintf(stderr, "update crash helper: %s\n", text.c_str());
  return 2;
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main() {
  const fs::path package_path = env_or_empty("ZELK_CRASH_PACKAGE");
  const std::string crash_at = env_or_empty("ZELK_CRASH_AT");
  if (package_path.empty() || crash_at.empty()) return fail("ZELK_CRASH_PACKAGE and ZELK_CRASH_AT are required");

  auto runtime = os::Runtime::create(os::RuntimeOptions{2, 4});
  if (!runtime) return fail(runtime.error());
  shell::App app((*runtime)->executor());
  const auto handle = app.handle();
  auto strikes = std::make_shared<plugin_runtime::SessionStrikes>();
  auto registry = plugin_runtime::new_plugin_registry(
      plugin_runtime::RegistryOptions{strikes, (*runtime)->blocking_executor(), plugin_runtime::timings_from_environment()});
  handle.manage(strikes);
  handle.manage(registry);
  handle.manage<plugin_runtime::PluginEventBus>(std::make_shared<QuietBus>());
  handle.manage(std::make_shared<plugin_runtime::CapabilityRegistry>());
  handle.manage(std::make_shared<plugin_runtime::DispatcherSlot>());
  handle.add_interface_sink(std::make_shared<AcknowledgingInterface>(handle));
  host::register_surface_activation_broker(handle);

  const auto data_dir = handle.paths().app_data_dir();
  if (!data_dir) return fail(data_dir.error());
  auto opened = ps::load_plugin_store(data_dir);
  if (!opened) return fail(opened.error());
  // As a finished start leaves it, so the next start sees no interrupted boot.
  opened->data.boot_journal.status = ps::BootStatus::Complete;
  opened->data.boot_journal.host_phase = ps::HostPhase::Complete;
  const fs::path plugins_dir = opened->plugins_dir;
  auto store = std::make_shared<ps::SharedPluginStore>(std::move(*opened));
  handle.manage(store);

  const auto staging = data_dir->parent_path() / "crash-helper-staging";
  fs::create_directories(staging);
  auto package = plugin_packaging::extract_plugin_package(package_path, true, staging);
  if (!package) return fail(package.error());
  const std::string id = package->manifest.id;

  std::optional<fs::path> installed;
  if (auto locked = store->lock())
    if (const auto* plugin = ps::get_managed_plugin(**locked, id)) installed = plugin->paths.active;
  if (installed) {
    auto base = host::lifecycle_base_context(handle);
    if (!base) return fail(base.error());
    auto loaded = (*runtime)->block_on(host::activate_plugin(registry, id, *installed, std::move(*base), handle));
    if (!loaded || !*loaded) return fail("could not activate the installed version");
  }

  auto probe = [&crash_at](host::UpdateStep step) -> std::optional<std::string> {
    if (host::to_string(step) == crash_at) _exit(0);
    return std::nullopt;
  };
  auto done = (*runtime)->block_on(host::run_plugin_update_transaction(
      host::UpdateTransactionInputs{plugins_dir, store, registry, handle, std::move(*package), ps::PluginSource::Manual},
      probe));
  if (!done) return fail(done.error());
  if (!*done) {
    std::fprintf(stderr, "update crash helper: run failed: %s\n", done->error().c_str());
    return 3;
  }
  return crash_at == "none" ? 0 : 3;
}
