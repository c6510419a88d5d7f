/*
 * Loads a plugin shared library and wraps the C-style interface it exports in owning C++ types.
 * load_plugin_library opens the library, finds the interface symbol (bare or folder-suffixed),
 * checks the API version, reads and validates the metadata, creates the object, initializes it
 * with a host built from the scoped context, and collects its commands; on a failure after
 * creation the CreatedObject guard frees the object without destroy or shutdown. LibraryCommand
 * owns one command's handler and name and runs it inline or through a heap-allocated completion
 * record. LoadedLibraryPlugin owns commands, object and library, and drop_plugin_instance tears
 * them down commands first.
 */
#include "zelk/plugin_runtime/loader.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "zelk/core/logging.hpp"
#include "zelk/os/text.hpp"
#include "zelk/os/threads.hpp"
#include "zelk/plugin_api/errors.hpp"
#include "zelk/plugin_api/ids.hpp"
#include "zelk/plugin_api/metadata.hpp"
#include "zelk/plugin_runtime/alias.hpp"
#include "zelk/plugin_runtime/host_bridge.hpp"

namespace zelk::plugin_runtime {

namespace api = plugin_api;

namespace {

// Function-local static, so the logger is built on first use and shared by every later call.
const core::Logger& log() {
  static const core::Logger logger = core::logger(core::target("plugins::loader"));
  return logger;
}

// Ownership of the buffer passes to the host: it is copied and then released with std::free, which
// is a no-op when ptr is null. A null pointer yields an empty string whatever len says.
std::string take(api::PluginString text) {
  std::string out = text.ptr == nullptr ? std::string{} : std::string(text.ptr, text.len);
  std::free(text.ptr);
  return out;
}

// Any code other than plugin error or panic, including unknown codes, becomes a plain Message
// failure; callers test for OK before calling this.
PluginCallFailure failure_of(std::uint32_t kind, std::string message) {
  switch (kind) {
    case api::PLUGIN_OUTCOME_PLUGIN_ERROR:
      return {PluginCallFailure::Kind::Plugin, std::move(message)};
    case api::PLUGIN_OUTCOME_PANICKED:
      return {PluginCallFailure::Kind::Panicked, std::move(message)};
    default:
      return {PluginCallFailure::Kind::Message, std::move(message)};
  }
}

PluginCallStatus status_of(api::PluginResult r) {
  // The message is taken before the kind is checked, so its buffer is freed on success as well as
  // on failure.
  std::string message = take(r.message);
  if (r.kind == api::PLUGIN_OUTCOME_OK) {
    return {};
  }
  return std::unexpected(failure_of(r.kind, std::move(message)));
}

PluginCallResult value_of(api::PluginValueResult r) {
  // Same order as status_of: the text is freed in every case, then becomes either the value or the
  // failure message.
  std::string text = take(r.text);
  if (r.kind == api::PLUGIN_OUTCOME_OK) {
    return text;
  }
  return std::unexpected(failure_of(r.kind, std::move(text)));
}

// Non-owning: the pointer is valid only while the storage behind the caller's string_view lives,
// which covers the synchronous plugin call it is passed to.
api::PluginStr borrowed(std::string_view text) noexcept { return {text.data(), text.size()}; }

// The object of an instance without `destroy`: destructor entry, then the
// heap block. Above 16-byte alignment the block starts at the address kept in
// the word before the object.
void free_object_ourselves(PluginInstance instance) noexcept {
  // Without both the object and its table nothing is known about the object, so nothing is run or
  // freed.
  if (instance.object == nullptr || instance.table == nullptr) {
    return;
  }
  if (instance.table->destructor != nullptr) {
    instance.table->destructor(instance.object);
  }
  // A zero-size object has no heap block to free; only its destructor runs.
  if (instance.table->size == 0) {
    return;
  }
  void* block = instance.object;
  // Example on a 64-bit target: align 32 reads the block start from the 8 bytes just before the
  // object; align 16 or less frees the object address itself. memcpy avoids an unaligned pointer
  // load.
  if (instance.table->align > 16) {
    std::memcpy(&block, static_cast<char*>(instance.object) - sizeof(void*), sizeof(void*));
  }
  std::free(block);
}

}  // namespace

// ---- failures ----------------------------------------------------------------

api::PluginError PluginCallFailure::as_plugin_error() const {
  // Only Plugin failures keep the plugin-error form; Panicked and Message failures both become
  // message errors.
  return kind == Kind::Plugin ? api::PluginError::from_plugin(message) : api::PluginError::from_message(message);
}

// ---- asynchronous calls ------------------------------------------------------

struct AsyncCallAccess {
  // What the plugin's completion handle points at; freed by `complete`.
  struct Pending {
    // Shared with the caller of start_async, who can read completion and cancellation state
    // through it after this record is gone.
    std::shared_ptr<AsyncCommandCall> call;
    AsyncCompletionHandler on_done;
  };

