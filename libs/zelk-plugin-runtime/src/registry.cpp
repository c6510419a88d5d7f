/*
 * Keeps the host's table of loaded plugins and their commands, keyed by plugin id and by (plugin
 * id, command name). Library and static plugins both become RegisteredPlugin entries whose object
 * sits behind a per-instance mutex; insert adds an entry plus its commands, each command sharing
 * the entry's in-flight counter. acquire_plugin_command raises that counter and returns an
 * InFlightGuard that lowers it, so an unload can wait for calls to drain. Unregistered entries are
 * handed back to the caller, while parked ones are remembered by id, block re-registration and
 * outlive the registry. SharedPluginRegistry puts the registry behind an async mutex reachable
 * through RegistryGuard.
 */
#include "zelk/plugin_runtime/registry.hpp"

#include <fmt/format.h>

#include "zelk/core/logging.hpp"
#include "zelk/plugin_runtime/invoke.hpp"

namespace zelk::plugin_runtime {
namespace {

// Each logger is a function-local static built on first use; the three targets separate general,
// load and dispatch messages.
const core::Logger& registry_log() {
  static const core::Logger log = core::logger(core::target("plugins::registry"));
  return log;
}

const core::Logger& load_log() {
  static const core::Logger log = core::logger(core::target("plugins::registry::load"));
  return log;
}

const core::Logger& dispatch_log() {
  static const core::Logger log = core::logger(core::target("plugins::registry::dispatch"));
  return log;
}

// Used by the catch-all handlers: the current exception becomes a Panicked failure carrying its
// text.
PluginCallFailure panic_failure(std::exception_ptr payload) {
  return PluginCallFailure{PluginCallFailure::Kind::Panicked, panic_payload_message(std::move(payload))};
}

// Unparsable metadata yields an empty id rather than an error.
std::string id_from_metadata(std::string_view metadata_json) {
  if (auto metadata = plugin_api::read_plugin_metadata(metadata_json)) {
    return metadata->id;
  }
  return {};
}

}  // namespace

// Example: plugin "notes" and command "save" give "plugin:notes:save".
std::string command_key(std::string_view plugin_id, std::string_view command) {
  return fmt::format("plugin:{}:{}", plugin_id, command);
}

std::string parked_library_text(std::string_view plugin_id, ParkedTextForm form) {
  // The unload form has always lacked the article; the interface matches these texts.
  const std::string_view drain = form == ParkedTextForm::Unload ? "unload drain timeout" : "an unload drain timeout";
  std::string_view next = "to remount it";
  if (form == ParkedTextForm::Registry) next = "to remount it (in-process remount is unsafe)";
  if (form == ParkedTextForm::Rollback) next = "before rolling back";
  // Example for id "notes" in the Registry form: "Plugin 'notes' library was parked after an
  // unload drain timeout; restart the app to remount it (in-process remount is unsafe)".
  return fmt::format("Plugin '{}' library was parked after {}; restart the app {}", plugin_id, drain, next);
}

std::shared_ptr<PluginCommand> library_plugin_command(const LibraryCommand& command) {
  auto out = std::make_shared<PluginCommand>();
  out->name = std::string(command.name());
  out->long_running = command.long_running();
  // The lambdas capture a raw pointer, so the returned command works only while the
  // LoadedLibraryPlugin holding this LibraryCommand lives and its command vector is unchanged.
  // Exactly one of start or sync is set.
  const LibraryCommand* raw = &command;
  if (command.is_async()) {
    out->start = [raw](std::string_view args, AsyncCompletionHandler done) {
      return raw->start_async(args, std::move(done));
    };
  } else {
    out->sync = [raw](std::string_view args) { return raw->call_sync(args); };
  }
  return out;
}

// ---- InFlightGuard ----------------------------------------------------------

InFlightGuard::InFlightGuard(std::string plugin_id, std::shared_ptr<const PluginCommand> command,
                             std::shared_ptr<InFlightCounter> counter) noexcept
    : plugin_id_(std::move(plugin_id)), command_(std::move(command)), counter_(std::move(counter)) {}

// The source's counter is nulled so only one guard ever decrements it.
InFlightGuard::InFlightGuard(InFlightGuard&& other) noexcept
    : plugin_id_(std::move(other.plugin_id_)),
      command_(std::move(other.command_)),
      counter_(std::exchange(other.counter_, nullptr)) {}

// This guard's count is released before it takes over the other's.
InFlightGuard& InFlightGuard::operator=(InFlightGuard&& other) noexcept {
  if (this != &other) {
    release();
    plugin_id_ = std::move(other.plugin_id_);
    command_ = std::move(other.command_);
    counter_ = std::exchange(other.counter_, nullptr);
  }
  return *this;
}

void InFlightGuard::release() noexcept {
  // The counter is cleared before decrementing, so a repeated release, such as the destructor
  // after an explicit release, decrements nothing.
  if (auto counter = std::exchange(counter_, nullptr)) {
    counter->fetch_sub(1, std::memory_order_acq_rel);
  }
}

// ---- RegisteredPlugin -------------------------------------------------------

RegisteredPlugin::RegisteredPlugin(LoadedLibraryPlugin loaded)
    : plugin_id_(loaded.plugin_id),
      library_path_(loaded.library_path),
      instance_(std::make_unique<Instance>()),
      is_static_(false) {
  // The instance lives on the heap, so its address and mutex stay fixed when the RegisteredPlugin
  // itself is moved, for example into parked storage.
  instance_->object.emplace<LoadedLibraryPlugin>(std::move(loaded));
}

RegisteredPlugin::RegisteredPlugin(std::string plugin_id, StaticPluginObject object)
    : plugin_id_(std::move(plugin_id)), instance_(std::make_unique<Instance>()), is_static_(true) {
  instance_->object.emplace<StaticPluginObject>(std::move(object));
}

// The loaded plugin's own destructor frees commands, object and library in order.
RegisteredPlugin::~RegisteredPlugin() = default;

std::string RegisteredPlugin::metadata_json() const {
  // The instance mutex keeps this read from overlapping post_init or shutdown on the same object;
  // any exception yields an empty string.
  std::lock_guard lock(instance_->mutex);
  try {
    if (const auto* loaded = std::get_if<LoadedLibraryPlugin>(&instance_->object)) {
      return std::string(loaded->metadata_json());
    }
    return std::get<StaticPluginObject>(instance_->object).metadata_json;
  } catch (...) {
    return {};
  }
}

PluginCallStatus RegisteredPlugin::post_init() const {
  std::lock_guard lock(instance_->mutex);
  try {
    if (const auto* loaded = std::get_if<LoadedLibraryPlugin>(&instance_->object)) {
      return loaded->post_init();
    }
    const auto& object = std::get<StaticPluginObject>(instance_->object);
    // A static plugin without a post_init hook succeeds.
    return object.post_init ? object.post_init() : PluginCallStatus{};
  } catch (...) {
    // Any exception, from the plugin hook or from the host side, is reported as a Panicked
    // failure.
    return std::unexpected(panic_failure(std::current_exception()));
  }
}

PluginCallStatus RegisteredPlugin::shutdown() const {
  std::lock_guard lock(instance_->mutex);
  try {
    if (const auto* loaded = std::get_if<LoadedLibraryPlugin>(&instance_->object)) {
      return loaded->shutdown();
    }
    const auto& object = std::get<StaticPluginObject>(instance_->object);
    return object.shutdown ? object.shutdown() : PluginCallStatus{};
  } catch (...) {
    return std::unexpected(panic_failure(std::current_exception()));
  }
}

// Static plugins yield an empty list; their commands arrive through register_static_plugin
// instead.
std::vector<std::shared_ptr<PluginCommand>> RegisteredPlugin::library_commands() const {
  std::vector<std::shared_ptr<PluginCommand>> out;
  std::lock_guard lock(instance_->mutex);
  if (const auto* loaded = std::get_if<LoadedLibraryPlugin>(&instance_->object)) {
    out.reserve(loaded->commands.size());
    for (const auto& command : loaded->commands) {
      out.push_back(library_plugin_command(command));
    }
  }
  return out;
}

// ---- PluginRegistry ---------------------------------------------------------

PluginRegistry::PluginRegistry(RegistryOptions options) : options_(std::move(options)) {
  // Afterwards options_.strikes is always set, whether or not the caller supplied one.
  if (!options_.strikes) {
    options_.strikes = std::make_shared<SessionStrikes>();
  }
}

// Commands go before the plugins whose libraries they point into. Parked
// libraries outlive the registry: a call still inside one may never return,
// so they are handed to a holder that is never freed.
PluginRegistry::~PluginRegistry() {
  commands_.clear();
  plugins_.clear();
  if (parked_entries_.empty()) return;
  static std::mutex keep_mutex;
  static auto* kept = new std::vector<RegisteredPlugin>();
  // Several registries may be destroyed on different threads, so the shared holder is filled under
  // its own mutex.
  std::lock_guard lock(keep_mutex);
  for (auto& entry : parked_entries_) kept->push_back(std::move(entry));
  parked_entries_.clear();
}

std::expected<std::string, plugin_api::PluginError> PluginRegistry::register_library_plugin(
    LoadedLibraryPlugin loaded) {
  RegisteredPlugin entry(std::move(loaded));
  // Commands are built after the entry owns the loaded plugin, so their raw pointers point into
  // the entry's heap instance, which does not move with the entry.
  auto commands = entry.library_commands();
  return insert(std::move(entry), std::move(commands));
}

std::expected<std::string, plugin_api::PluginError> PluginRegistry::register_static_plugin(
    std::string plugin_id, StaticPluginObject object, std::vector<std::shared_ptr<PluginCommand>> commands) {
  RegisteredPlugin entry(std::move(plugin_id), std::move(object));
  return insert(std::move(entry), std::move(commands));
}

std::expected<std::string, plugin_api::PluginError> PluginRegistry::insert(
    RegisteredPlugin entry, std::vector<std::shared_ptr<PluginCommand>> commands) {
  std::string id = entry.plugin_id();
  // An empty id falls back to the metadata id; if that also fails, the entry is registered under
  // the empty id.
  if (id.empty()) {
    id = id_from_metadata(entry.metadata_json());
  }
  // Parked ids are refused before the duplicate check.
  if (auto parked = parked_library_error(id); !parked) {
    return std::unexpected(parked.error());
  }
  // Replacing a live entry would free a library that running calls may still
  // be inside; the caller unloads (and drains) first.
  if (plugins_.contains(id)) {
    return std::unexpected(plugin_api::PluginError::from_message(fmt::format("Plugin '{}' is already loaded", id)));
  }

  std::vector<std::string> names;
  names.reserve(commands.size());
  for (auto& command : commands) {
    // Null commands are skipped.
    if (!command) continue;
    const auto key = command_key(id, command->name);
    load_log()->debug("    📝 Registering command: {}", key);
    names.push_back(command->name);
    auto name = command->name;
    // insert_or_assign lets a repeated command name replace its earlier entry, while names keeps
    // both, so the logged count counts every non-null command.
    commands_.insert_or_assign(std::pair{id, std::move(name)},
                               CommandEntry{id, std::move(command), entry.in_flight()});
  }
  const auto file_name = entry.library_path().filename().string();
  load_log()->info("✅ Plugin '{}' loaded from {} ({} command(s) registered): {}", id, file_name, names.size(),
                   debug_list(names));
  // The entry goes in last; the commands above already share its in-flight counter.
  plugins_.emplace(id, std::move(entry));
  return id;
}

std::optional<InFlightGuard> PluginRegistry::acquire_plugin_command(std::string_view plugin_id,
                                                                    std::string_view command) {
  auto it = commands_.find(std::pair{plugin_id, command});
  // A miss, or a found key whose id or name does not match, gives nullopt.
  if (it == commands_.end() || it->second.plugin_id != plugin_id || it->first.second != command) {
    return std::nullopt;
  }
  // The count is raised before the guard exists; the guard's release lowers it again.
  it->second.counter->fetch_add(1, std::memory_order_acq_rel);
  return InFlightGuard(it->second.plugin_id, it->second.command, it->second.counter);
}

std::vector<std::string> PluginRegistry::registered_command_names(std::string_view plugin_id) const {
  std::vector<std::string> names;
  // A lower bound with an empty name lands on the first key for this id, and the loop stops at the
  // first other id. Example: keys (a,x), (b,p), (b,q) with id b give p and q.
  for (auto it = commands_.lower_bound(std::pair{plugin_id, std::string_view{}});
       it != commands_.end() && it->first.first == plugin_id; ++it) {
    names.push_back(it->first.second);
  }
  return names;
}

std::vector<std::string> PluginRegistry::loaded_plugin_ids() const {
  std::vector<std::string> ids;
  ids.reserve(plugins_.size());
  for (const auto& [id, entry] : plugins_) {
    ids.push_back(id);
  }
  dispatch_log()->debug("🔍 Plugin registry contains {} plugins: {}", ids.size(), debug_list(ids));
  return ids;
}

bool PluginRegistry::is_registered(std::string_view plugin_id) const { return plugins_.contains(plugin_id); }

const RegisteredPlugin* PluginRegistry::find_plugin(std::string_view plugin_id) const {
  auto it = plugins_.find(plugin_id);
  return it == plugins_.end() ? nullptr : &it->second;
}

std::optional<plugin_api::PluginMetadata> PluginRegistry::loaded_plugin_metadata(std::string_view plugin_id) const {
  const auto* entry = find_plugin(plugin_id);
  if (entry == nullptr) return std::nullopt;
  auto metadata = plugin_api::read_plugin_metadata(entry->metadata_json());
  if (!metadata) {
    registry_log()->warn("skipping metadata of '{}': {}", plugin_id, metadata.error());
    return std::nullopt;
  }
  return std::move(*metadata);
}

std::map<std::string, plugin_api::PluginMetadata> PluginRegistry::loaded_plugin_metadata_map() const {
  std::map<std::string, plugin_api::PluginMetadata> out;
  for (const auto& [id, entry] : plugins_) {
    // Entries whose metadata fails to parse are left out, each with its own warning.
    if (auto metadata = loaded_plugin_metadata(id)) {
      out.emplace(id, std::move(*metadata));
    }
  }
  return out;
}

std::optional<std::filesystem::path> PluginRegistry::plugin_library_path(std::string_view plugin_id) const {
  const auto* entry = find_plugin(plugin_id);
  // Static plugins have no library path.
  if (entry == nullptr || entry->is_static()) return std::nullopt;
  return entry->library_path();
}

std::optional<std::uint64_t> PluginRegistry::in_flight_count(std::string_view plugin_id) const {
  const auto* entry = find_plugin(plugin_id);
  if (entry == nullptr) return std::nullopt;
  return entry->in_flight_count();
}

std::optional<PluginCallStatus> PluginRegistry::lock_plugin_instance(std::string_view plugin_id) const {
  // Runs the entry's post_init, which holds the instance mutex while it runs; nullopt when the id
  // is unknown.
  const auto* entry = find_plugin(plugin_id);
  if (entry == nullptr) return std::nullopt;
  return entry->post_init();
}

void PluginRegistry::record_plugin_load_time(std::string_view plugin_id) {
  // Recording again overwrites the earlier time.
  load_times_.insert_or_assign(std::string(plugin_id), std::chrono::steady_clock::now());
}

std::optional<std::chrono::steady_clock::time_point> PluginRegistry::plugin_load_time(
    std::string_view plugin_id) const {
  auto it = load_times_.find(plugin_id);
  if (it == load_times_.end()) return std::nullopt;
  return it->second;
}

std::size_t PluginRegistry::remove_commands(std::string_view plugin_id) {
  std::size_t removed = 0;
  auto it = commands_.lower_bound(std::pair{plugin_id, std::string_view{}});
  while (it != commands_.end() && it->first.first == plugin_id) {
    // erase returns the next element, so the loop walks exactly the contiguous run of keys for
    // this id.
    it = commands_.erase(it);
    ++removed;
  }
  return removed;
}

std::expected<RegisteredPlugin, std::string> PluginRegistry::unregister_plugin(std::string_view plugin_id) {
  auto it = plugins_.find(plugin_id);
  if (it == plugins_.end()) {
    return std::unexpected(fmt::format("Plugin not loaded: {}", plugin_id));
  }
  if (it->second.is_static()) {
    return std::unexpected(
        fmt::format("Plugin '{}' is statically linked and cannot be unloaded at runtime", plugin_id));
  }
  registry_log()->info("🔌 Unloading plugin '{}' — removing from registry ({} command(s) in flight)", plugin_id,
                       it->second.in_flight_count());
  // Commands go first, so no new call can be acquired; calls already running keep their guards.
  const auto removed = remove_commands(plugin_id);
  registry_log()->debug("  Deregistered {} command(s) for plugin '{}'", removed, plugin_id);
  // The entry is returned rather than destroyed, so the caller can wait for its in-flight count to
  // drain before dropping or parking it.
  RegisteredPlugin entry = std::move(it->second);
  plugins_.erase(it);
  registry_log()->info("  Plugin '{}' removed from registry — awaiting drain", plugin_id);
  return entry;
}

std::vector<RegisteredPlugin> PluginRegistry::release_all_plugins() {
  std::vector<RegisteredPlugin> entries;
  for (auto& [id, entry] : plugins_) {
    // Every entry is returned undropped, still owning its library, after its commands are removed.
    remove_commands(id);
    entries.push_back(std::move(entry));
  }
  plugins_.clear();
  return entries;
}

void PluginRegistry::shutdown_after_post_init_failure(std::string_view plugin_id) {
  // Commands are removed even when the plugin is not found; a failing shutdown is only logged, and
  // the entry is destroyed when this function returns.
  remove_commands(plugin_id);
  auto it = plugins_.find(plugin_id);
  if (it == plugins_.end()) return;
  RegisteredPlugin entry = std::move(it->second);
  plugins_.erase(it);
  if (auto status = entry.shutdown(); !status) {
    if (status.error().panicked()) {
      registry_log()->warn("shutdown() panicked after post_init failure for '{}': {}", plugin_id,
                           status.error().message);
    } else {
      registry_log()->warn("shutdown() after post_init failure for '{}': {}", plugin_id,
                           plugin_api::plugin_error_text(status.error().as_plugin_error()));
    }
  }
}

void PluginRegistry::mark_plugin_parked(std::string_view plugin_id) { parked_.emplace(plugin_id); }

void PluginRegistry::park(RegisteredPlugin entry) {
  // The id is marked first so insert refuses it; the entry stays here until the registry is
  // destroyed, then moves to the permanent holder.
  mark_plugin_parked(entry.plugin_id());
  parked_entries_.push_back(std::move(entry));
}

bool PluginRegistry::is_parked(std::string_view plugin_id) const { return parked_.contains(plugin_id); }

std::vector<std::string> PluginRegistry::parked_plugin_ids() const { return {parked_.begin(), parked_.end()}; }

std::expected<void, plugin_api::PluginError> PluginRegistry::parked_library_error(std::string_view plugin_id) const {
  if (is_parked(plugin_id)) {
    return std::unexpected(plugin_api::PluginError::from_message(parked_library_text(plugin_id)));
  }
  return {};
}

std::shared_ptr<core::AsyncMutex> PluginRegistry::plugin_lifecycle_lock(std::string_view plugin_id) {
  // One lock per id, created on first request and never removed; the mutex guards only the map,
  // and the shared_ptr keeps each lock alive for its holders.
  std::lock_guard lock(lifecycle_mutex_);
  auto it = lifecycle_locks_.find(plugin_id);
  if (it == lifecycle_locks_.end()) {
    it = lifecycle_locks_.emplace(std::string(plugin_id), std::make_shared<core::AsyncMutex>()).first;
  }
  return it->second;
}

// ---- SharedPluginRegistry ---------------------------------------------------

SharedPluginRegistry::SharedPluginRegistry(RegistryOptions options)
    : registry_(options),
      strikes_(registry_.strikes()),
      timings_(options.timings),
      blocking_(options.blocking_executor) {}

boost::asio::awaitable<RegistryGuard> SharedPluginRegistry::lock() {
  // Waits asynchronously for the registry mutex; the guard gives access to registry_ until it is
  // dropped.
  auto guard = co_await mutex_.lock();
  co_return RegistryGuard(std::move(guard), registry_);
}

// Blocks the calling thread until the mutex is free.
RegistryGuard SharedPluginRegistry::lock_blocking() { return RegistryGuard(mutex_.lock_blocking(), registry_); }

std::optional<RegistryGuard> SharedPluginRegistry::try_lock() {
  // nullopt when the mutex is already held.
  auto guard = mutex_.try_lock();
  if (!guard) return std::nullopt;
  return RegistryGuard(std::move(*guard), registry_);
}

void SharedPluginRegistry::set_quarantine_follow_up(QuarantineFollowUp follow_up) {
  std::lock_guard lock(follow_up_mutex_);
  follow_up_ = std::move(follow_up);
}

QuarantineFollowUp SharedPluginRegistry::quarantine_follow_up() const {
  std::lock_guard lock(follow_up_mutex_);
  // Returns a copy made under the lock, so callers can run it without holding follow_up_mutex_.
  return follow_up_;
}

std::shared_ptr<SharedPluginRegistry> new_plugin_registry(RegistryOptions options) {
  return std::make_shared<SharedPluginRegistry>(std::move(options));
}

}  // namespace zelk::plugin_runtime
