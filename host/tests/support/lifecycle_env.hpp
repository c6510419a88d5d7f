/*
 * LifecycleEnv builds one runtime, app and registry for each test and registers the shared pieces
 * as app-managed state: strikes, registry, event bus, capability registry, dispatcher slot and the
 * locked plugin store. StoreAccess lets the invocation path query and quarantine through that same
 * store. HandlerBus records which plugins' handlers were cleared, and LogRecorder keeps log
 * messages for text searches. Tests install a fixture library and its store record first, then
 * activate, invoke and query registry and store state, polling for events that arrive
 * asynchronously.
 */
#pragma once
// What the lifecycle tests share: a real runtime, an app whose interface
// events are recorded, paths under temporary XDG directories, the registry
// with short drain limits, the plugin store as managed state, and helpers that
// install fixture plugins into the application's plugins directory.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <any>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/lifecycle/activation.hpp"
#include "plugins/lifecycle/quarantine.hpp"
#include "plugins/lifecycle/reload.hpp"
#include "plugins/lifecycle/store_sync.hpp"
#include "plugin_fixtures.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/plugin_runtime/invoke.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/recording_interface_sink.hpp"
#include "zelk/testing/temp_dirs.hpp"
#include "zelk_fixture_plugins.hpp"

namespace zelk::host::test {

namespace fs = std::filesystem;
namespace ps = plugin_store;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The store as the invocation road sees it, over the managed store.
class StoreAccess final : public plugin_runtime::PluginStoreAccess {
 public:
  explicit StoreAccess(std::shared_ptr<ps::SharedPluginStore> store) : store_(std::move(store)) {}

  // A store that cannot be locked is reported as an error string rather than as "no block". No
  // block gives nullopt, and a block is copied into an InvocationRefusal with its reason and
  // message.
  std::expected<std::optional<plugin_runtime::InvocationRefusal>, std::string> invocation_block(
      std::string_view plugin_id) override {
    auto locked = store_->lock();
    if (!locked) return std::unexpected(locked.error());
    auto block = ps::plugin_invocation_block(**locked, plugin_id);
    if (!block) return std::nullopt;
    return plugin_runtime::InvocationRefusal{block->reason, block->message};
  }

  // Returns nullopt only when the store cannot be locked. Otherwise it returns the store
  // operation's own success or error.
  std::optional<std::expected<void, std::string>> quarantine(std::string_view plugin_id, plugin_runtime::QuarantineCause cause,
                                                            std::string last_error) override {
    auto locked = store_->lock();
    if (!locked) return std::nullopt;
    // Only Timeout maps to QuarantineReason::Timeout; every other cause is recorded as
    // RuntimePanic.
    const auto reason = cause == plugin_runtime::QuarantineCause::Timeout ? ps::QuarantineReason::Timeout
                                                                   : ps::QuarantineReason::RuntimePanic;
    return ps::quarantine_plugin_in_store(**locked, plugin_id, reason, std::move(last_error));
  }

 private:
  std::shared_ptr<ps::SharedPluginStore> store_;
};

// Plugin-owned event handlers, enough for the unload's clean-up to act on.
class HandlerBus final : public plugin_runtime::PluginEventBus {
 public:
  // Emitting and host subscriptions do nothing. Only plugin-owned subscriptions are tracked,
  // because only those are cleared on unload.
  void emit(std::string_view, std::string_view) override {}
  std::any as_any() override { return {}; }
  // The handler itself is dropped; only the owning plugin id is kept, once per subscription.
  void subscribe_plugin_handler(std::string_view plugin_id, std::string_view, plugin_runtime::PluginEventHandler) override {
    std::lock_guard lock(mutex_);
    owners_.emplace_back(plugin_id);
  }
  void subscribe_host_handler(std::string_view, plugin_runtime::PluginEventHandler) override {}
  // Records the clear and returns how many subscriptions the id owned. For example, two
  // subscriptions by "a" give 2, and a second clear of "a" gives 0 but is still recorded.
  std::size_t clear_plugin_handlers(std::string_view plugin_id) override {
    std::lock_guard lock(mutex_);
    cleared_.emplace_back(plugin_id);
    return static_cast<std::size_t>(std::erase(owners_, std::string(plugin_id)));
  }
  // Returns a copy taken under the lock, so the caller can read it while other threads keep
  // clearing.
  std::vector<std::string> cleared() const {
    std::lock_guard lock(mutex_);
    return cleared_;
  }