  // Called by the plugin when a started call finishes. The unique_ptr takes over the Pending
  // allocated in start_async, so it is freed on every path, including a throwing handler; the
  // completed flag is set before the handler runs.
  static void complete(void* self, api::PluginValueResult result) noexcept {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(self));
    auto outcome = value_of(result);
    pending->call->completed_.store(true, std::memory_order_release);
    // The function is noexcept and returns into plugin code, so a throwing handler is logged and
    // swallowed rather than propagated.
    try {
      pending->on_done(std::move(outcome));
    } catch (...) {
      core::log_with(log(), core::LogLevel::err, "asynchronous command completion handler threw",
                     {{"error", os::current_exception_text()}});
    }
  }

  static void mark_completed(AsyncCommandCall& call) noexcept {
    call.completed_.store(true, std::memory_order_release);
  }

  // Lets the plugin poll for cancellation through the same handle; the handle is usable only until
  // complete deletes the Pending.
  static bool is_cancelled(void* self) noexcept { return static_cast<Pending*>(self)->call->cancelled(); }

  // Every completion handed to a plugin points at this one table, so it needs static storage
  // duration.
  static constexpr api::PluginCompletionTable table{&complete, &is_cancelled};
};

// ---- LibraryCommand ----------------------------------------------------------

LibraryCommand::LibraryCommand(LibraryCommand&& other) noexcept : raw_(std::exchange(other.raw_, {})) {}

// The self-move check keeps release from freeing the handler that would then be moved back in.
LibraryCommand& LibraryCommand::operator=(LibraryCommand&& other) noexcept {
  if (this != &other) {
    release();
    raw_ = std::exchange(other.raw_, {});
  }
  return *this;
}

LibraryCommand::~LibraryCommand() { release(); }

// The kind field decides which table's release runs. raw_ is reset at the end, so a second call
// finds null pointers and frees only a null name.
void LibraryCommand::release() noexcept {
  const auto& h = raw_.handler;
  if (h.object != nullptr || h.sync_table != nullptr) {
    if (h.kind == api::COMMAND_HANDLER_SYNC) {
      if (h.sync_table != nullptr && h.sync_table->release != nullptr) {
        h.sync_table->release(h.object);
      }
    } else if (h.async_table != nullptr && h.async_table->release != nullptr) {
      h.async_table->release(h.object);
    }
  }
  // The name buffer belongs to this object and is released with std::free, matching take.
  std::free(raw_.name.ptr);
  raw_ = {};
}

std::string_view LibraryCommand::name() const noexcept {
  return raw_.name.ptr == nullptr ? std::string_view{} : std::string_view(raw_.name.ptr, raw_.name.len);
}

PluginCallResult LibraryCommand::call_sync(std::string_view args_json) const {
  // Async commands, or a sync command with no table, get a Message failure instead of a call.
  if (is_async() || raw_.handler.sync_table == nullptr) {
    return std::unexpected(
        PluginCallFailure{PluginCallFailure::Kind::Message, fmt::format("Command '{}' is asynchronous", name())});
  }
  api::PluginValueResult out{};
  // The plugin writes its outcome into out; value_of then takes and frees the returned text.
  raw_.handler.sync_table->call(&out, raw_.handler.object, borrowed(args_json));
  return value_of(out);
}

