#pragma once
// Opening a plugin library and handing its object and commands over.
//
// `load_plugin_library` opens the library, resolves its interface, checks the
// contract edition, reads and checks the metadata (the id is validated before
// any path is built from it), creates the object, initialises it with a
// context scoped to its id and collects its commands. On every failure the
// library is closed again; no plugin code runs after that. What it returns
// owns library, object and commands, and frees them in the right order: the
// commands, then the object, then the library.
//
// Threads: loading blocks and runs plugin code, so it belongs on the
// "zelk-plugin-dlopen" thread (load_thread.hpp), never on a runtime worker.
// A loaded plugin's objects are then used from any thread; the owner
// serialises lifetime changes (drop, unload) itself.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/os/dynamic_library.hpp"
#include "zelk/plugin_api/abi.h"
#include "zelk/plugin_api/records.hpp"
#include "zelk/plugin_runtime/context.hpp"

namespace zelk::plugin_runtime {

inline constexpr std::uint32_t kPluginApiVersion = ZELK_PLUGIN_API_VERSION;

// How a call into plugin code ended when it did not succeed.
struct PluginCallFailure {
  enum class Kind : std::uint8_t {
    Message,  // PluginError shown bare
    Plugin,   // PluginError shown as "Plugin error: " + message
    Panicked, // an exception caught inside the plugin; `message` is its text
  };
  Kind kind = Kind::Message;
  std::string message;

  [[nodiscard]] bool panicked() const noexcept { return kind == Kind::Panicked; }
  // The PluginError of the two error kinds (a panic reads as Message).
  [[nodiscard]] plugin_api::PluginError as_plugin_error() const;
  bool operator==(const PluginCallFailure&) const = default;
};

// A command's JSON text, or how it failed.
using PluginCallResult = std::expected<std::string, PluginCallFailure>;
using PluginCallStatus = std::expected<void, PluginCallFailure>;

// One running asynchronous call. Shared by the caller and the plugin's
// completion; any thread.
class AsyncCommandCall {
 public:
  // Asks the plugin to stop early; the completion still arrives once.
  void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
  [[nodiscard]] bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  [[nodiscard]] bool completed() const noexcept { return completed_.load(std::memory_order_acquire); }

 private:
  friend struct AsyncCallAccess;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> completed_{false};
};

// Called once with the result, on whichever thread the plugin completes from
// (possibly inside `start_async` itself). Must not throw.
using AsyncCompletionHandler = std::function<void(PluginCallResult)>;

// One command of a loaded plugin. Owns the plugin's callable and releases it
// when dropped, so it must be dropped before its library is closed (the
// owning LoadedLibraryPlugin sees to that). Calls may run on any thread, also
// at the same time.
class LibraryCommand {
 public:
  explicit LibraryCommand(plugin_api::PluginCommand raw) noexcept : raw_(raw) {}
  LibraryCommand(LibraryCommand&& other) noexcept;
  LibraryCommand& operator=(LibraryCommand&& other) noexcept;
  LibraryCommand(const LibraryCommand&) = delete;
  LibraryCommand& operator=(const LibraryCommand&) = delete;
  ~LibraryCommand();

  [[nodiscard]] std::string_view name() const noexcept;
  [[nodiscard]] bool is_async() const noexcept { return raw_.handler.kind == plugin_api::COMMAND_HANDLER_ASYNC; }
  [[nodiscard]] bool long_running() const noexcept { return raw_.long_running; }

  // A synchronous command, run on the calling thread. Calling an asynchronous
  // command this way is a Message failure.
  [[nodiscard]] PluginCallResult call_sync(std::string_view args_json) const;
  // Starts an asynchronous command; `on_done` gets its one result. Starting a
  // synchronous command this way runs it inline and completes at once.
  std::shared_ptr<AsyncCommandCall> start_async(std::string_view args_json, AsyncCompletionHandler on_done) const;

 private:
  void release() noexcept;
  plugin_api::PluginCommand raw_{};
};

// The plugin object (address and table).
struct PluginInstance {
  void* object = nullptr;
  const plugin_api::PluginTable* table = nullptr;
};

// What a successful load hands over. Owned by one registry entry; move-only.
struct LoadedLibraryPlugin {
  LoadedLibraryPlugin() = default;
  LoadedLibraryPlugin(LoadedLibraryPlugin&& other) noexcept;
  LoadedLibraryPlugin& operator=(LoadedLibraryPlugin&& other) noexcept;
  LoadedLibraryPlugin(const LoadedLibraryPlugin&) = delete;
  LoadedLibraryPlugin& operator=(const LoadedLibraryPlugin&) = delete;
  // Drops commands, then the object (drop_plugin_instance), then closes.
  ~LoadedLibraryPlugin();

  std::string plugin_id;
  std::vector<LibraryCommand> commands;
  std::filesystem::path library_path;
  PluginInstance instance;
  void (*destroy)(plugin_api::PluginBox*) = nullptr;  // absent: the host frees the object
  std::optional<os::DynamicLibrary> library;  // empty only once moved from
  plugin_api::PluginBox* box = nullptr;

  // The object's metadata text (borrowed while the object lives); empty once dropped.
  [[nodiscard]] std::string_view metadata_json() const;
  // `post_init` and `shutdown` of the object; any thread, never concurrently
  // with a drop.
  [[nodiscard]] PluginCallStatus post_init() const;
  [[nodiscard]] PluginCallStatus shutdown() const;

 private:
  void release() noexcept;
};

// Opens and initialises one plugin library (see the header's essay). `opened_path`
// is the file actually opened (an alias copy, or `library_path` itself); it is
// removed right after the open when it differs. `base` is the unscoped context.
// Blocking; the loader thread only.
[[nodiscard]] std::expected<LoadedLibraryPlugin, std::string> load_plugin_library(
    const std::filesystem::path& library_path, const std::filesystem::path& opened_path, PluginContext base);

// Frees the plugin object once: through `destroy` when the interface gave
// one, else its destructor entry and the process heap. Drops the commands
// first. The library stays open. Any thread; not concurrently with calls.
void drop_plugin_instance(LoadedLibraryPlugin& plugin) noexcept;

// The text of a caught panic (same rule as plugin_api::panic_payload_text).
[[nodiscard]] std::string panic_payload_message(std::exception_ptr payload) noexcept;

// Succeeds unless `stamp` is present and differs from the host's edition;
// the error is the version-mismatch text naming the stamp.
[[nodiscard]] std::expected<void, std::string> check_plugin_api_version(std::optional<std::uint32_t> stamp);

// "Plugin API version mismatch: host expects 6, plugin has {plugin}. ..."
[[nodiscard]] std::string api_version_mismatch_text(std::uint32_t plugin_version);

// The per-folder interface symbol for the folder holding `library_path`
// ("zelk_plugin_interface_zelk_server_plugin" for .../zelk-server/plugin.so).
[[nodiscard]] std::string suffixed_interface_symbol(const std::filesystem::path& library_path);

}  // namespace zelk::plugin_runtime
