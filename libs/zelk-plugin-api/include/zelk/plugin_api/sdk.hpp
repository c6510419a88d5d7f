#pragma once

// The C++ SDK for plugin authors.
//
// A plugin is one class derived from `sdk::Plugin` with a static
// `metadata_json()` (the PluginMetadata as JSON text) and a default
// constructor, exported once with ZELK_PLUGIN(Class). The host then:
//   1. reads the metadata, creates one object and calls `initialize` with the
//      plugin's `Host` (on the loader thread);
//   2. collects `commands()` once (loader thread);
//   3. calls `post_init`, the command handlers and finally `shutdown` from its
//      own threads; handlers of one command may run at the same time.
//
// Synchronous handlers return a JSON text or an `Error`. Asynchronous handlers
// get a `Completion` which they, or a thread of theirs, complete exactly once;
// a Completion dropped unused completes with an error, and a handler may
// watch `cancelled()` to stop early.
//
// Threads a plugin starts must have ended when its object is destroyed (join
// them in the destructor): the host closes the library right after.
//
// Exceptions never reach the host: whatever escapes `initialize`, `post_init`,
// `shutdown`, `commands` or a handler is caught here and handed over as the
// panicked outcome with the exception's text ("unknown panic payload" when it
// carries none).
//
// This SDK needs only the standard library, abi.h and the header-only error
// record, so it is compiled into each plugin (see zelk_add_plugin) and nothing
// of the host is linked in.

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/plugin_api/abi.h"
#include "zelk/plugin_api/records.hpp"

namespace zelk::plugin_api::sdk {

// The contract's error value: `Message` is shown bare, `Plugin` as
// "Plugin error: " + message.
using Error = PluginError;
static_assert(static_cast<std::uint32_t>(Error::Kind::Message) == PLUGIN_OUTCOME_MESSAGE);
static_assert(static_cast<std::uint32_t>(Error::Kind::Plugin) == PLUGIN_OUTCOME_PLUGIN_ERROR);

[[nodiscard]] inline Error message_error(std::string text) { return {Error::Kind::Message, std::move(text)}; }
[[nodiscard]] inline Error plugin_error(std::string text) { return {Error::Kind::Plugin, std::move(text)}; }

using Status = std::expected<void, Error>;
// A JSON value's text, or an error.
using JsonResult = std::expected<std::string, Error>;

// The text of a caught exception: what() of a std::exception, a thrown
// std::string or C string unchanged, else "unknown panic payload".
[[nodiscard]] std::string panic_text(const std::exception_ptr& error);

// Completes one asynchronous call. Move-only; any thread. The first
// `complete` wins and later ones are ignored.
class Completion {
 public:
  struct State;
  explicit Completion(std::shared_ptr<State> state) noexcept;
  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) noexcept = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion();

  void complete(JsonResult result);
  void ok(std::string json) { complete(std::move(json)); }
  void fail(Error error) { complete(std::unexpected(std::move(error))); }
  // Whether the host gave up on the call (also true once completed).
  [[nodiscard]] bool cancelled() const;

 private:
  std::shared_ptr<State> state_;
};

// Runs with the argument text; any thread, concurrently.
using SyncHandler = std::function<JsonResult(std::string_view args_json)>;
// Starts one call; completes `done` now or later, from any thread.
using AsyncHandler = std::function<void(std::string args_json, Completion done)>;

struct Command {
  std::string name;
  std::variant<SyncHandler, AsyncHandler> handler;
  bool long_running = false;  // asynchronous only: exempt from the invoke time limit

  static Command sync(std::string name, SyncHandler handler) { return {std::move(name), std::move(handler), false}; }
  static Command async(std::string name, AsyncHandler handler, bool long_running = false) {
    return {std::move(name), std::move(handler), long_running};
  }
};

enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct CapabilityInfo {
  std::string plugin_id;
  std::optional<std::string> primary_path;
  std::optional<std::string> secondary_path;
  std::uint8_t kind = 0;
};

// The plugin's view of the host: owns the C handle and releases it when
// dropped. Move-only; every call may come from any thread.
class Host {
 public:
  Host() = default;
  explicit Host(PluginHost raw) noexcept : raw_(raw) {}
  Host(Host&& other) noexcept;
  Host& operator=(Host&& other) noexcept;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  [[nodiscard]] bool valid() const noexcept { return raw_.table != nullptr; }
  [[nodiscard]] const PluginHost& raw() const noexcept { return raw_; }