std::shared_ptr<AsyncCommandCall> LibraryCommand::start_async(std::string_view args_json,
                                                              AsyncCompletionHandler on_done) const {
  auto call = std::make_shared<AsyncCommandCall>();
  // A sync command runs inline: the call is marked completed and on_done runs on the calling
  // thread before the handle is returned.
  if (!is_async()) {
    auto result = call_sync(args_json);
    AsyncCallAccess::mark_completed(*call);
    on_done(std::move(result));
    return call;
  }
  // Raw allocation handed to the plugin as the completion context; it is freed only by
  // AsyncCallAccess::complete.
  auto* pending = new AsyncCallAccess::Pending{call, std::move(on_done)};
  raw_.handler.async_table->start(raw_.handler.object, borrowed(args_json),
                                  api::PluginCompletion{pending, &AsyncCallAccess::table});
  return call;
}

// ---- LoadedLibraryPlugin -----------------------------------------------------

LoadedLibraryPlugin::LoadedLibraryPlugin(LoadedLibraryPlugin&& other) noexcept
    : plugin_id(std::move(other.plugin_id)),
      commands(std::move(other.commands)),
      library_path(std::move(other.library_path)),
      instance(std::exchange(other.instance, {})),
      destroy(std::exchange(other.destroy, nullptr)),
      library(std::exchange(other.library, std::nullopt)),
      box(std::exchange(other.box, nullptr)) {
  // A moved-from vector is valid but unspecified, so it is cleared to leave the source holding no
  // commands to release.
  other.commands.clear();
}

LoadedLibraryPlugin& LoadedLibraryPlugin::operator=(LoadedLibraryPlugin&& other) noexcept {
  if (this != &other) {
    // This plugin's own commands, object and library are released before the other's are taken
    // over.
    release();
    plugin_id = std::move(other.plugin_id);
    commands = std::move(other.commands);
    other.commands.clear();
    library_path = std::move(other.library_path);
    instance = std::exchange(other.instance, {});
    destroy = std::exchange(other.destroy, nullptr);
    library = std::exchange(other.library, std::nullopt);
    box = std::exchange(other.box, nullptr);
  }
  return *this;
}

LoadedLibraryPlugin::~LoadedLibraryPlugin() { release(); }

// Commands and object run library code, so they are dropped before the library is closed; the
// close result is ignored.
void LoadedLibraryPlugin::release() noexcept {
  drop_plugin_instance(*this);
  if (library) {
    (void)library->close();
    library.reset();
  }
}

std::string_view LoadedLibraryPlugin::metadata_json() const {
  if (instance.object == nullptr) {
    return {};
  }
  // The returned text is neither copied nor freed here, unlike strings passed through take.
  auto text = instance.table->metadata(instance.object);
  return text.ptr == nullptr ? std::string_view{} : std::string_view(text.ptr, text.len);
}

PluginCallStatus LoadedLibraryPlugin::post_init() const {
  // Once drop_plugin_instance has cleared the object, post_init and shutdown both refuse with a
  // Message failure.
  if (instance.object == nullptr) {
    return std::unexpected(PluginCallFailure{PluginCallFailure::Kind::Message, "plugin instance already dropped"});
  }
  api::PluginResult out{};
  instance.table->post_init(&out, instance.object);
  return status_of(out);
}

PluginCallStatus LoadedLibraryPlugin::shutdown() const {
  if (instance.object == nullptr) {
    return std::unexpected(PluginCallFailure{PluginCallFailure::Kind::Message, "plugin instance already dropped"});
  }
  api::PluginResult out{};
  instance.table->shutdown(&out, instance.object);
  return status_of(out);
}

