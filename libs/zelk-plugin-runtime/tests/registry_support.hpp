/*
 * Builds a shared test harness around a real plugin registry. RegistryEnv constructs its members
 * in declaration order: the temporary directory, then the runtime, then the app on the runtime's
 * executor, then the registry over the session strikes, blocking executor and timings. After that,
 * the constructor hands the recording sink and shared services to the app. Tests drive coroutines
 * through run(), which blocks on the runtime and raises a failed task as an exception; helpers
 * that need the registry directly take lock_blocking from the test thread. ScriptedStore supplies
 * the refusals that invocations consult, and unload_plugin replays the host's lock order so drain
 * and park can be exercised.
 */
#pragma once
// What the registry, invocation and dispatch tests share: a real runtime (workers and a
// blocking pool), an app whose interface events are recorded, a registry with short limits,
// a store view the test steers, static plugins made of lambdas, and a log capture.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "loader_support.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/plugin_runtime/invoke.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/recording_interface_sink.hpp"
#include "zelk/testing/temp_dirs.hpp"
#include "zelk_fixture_plugins.hpp"

namespace zelk::plugin_runtime::test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The store's answers, as a test sets them; quarantines are recorded and then refuse.
class ScriptedStore final : public PluginStoreAccess {
 public:
  struct Quarantine {
    std::string plugin_id;
    QuarantineCause cause;
    std::string last_error;
  };

  // A poisoned store fails every lookup with an error. Otherwise it returns the refusal last set
  // for the id, or none.
  std::expected<std::optional<InvocationRefusal>, std::string> invocation_block(std::string_view plugin_id) override {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(std::string("poisoned lock: another task failed inside"));
    if (auto it = refusals_.find(std::string(plugin_id)); it != refusals_.end()) return it->second;
    return std::nullopt;
  }

  // Records the call and from then on refuses the id as Quarantined. It always reports success.
  std::optional<std::expected<void, std::string>> quarantine(std::string_view plugin_id, QuarantineCause cause,
                                                             std::string last_error) override {
    std::lock_guard lock(mutex_);
    quarantines_.push_back({std::string(plugin_id), cause, last_error});
    refusals_[std::string(plugin_id)] =
        InvocationRefusal{plugin_api::BlockReason::Quarantined, "Plugin '" + std::string(plugin_id) + "' is quarantined"};
    return std::expected<void, std::string>{};
  }

  // Replaces any earlier refusal for the id, including one set by quarantine.
  void refuse(std::string id, InvocationRefusal refusal) {
    std::lock_guard lock(mutex_);
    refusals_[std::move(id)] = std::move(refusal);
  }
  // Poisoning affects only invocation_block; quarantine calls are still recorded.
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }
  std::vector<Quarantine> quarantines() const {
    std::lock_guard lock(mutex_);
    return quarantines_;
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, InvocationRefusal> refusals_;
  std::vector<Quarantine> quarantines_;
  bool poisoned_ = false;
};

// Records every log record of the process while it lives.
class LogRecorder {
 public:
  // Adding the sink here and removing it in the destructor limits capture to this object's
  // lifetime. Copying is deleted so each add is matched by exactly one remove.
  LogRecorder() { core::add_sink(sink_, core::SinkFormat::Own); }
  ~LogRecorder() { core::remove_sink(sink_); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  // Each call copies the records as they are now, so contains and index_of rescan on every use.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : sink_->records()) out.push_back(r.message);
    return out;
  }
  bool contains(std::string_view text) const {
    for (const auto& m : messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Index of the first message containing `text`, or -1.
  long index_of(std::string_view text) const {
    // The signed result allows -1 as the not-found value.
    const auto all = messages();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].find(text) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
  }

 private:
  std::shared_ptr<core::CaptureSink> sink_ = std::make_shared<core::CaptureSink>();
};

// Only the sync handler is set, so the command has no async starter.
inline std::shared_ptr<PluginCommand> sync_command(std::string name, PluginCommand::SyncHandler handler) {
  auto c = std::make_shared<PluginCommand>();
  c->name = std::move(name);
  c->sync = std::move(handler);
  return c;
}

inline std::shared_ptr<PluginCommand> async_command(std::string name, PluginCommand::AsyncStarter start,
                                                    bool long_running = false) {
  // Only the starter is set, and long_running stays false unless asked for.
  auto c = std::make_shared<PluginCommand>();
  c->name = std::move(name);
  c->start = std::move(start);
  c->long_running = long_running;
  return c;
}

// The id is spliced into the JSON text as given and the name becomes "Static <id>". The two
// trailing members are left empty.
inline StaticPluginObject static_object(std::string_view id) {
  return StaticPluginObject{R"({"id":")" + std::string(id) + R"(","name":"Static )" + std::string(id) +
                                R"(","version":"0.0.1","description":"","author":""})",
                            {},
                            {}};
}

enum class UnloadOutcome : std::uint8_t { Unloaded, Parked };

