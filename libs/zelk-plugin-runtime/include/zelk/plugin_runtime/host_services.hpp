#pragma once
// The host services a plugin context hands out, as interfaces. Their implementations live in
// the host (event bus, download registry, catalogue client) and in the plugin registry
// (dispatcher); this library only holds them, so its dependencies keep pointing one way.
//
// Every interface here may be called from any thread; implementations guard themselves.
// Each service view carries `as_any()`, a type-erased pointer to the implementing object, so
// code built against the same host types can downcast (`std::any_cast<Concrete*>`).

#include <any>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelk/plugin_api/metadata.hpp"
#include "zelk/plugin_api/records.hpp"

namespace zelk::plugin_runtime {

// An event handler: called on the emitting thread with the parsed payload; an error is logged
// by the bus. Must be thread-safe.
using PluginEventHandler = std::function<std::expected<void, std::string>(const nlohmann::ordered_json& payload)>;

// The emitting view of the event bus handed to plugins.
class HostEventSink {
 public:
  virtual ~HostEventSink() = default;
  // Runs the host handlers of `event`, then forwards it to the interface. Never fails.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  virtual std::any as_any() = 0;
};

// The whole event bus as the context uses it.
class PluginEventBus : public HostEventSink {
 public:
  // A handler owned by `plugin_id`; removed by `clear_plugin_handlers`.
  virtual void subscribe_plugin_handler(std::string_view plugin_id, std::string_view event,
                                        PluginEventHandler handler) = 0;
  // A handler without owner; stays until the process ends.
  virtual void subscribe_host_handler(std::string_view event, PluginEventHandler handler) = 0;
  // Removes every handler owned by `plugin_id`; returns how many.
  virtual std::size_t clear_plugin_handlers(std::string_view plugin_id) = 0;
};

// The download registry as plugins reach it. Record texts are `DownloadInfo` JSON; invalid
// texts are logged and ignored by the registry.
class DownloadSessionHost {
 public:
  virtual ~DownloadSessionHost() = default;
  virtual void register_session_json(std::string_view info_json) = 0;
  virtual void update_session_json(std::string_view info_json) = 0;
  virtual void remove_download_session(std::string_view session_id) = 0;
  // JSON array texts of records; "[]" when serialising fails.
  [[nodiscard]] virtual std::string list_sessions_by_plugin_json(std::string_view plugin_id) = 0;
  [[nodiscard]] virtual std::string list_sessions_json() = 0;
  virtual std::any as_any() = 0;
};

// The catalogue client as plugins reach it.
class HostGraphQL {
 public:
  virtual ~HostGraphQL() = default;
  // Lazy: nothing happens until awaited. Yields the catalogue's content guess or an error text.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> guess_content(
      std::string query) = 0;
  virtual std::any as_any() = 0;
};

// One loaded plugin as the dispatcher lists it; copied from its current metadata.
struct PluginSummary {
  std::string id;
  std::string name;
  std::string version;
  plugin_api::PluginCapabilities capabilities;
  bool operator==(const PluginSummary&) const = default;
};

using PluginCommandOutcome = std::expected<nlohmann::ordered_json, plugin_api::PluginError>;

// How plugins list the loaded plugins and call each other's commands. The registry provides
// the implementation and installs it in the dispatcher slot once loading has ended.
class PluginDispatcher {
 public:
  virtual ~PluginDispatcher() = default;
  // Blocks; call from a worker thread or a plain thread, never from a single-threaded runtime.
  [[nodiscard]] virtual std::vector<PluginSummary> plugin_summaries() = 0;
  // Lazy: returns at once, runs when awaited on the awaiting task. Panics of the called command
  // are not caught here.
  [[nodiscard]] virtual boost::asio::awaitable<PluginCommandOutcome> dispatch_command(std::string plugin_id,
                                                                                      std::string command,
                                                                                      nlohmann::ordered_json args) = 0;
};

}  // namespace zelk::plugin_runtime