void drop_plugin_instance(LoadedLibraryPlugin& plugin) noexcept {
  // Callables are plugin objects too; they go before the object they may use.
  plugin.commands.clear();
  // The fields are cleared first, so the plugin afterwards looks dropped and a second call frees
  // nothing.
  auto instance = std::exchange(plugin.instance, {});
  auto* box = std::exchange(plugin.box, nullptr);
  // With destroy, the plugin frees object and box together: the box is refilled with the current
  // object and table, then handed back. If destroy is set but there is no box, nothing is freed
  // here.
  if (auto destroy = std::exchange(plugin.destroy, nullptr); destroy != nullptr) {
    if (box != nullptr) {
      box->object = instance.object;
      box->table = instance.table;
      destroy(box);
    }
    return;
  }
  // Without destroy the host runs the destructor and frees both object and box itself.
  free_object_ourselves(instance);
  std::free(box);
}

// ---- texts -------------------------------------------------------------------

std::string panic_payload_message(std::exception_ptr payload) noexcept {
  return api::panic_payload_text(std::move(payload));
}

std::string api_version_mismatch_text(std::uint32_t plugin_version) {
  return fmt::format(
      "Plugin API version mismatch: host expects {}, plugin has {}. Install an updated package from the "
      "marketplace. Developers can rebuild against the current zelk-plugin-api.",
      kPluginApiVersion, plugin_version);
}

std::expected<void, std::string> check_plugin_api_version(std::optional<std::uint32_t> stamp) {
  // An absent stamp passes; only a present stamp that differs from the host version fails.
  if (stamp && *stamp != kPluginApiVersion) {
    return std::unexpected(api_version_mismatch_text(*stamp));
  }
  return {};
}

// Example: a library at plugins/my-tool/libx.so gives directory "my-tool" and symbol prefix +
// "my_tool" + suffix. A directory name that changes under lossy UTF-8 conversion is dropped,
// leaving prefix + suffix.
std::string suffixed_interface_symbol(const std::filesystem::path& library_path) {
  std::string dir = library_path.parent_path().filename().string();
  if (os::to_utf8_lossy(dir) != dir) {
    dir.clear();
  }
  for (char& c : dir) {
    if (c == '-') {
      c = '_';
    }
  }
  return std::string(ZELK_PLUGIN_INTERFACE_SUFFIXED_PREFIX) + dir + ZELK_PLUGIN_INTERFACE_SUFFIXED_SUFFIX;
}

// ---- loading -----------------------------------------------------------------

namespace {

// Owns a created object until the hand-over; frees it the way a failed load
// must (never through `destroy`, never with `shutdown`).
struct CreatedObject {
  api::PluginBox* box = nullptr;
  PluginInstance instance;
  // Runs on every return of load_plugin_library after creation; after hand-over both fields are
  // cleared, so it frees nothing.
  ~CreatedObject() {
    free_object_ourselves(instance);
    std::free(box);
  }
};

}  // namespace