// The unload protocol as the host's lifecycle runs it around the registry's
// drain: lifecycle lock; unregister under the registry lock (a parked id
// refused); drain without it; park under it when needed.
inline boost::asio::awaitable<std::expected<UnloadOutcome, std::string>> unload_plugin(
    std::shared_ptr<SharedPluginRegistry> registry, std::optional<shell::AppHandle> app, std::string plugin_id) {
  std::shared_ptr<core::AsyncMutex> lifecycle;
  {
    auto locked = co_await registry->lock();
    lifecycle = locked->plugin_lifecycle_lock(plugin_id);
  }
  // The per-id guard lives until the coroutine ends, so a second unload of the same id waits even
  // while the drain runs without the registry lock.
  auto lifecycle_guard = co_await lifecycle->lock();
  std::optional<RegisteredPlugin> entry;
  {
    auto locked = co_await registry->lock();
    // A parked id is refused before unregistering, so its parked entry is left untouched.
    if (locked->is_parked(plugin_id)) {
      co_return std::unexpected(parked_library_text(plugin_id, ParkedTextForm::Unload));
    }
    auto removed = locked->unregister_plugin(plugin_id);
    if (!removed) co_return std::unexpected(removed.error());
    entry.emplace(std::move(*removed));
  }
  // drain_and_unload_plugin returns a library to park, or nothing once it is fully unloaded. A
  // missing app is passed as null.
  auto parked = co_await drain_and_unload_plugin(std::move(*entry), registry->timings(), app ? &*app : nullptr);
  if (!parked) co_return UnloadOutcome::Unloaded;
  // The registry lock is taken again for parking because the drain ran without it.
  auto locked = co_await registry->lock();
  locked->park(std::move(*parked));
  co_return UnloadOutcome::Parked;
}

class RegistryEnv : public ::testing::Test {
 protected:
  // Calls time out after 500 ms, and a drain gives up after 5 s while polling every 5 ms.
  static Timings short_timings() {
    Timings t;
    t.invoke_limit = 500ms;
    t.drain_limit = 5s;
    t.drain_poll = 5ms;
    return t;
  }

  // The registry is built from strikes_ in the initializer list, so strikes_ must stay declared
  // before registry_.
  explicit RegistryEnv(Timings timings = short_timings())
      : temp_(std::move(*testing::TempDir::create("zelk-registry-"))),
        runtime_(std::move(*os::Runtime::create(os::RuntimeOptions{2, 4}))),
        app_(runtime_->executor(), temp_app_options(temp_.path())),
        registry_(new_plugin_registry(RegistryOptions{strikes_, runtime_->blocking_executor(), timings})) {
    app_.handle().add_interface_sink(sink_);
    app_.handle().manage(strikes_);
    app_.handle().manage(std::static_pointer_cast<PluginEventBus>(bus_));
    app_.handle().manage(capabilities_);
  }

  // This body runs before the members' destructors, so the runtime stops while the app and
  // registry still exist.
  ~RegistryEnv() override { runtime_->stop(); }

  shell::AppHandle app() const { return app_.handle(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // A failed task becomes an exception, so callers see only the task's own value.
    auto result = runtime_->block_on(std::move(task));
    if (!result) throw std::runtime_error("task failed: " + result.error());
    return std::move(*result);
  }

  InvokeAnswer invoke(std::string plugin, std::string command, Json args = nullptr,
                      std::shared_ptr<PluginStoreAccess> store = nullptr) {
    // With no store given, the fixture's ScriptedStore answers.
    if (!store) store = store_;
    return run(invoke_plugin_command(registry_, store, app(), std::move(plugin), std::move(command), std::move(args)));
  }

  // Loads a fixture library into the registry; returns its id.
  std::string load(const char* library) {
    auto context = new_plugin_context(app(), app_data_dir_, services_);
    auto registry = registry_;
    // The coroutine takes its inputs by value, so copies live in its frame across each co_await. A
    // failed registration is reported as a test failure, and "" is returned.
    auto loaded = run([](std::shared_ptr<SharedPluginRegistry> reg, std::filesystem::path path,
                         PluginContext ctx) -> boost::asio::awaitable<std::expected<std::string, plugin_api::PluginError>> {
      auto locked = co_await reg->lock();
      co_return co_await register_loaded_plugin(*locked, std::move(path), std::move(ctx));
    }(registry, library, context));
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().message);
    return loaded.value_or("");
  }

  std::expected<std::string, plugin_api::PluginError> add_static(
      std::string id, std::vector<std::shared_ptr<PluginCommand>> commands) {
    // Locks from the test thread without a coroutine, for quick registry edits between runs.
    auto locked = registry_->lock_blocking();
    return locked->register_static_plugin(id, static_object(id), std::move(commands));
  }

  std::optional<std::uint64_t> in_flight(std::string_view id) {
    auto locked = registry_->lock_blocking();
    // Hands back the registry's in-flight answer for the id unchanged.
    return locked->in_flight_count(id);
  }

  std::vector<Json> payloads(std::string_view event) const {
    std::vector<Json> out;
    for (const auto& e : sink_->events_named(event)) out.push_back(e.payload);
    return out;
  }

  // Names of the plugin-system notices in the order the interface got them.
  std::vector<std::string> notice_names() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) {
      // rfind(…, 0) keeps only names that start with "plugin:".
      if (e.name.rfind("plugin:", 0) == 0) out.push_back(e.name);
    }
    return out;
  }

  testing::TempDir temp_;
  std::unique_ptr<os::Runtime> runtime_;
  shell::App app_;
  std::filesystem::path app_data_dir_ = *app_.handle().paths().app_data_dir();
  std::shared_ptr<RecordingBus> bus_ = std::make_shared<RecordingBus>();
  std::shared_ptr<CapabilityRegistry> capabilities_ = std::make_shared<CapabilityRegistry>();
  PluginServices services_{bus_, nullptr, nullptr, capabilities_, std::make_shared<DispatcherSlot>()};
  std::shared_ptr<shell::RecordingInterfaceSink> sink_ = std::make_shared<shell::RecordingInterfaceSink>();
  // Declared before registry_, which is constructed from it.
  std::shared_ptr<SessionStrikes> strikes_ = std::make_shared<SessionStrikes>();
  std::shared_ptr<SharedPluginRegistry> registry_;
  std::shared_ptr<ScriptedStore> store_ = std::make_shared<ScriptedStore>();
};

}  // namespace zelk::plugin_runtime::test