 private:
  mutable std::mutex mutex_;  // guards owners_ and cleared_
  std::vector<std::string> owners_;
  std::vector<std::string> cleared_;
};

// Captures log records from its construction until its destruction. Copying is deleted because
// both copies would share one sink and each destructor would remove it.
class LogRecorder {
 public:
  LogRecorder() { core::add_sink(sink_, core::SinkFormat::Own); }
  ~LogRecorder() { core::remove_sink(sink_); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : sink_->records()) out.push_back(r.message);
    return out;
  }
  // Messages containing `text`, in order.
  std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& m : messages())
      if (m.find(text) != std::string::npos) out.push_back(std::move(m));
    return out;
  }
  bool contains(std::string_view text) const { return !matching(text).empty(); }
  // Messages whose text starts with one of `prefixes`, in log order.
  std::vector<std::string> starting_with(const std::vector<std::string>& prefixes) const {
    std::vector<std::string> out;
    for (auto& m : messages())
      for (const auto& p : prefixes)
        if (m.rfind(p, 0) == 0) {
          out.push_back(m);
          break;
        }
    return out;
  }

 private:
  std::shared_ptr<core::CaptureSink> sink_ = std::make_shared<core::CaptureSink>();
};

// These timings make drains give up after 300 ms, about 60 polls at 5 ms, and invocations after 2
// s, so timeout paths finish quickly in tests.
inline plugin_runtime::Timings short_timings() {
  plugin_runtime::Timings t;
  t.invoke_limit = 2s;
  t.drain_limit = 300ms;
  t.drain_poll = 5ms;
  return t;
}

class LifecycleEnv : public ::testing::Test {
 protected:
  // Members initialize in declaration order, not list order. logs_ comes first, so setup logging
  // is captured. strikes_ is declared before registry_, so its default initializer has run when
  // the registry options take it.
  explicit LifecycleEnv(plugin_runtime::Timings timings = short_timings())
      : xdg_(std::move(*testing::TempXdgDirs::create())),
        runtime_(std::move(*os::Runtime::create(os::RuntimeOptions{2, 4}))),
        app_(runtime_->executor(), app_options()),
        registry_(plugin_runtime::new_plugin_registry(
            plugin_runtime::RegistryOptions{strikes_, runtime_->blocking_executor(), timings})) {
    // Each shared piece is managed on the app so the lifecycle code under test finds it through
    // the app handle instead of through this fixture.
    const auto app = app_.handle();
    app.add_interface_sink(sink_);
    app.manage(strikes_);
    app.manage(registry_);
    app.manage<plugin_runtime::PluginEventBus>(bus_);
    app.manage(std::make_shared<plugin_runtime::CapabilityRegistry>());
    app.manage(std::make_shared<plugin_runtime::DispatcherSlot>());
    // The store lives in the app's data directory; failing to open it throws, and the test never
    // starts.
    auto opened = open_store(app.paths().app_data_dir());
    if (!opened) throw std::runtime_error(opened.error());
    store_ = std::make_shared<ps::SharedPluginStore>(std::move(*opened));
    app.manage(store_);
    access_ = std::make_shared<StoreAccess>(store_);
    // The follow-up is set last, after store_ and access_ exist.
    registry_->set_quarantine_follow_up(lifecycle_quarantine_follow_up());
  }

  // The runtime is stopped in the destructor body, which runs before any member is destroyed, so
  // pending work stops while the app and registry are still alive.
  ~LifecycleEnv() override { runtime_->stop(); }