std::expected<LoadedLibraryPlugin, std::string> load_plugin_library(const std::filesystem::path& library_path,
                                                                   const std::filesystem::path& opened_path,
                                                                   PluginContext base) {
  // 1-3. Nothing to suppress around dlopen here: Linux shows no error dialogs.
  auto opened = os::DynamicLibrary::open(opened_path);
  // The alias is removed right after the open attempt, whether it succeeded or not.
  remove_dlopen_alias(opened_path, library_path);
  if (!opened) {
    return std::unexpected(fmt::format("Failed to load library '{}': {}", library_path.string(), opened.error()));
  }
  os::DynamicLibrary library = std::move(*opened);

  // 4. The bare symbol, else the per-folder one.
  auto symbol = library.symbol(ZELK_PLUGIN_INTERFACE_SYMBOL);
  if (!symbol) {
    const std::string suffixed = suffixed_interface_symbol(library_path);
    core::log_with(log(), core::LogLevel::debug, fmt::format("Bare symbol not found, trying suffixed: {}", suffixed));
    symbol = library.symbol(suffixed);
    if (!symbol) {
      // The reported error is that of the suffixed lookup.
      return std::unexpected(fmt::format("Plugin missing zelk_plugin_interface symbol: {}", symbol.error()));
    }
  }

  // 5-6.
  auto interface_fn = reinterpret_cast<api::PluginInterfaceFn>(*symbol);
  const api::PluginInterface* iface = interface_fn();
  if (iface == nullptr) {
    return std::unexpected(std::string("Plugin returned null interface"));
  }
  // Checked before any other member of the interface is called.
  if (iface->api_version != kPluginApiVersion) {
    return std::unexpected(api_version_mismatch_text(iface->api_version));
  }

  // 7-8. The text goes back to the plugin before anything can fail on it.
  const char* raw_metadata = iface->metadata_json();
  if (raw_metadata == nullptr) {
    return std::unexpected(std::string("Plugin returned null metadata JSON"));
  }
  std::string metadata_text = os::to_utf8_lossy(std::string_view(raw_metadata));
  // Freed right after the copy, before metadata parsing can return early.
  iface->free_string(raw_metadata);

  // 9-10. The id names directories and aliases, so it is checked here.
  std::string plugin_id;
  {
    auto metadata = api::read_plugin_metadata(metadata_text);
    if (!metadata) {
      return std::unexpected(fmt::format("Plugin metadata JSON deserialize failed: {}", metadata.error()));
    }
    plugin_id = metadata->id;
    // An invalid id stops the load before any object is created.
    if (auto valid = api::validate_plugin_id(plugin_id); !valid) {
      return std::unexpected(valid.error());
    }
    core::log_with(log(), core::LogLevel::info, fmt::format("    Plugin: {} v{}", metadata->name, metadata->version));
    core::log_with(log(), core::LogLevel::info, fmt::format("    Description: {}", metadata->description));
    // Later readers ask the object itself.
  }

  // 11-12.
  api::PluginBox* box = iface->create();
  if (box == nullptr) {
    return std::unexpected(std::string("Failed to create plugin instance"));
  }
  // From here every early return frees the object through the guard's destructor.
  CreatedObject created{box, PluginInstance{box->object, box->table}};

  // 13.
  auto scoped = base.for_plugin(plugin_id);
  if (!scoped) {
    return std::unexpected(scoped.error());
  }
  api::PluginResult init{};
  // The host given to initialize is built from the context scoped to this plugin's id.
  created.instance.table->initialize(&init, created.instance.object, make_plugin_host(std::move(*scoped)));
  if (auto status = status_of(init); !status) {
    // Panics and plugin-reported errors produce different texts; only the latter go through
    // plugin_error_text.
    if (status.error().panicked()) {
      return std::unexpected(
          fmt::format("Plugin '{}' panicked in initialize(): {}", plugin_id, status.error().message));
    }
    return std::unexpected(fmt::format("Plugin '{}' initialize() returned error: {}", plugin_id,
                                       api::plugin_error_text(status.error().as_plugin_error())));
  }

  // 14.
  api::PluginCommandList list{};
  created.instance.table->commands(&list, created.instance.object);
  // On failure only the message is taken; the items array is not read.
  if (list.kind != api::PLUGIN_OUTCOME_OK) {
    return std::unexpected(fmt::format("Plugin '{}' panicked in commands(): {}", plugin_id, take(list.message)));
  }
  // The message buffer is freed on success too.
  std::free(list.message.ptr);
  std::vector<LibraryCommand> commands;
  commands.reserve(list.len);
  for (std::size_t i = 0; i < list.len; ++i) {
    // Each LibraryCommand then owns the handler and name of its raw entry and releases them in its
    // destructor; only the array itself is freed below.
    commands.emplace_back(list.items[i]);
  }
  std::free(list.items);

  // 15.
  LoadedLibraryPlugin loaded;
  loaded.plugin_id = std::move(plugin_id);
  loaded.commands = std::move(commands);
  loaded.library_path = library_path;
  // The exchanges clear the guard, so its destructor leaves the handed-over object alone.
  loaded.instance = std::exchange(created.instance, {});
  // destroy may be null, in which case drop_plugin_instance frees the object itself.
  loaded.destroy = iface->destroy;
  loaded.library = std::move(library);
  loaded.box = std::exchange(created.box, nullptr);
  return loaded;
}

}  // namespace zelk::plugin_runtime