  // Empty paths on an unscoped host.
  [[nodiscard]] std::filesystem::path app_data_dir() const;
  [[nodiscard]] std::filesystem::path data_dir() const;
  [[nodiscard]] std::filesystem::path cache_dir() const;
  [[nodiscard]] std::filesystem::path temp_dir() const;
  [[nodiscard]] std::filesystem::path config_dir() const;
  [[nodiscard]] std::filesystem::path plugins_dir() const;

  Status ensure_data_dir() const;
  Status ensure_cache_dir() const;
  Status ensure_temp_dir() const;
  Status ensure_config_dir() const;
  Status ensure_storage_dirs() const;

  // Sends an event through the host's event bus.
  void emit(std::string_view event, std::string_view json) const;
  void log(LogLevel level, std::string_view target, std::string_view message) const;

  void register_capability(const CapabilityInfo& info) const;
  [[nodiscard]] std::optional<CapabilityInfo> find_capability(std::uint8_t kind) const;

  // The handler runs on host threads until the plugin unloads.
  using EventHandler = std::function<Status(std::string_view payload_json)>;
  void subscribe_event(std::string_view event, EventHandler handler) const;

  // The shell's application handle (only for code built with the host's types).
  [[nodiscard]] const void* app_handle_any() const;

  // The download registry; calls do nothing when the host has none.
  void register_download_session(std::string_view download_info_json) const;
  void update_download_session(std::string_view download_info_json) const;
  void remove_download_session(std::string_view session_id) const;
  // JSON array texts; "[]" when the host has no registry.
  [[nodiscard]] std::string list_download_sessions_by_plugin(std::string_view plugin_id) const;
  [[nodiscard]] std::string list_download_sessions() const;

  // Called once with the outcome, on a host thread. Exceptions it throws are
  // dropped.
  using ResultHandler = std::function<void(JsonResult)>;
  // The loaded plugins as a JSON array text; none before the host installs
  // its dispatcher (it does so once loading has ended). Blocks.
  [[nodiscard]] std::optional<std::string> plugin_summaries() const;
  // Another plugin's command; completes with a Message error when no
  // dispatcher is installed yet.
  void dispatch_command(std::string_view plugin_id, std::string_view command, std::string_view args_json,
                        ResultHandler on_done) const;
  // The catalogue's content guess as JSON text.
  void guess_content(std::string_view query, ResultHandler on_done) const;

 private:
  PluginHost raw_{};
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Optional: keep the host for later calls.
  virtual Status initialize(Host host);
  // Optional.
  virtual Status post_init() { return {}; }
  // Optional.
  virtual Status shutdown() { return {}; }
  // Required: the plugin's commands, collected once after initialize.
  virtual std::vector<Command> commands() = 0;
};

namespace detail {

using Factory = Plugin* (*)();
using MetadataSource = std::string (*)();

// The C entries behind the interface record; each catches everything.
[[nodiscard]] const char* metadata_json_entry(MetadataSource metadata) noexcept;
void free_string_entry(const char* text) noexcept;
[[nodiscard]] PluginBox* create_entry(Factory factory, MetadataSource metadata) noexcept;
void destroy_entry(PluginBox* box) noexcept;

template <class T>
struct Entries {
  static Plugin* make() { return new T(); }
  static std::string metadata() { return T::metadata_json(); }
  static const char* metadata_json() noexcept { return metadata_json_entry(&metadata); }
  static PluginBox* create() noexcept { return create_entry(&make, &metadata); }
  static constexpr PluginInterface record{ZELK_PLUGIN_API_VERSION, &metadata_json, &free_string_entry, &create,
                                          &destroy_entry};
};

}  // namespace detail

}  // namespace zelk::plugin_api::sdk

#define ZELK_PLUGIN_EXPORT_AS_(symbol, Type)                                                          \
  extern "C" __attribute__((visibility("default"))) const ::zelk::plugin_api::PluginInterface* symbol( \
      void) {                                                                                         \
    return &::zelk::plugin_api::sdk::detail::Entries<Type>::record;                                    \
  }

// Required, once per plugin: exports `zelk_plugin_interface` for `Type`.
#define ZELK_PLUGIN(Type) ZELK_PLUGIN_EXPORT_AS_(zelk_plugin_interface, Type)

// Optional alternative: exports only "zelk_plugin_interface_<dir>_plugin",
// `dir` being the folder name with '-' written as '_'.
#define ZELK_PLUGIN_SUFFIXED(Type, dir) ZELK_PLUGIN_EXPORT_AS_(zelk_plugin_interface_##dir##_plugin, Type)