  shell::AppOptions app_options() const {
    shell::AppOptions o;
    o.environment = environment_of(xdg_);
    return o;
  }

  shell::AppHandle app() const { return app_.handle(); }
  fs::path data_dir() const { return *app().paths().app_data_dir(); }
  fs::path install_dir(std::string_view id) const { return data_dir() / "plugins" / std::string(id); }

  // Runs the coroutine to completion on the runtime. A failed task becomes a runtime_error
  // prefixed "task failed: " instead of a value.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto result = runtime_->block_on(std::move(task));
    if (!result) throw std::runtime_error("task failed: " + result.error());
    return std::move(*result);
  }

  plugin_runtime::PluginContext base() const {
    auto made = lifecycle_base_context(app());
    if (!made) throw std::runtime_error(made.error());
    return *made;
  }

  // Copies `library` in as the live payload of `id` (and `previous` as its
  // `.previous`), and records the plugin in the store as active at `version`.
  void install(std::string_view id, const char* library, std::string version,
               const char* previous = nullptr) {
    const auto dir = install_dir(id);
    copy_plugin_library(library, dir);
    if (previous != nullptr) copy_plugin_library(previous, dir / ".previous");
    const auto reg = registration_of(std::string(id), std::move(version), dir);
    {
      auto locked = store_->lock();
      ASSERT_TRUE(locked.has_value());
      ASSERT_TRUE(ps::register_plugin_in_store(**locked, reg).has_value());
    }
    clear_pending_restart_after_activation(*store_, id);
  }

  ManifestResult activate(std::string id) {
    return run(activate_plugin(registry_, id, install_dir(id), base(), app()));
  }

  // args defaults to JSON null, not an empty object.
  plugin_runtime::InvokeAnswer invoke(std::string plugin, std::string command, Json args = nullptr) {
    return run(plugin_runtime::invoke_plugin_command(registry_, access_, app(), std::move(plugin), std::move(command),
                                              std::move(args)));
  }

  bool is_registered(std::string_view id) {
    auto locked = registry_->lock_blocking();
    return locked->is_registered(id);
  }
  bool is_parked(std::string_view id) {
    auto locked = registry_->lock_blocking();
    return locked->is_parked(id);
  }
  std::optional<std::uint64_t> in_flight(std::string_view id) {
    auto locked = registry_->lock_blocking();
    return locked->in_flight_count(id);
  }

  // Returns a copy of the record, or nullopt when the store cannot be locked or has no record for
  // id.
  std::optional<ps::ManagedPlugin> record(std::string_view id) {
    auto locked = store_->lock();
    if (!locked) return std::nullopt;
    const auto* found = ps::get_managed_plugin(**locked, id);
    return found ? std::optional<ps::ManagedPlugin>(*found) : std::nullopt;
  }

  std::vector<Json> payloads(std::string_view event) const {
    std::vector<Json> out;
    for (const auto& e : sink_->events_named(event)) out.push_back(e.payload);
    return out;
  }
  // Waits until `count` events named `name` arrived (or a few seconds passed).
  bool wait_for(std::string_view name, std::size_t count = 1) const {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (sink_->events_named(name).size() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  template <class Pred>
  static bool eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  LogRecorder logs_;
  testing::TempXdgDirs xdg_;
  std::unique_ptr<os::Runtime> runtime_;
  shell::App app_;
  std::shared_ptr<plugin_runtime::SessionStrikes> strikes_ = std::make_shared<plugin_runtime::SessionStrikes>();
  std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry_;
  std::shared_ptr<ps::SharedPluginStore> store_;
  std::shared_ptr<StoreAccess> access_;
  std::shared_ptr<shell::RecordingInterfaceSink> sink_ = std::make_shared<shell::RecordingInterfaceSink>();
  std::shared_ptr<HandlerBus> bus_ = std::make_shared<HandlerBus>();
};

}  // namespace zelk::host::test
