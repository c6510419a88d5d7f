/*
 * Adapts a C++ Plugin to a C function-table interface. create_entry builds an Object holding the
 * plugin and its metadata text in malloc memory and pairs it with kPluginTable. The table's
 * entries forward the lifecycle and command-list calls, turning any thrown exception into a
 * panicked outcome. Text crosses the boundary either borrowed, as PluginStr views, or owned, as
 * malloc'd PluginString buffers that the receiver frees; on this side take does the freeing.
 * Commands are boxed behind release/call tables, and asynchronous ones get a Completion whose
 * shared, mutex-guarded State reports to the host exactly once. Host owns the host's handle,
 * releases it on destruction, and adapts directories, events, logging, capabilities, download
 * sessions and dispatch.
 */
#include "zelk/plugin_api/sdk.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace zelk::plugin_api::sdk {
namespace {

PluginString owned_text(std::string_view text) noexcept {
  PluginString out{nullptr, 0};
  // Empty text travels as a null pointer with length zero, so there is no allocation to free.
  if (text.empty()) {
    return out;
  }
  auto* p = static_cast<char*>(std::malloc(text.size()));
  // On allocation failure the text silently becomes empty rather than throwing, keeping the
  // function noexcept.
  if (p == nullptr) {
    return out;
  }
  // No terminating NUL is written; receivers must use len.
  std::memcpy(p, text.data(), text.size());
  out.ptr = p;
  out.len = text.size();
  return out;
}

// The view points into the caller's string, so the PluginStr is valid only while that string lives
// and is unchanged.
PluginStr borrowed(std::string_view text) noexcept { return PluginStr{text.data(), text.size()}; }

std::string_view view(PluginStr text) noexcept {
  return text.ptr == nullptr ? std::string_view{} : std::string_view(text.ptr, text.len);
}

std::string take(PluginString text) {
  // take consumes the buffer: it copies the bytes, then frees the pointer, so a PluginString must
  // go through it at most once.
  std::string out = text.ptr == nullptr ? std::string{} : std::string(text.ptr, text.len);
  std::free(text.ptr);
  return out;
}

void write_status(PluginResult* out, const Status& status) noexcept {
  if (status) {
    *out = PluginResult{PLUGIN_OUTCOME_OK, {nullptr, 0}};
  } else {
    *out = PluginResult{static_cast<std::uint32_t>(status.error().kind), owned_text(status.error().message)};
  }
}

void write_panic(PluginResult* out, const std::exception_ptr& error) noexcept {
  std::string text;
  try {
    // panic_text can allocate while building its string, hence the inner try in a noexcept
    // function.
    text = panic_text(error);
  } catch (...) {
    // Out of memory while describing the panic: hand over an empty text.
  }
  *out = PluginResult{PLUGIN_OUTCOME_PANICKED, owned_text(text)};
}

PluginValueResult value_result(const JsonResult& result) noexcept {
  if (result) {
    return PluginValueResult{PLUGIN_OUTCOME_OK, owned_text(*result)};
  }
  return PluginValueResult{static_cast<std::uint32_t>(result.error().kind), owned_text(result.error().message)};
}

PluginValueResult panic_value(const std::exception_ptr& error) noexcept {
  // Reuses write_panic so both result shapes describe a panic the same way, then moves its owned
  // message into the value result.
  PluginResult r{};
  write_panic(&r, error);
  return PluginValueResult{r.kind, r.message};
}

Status read_status(const PluginResult& r) {
  if (r.kind == PLUGIN_OUTCOME_OK) {
    // A successful result may still carry a buffer; it is freed so nothing leaks.
    std::free(r.message.ptr);
    return {};
  }
  // Only PLUGIN_OUTCOME_PLUGIN_ERROR maps to Plugin; a panicked outcome or any other code becomes
  // a Message error.
  auto kind = r.kind == PLUGIN_OUTCOME_PLUGIN_ERROR ? Error::Kind::Plugin : Error::Kind::Message;
  return std::unexpected(Error{kind, take(r.message)});
}

// ---- the plugin object ------------------------------------------------------

struct Object {
  // Owns the plugin returned by the factory; destroying the Object destroys the plugin.
  std::unique_ptr<Plugin> plugin;
  // Kept here so metadata_entry can hand out a borrowed view that lives as long as the object.
  std::string metadata;
};

// ---- command callables -----------------------------------------------------

struct SyncCallable {
  SyncHandler handler;
};

struct AsyncCallable {
  AsyncHandler handler;
};

// Each release deletes the box made with new in commands_entry, destroying the handler it holds.
void release_sync(void* object) noexcept { delete static_cast<SyncCallable*>(object); }
void release_async(void* object) noexcept { delete static_cast<AsyncCallable*>(object); }

void call_sync(PluginValueResult* out, void* object, PluginStr args) noexcept {
  try {
    *out = value_result(static_cast<SyncCallable*>(object)->handler(view(args)));
  } catch (...) {
    *out = panic_value(std::current_exception());
  }
}

}  // namespace

struct Completion::State {
  explicit State(PluginCompletion c) noexcept : completion(c) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // A call nobody completed still gets its one completion.
  ~State() { finish(JsonResult(std::unexpected(message_error("asynchronous command ended without a result")))); }

  void finish(PluginValueResult result) noexcept {
    std::lock_guard lock(mutex);
    // Later completions are ignored, but the owned text they carry is freed so it does not leak.
    if (done) {
      std::free(result.text.ptr);
      return;
    }
    done = true;
    // Called while holding the mutex, so a concurrent cancelled() cannot touch the host's handle
    // after it has been completed.
    completion.table->complete(completion.self, result);
  }
  void finish(const JsonResult& result) noexcept { finish(value_result(result)); }

  bool cancelled() noexcept {
    std::lock_guard lock(mutex);
    // Once finished, the call reports itself as cancelled without asking the host, because the
    // host's handle is no longer valid.
    return done || completion.table->is_cancelled(completion.self);
  }

  PluginCompletion completion;
  // Guards `done` and every use of `completion`: the host's handle dies at
  // the completion, so no cancellation query may overlap it.
  std::mutex mutex;
  bool done = false;
};

namespace {

void start_async(void* object, PluginStr args, PluginCompletion completion) noexcept {
  std::shared_ptr<Completion::State> state;
  try {
    state = std::make_shared<Completion::State>(completion);
  } catch (...) {
    completion.table->complete(completion.self, panic_value(std::current_exception()));
    return;
  }
  try {
    // The handler receives its own copy of the arguments, because the borrowed PluginStr may not
    // outlive this call while the handler can finish later.
    static_cast<AsyncCallable*>(object)->handler(std::string(view(args)), Completion(state));
  } catch (...) {
    // finish drops this panic if the handler had already completed before throwing.
    state->finish(panic_value(std::current_exception()));
  }
}

constexpr SyncCommandTable kSyncTable{&release_sync, &call_sync};
constexpr AsyncCommandTable kAsyncTable{&release_async, &start_async};

void release_handler(const CommandHandler& h) noexcept {
  // Any kind other than COMMAND_HANDLER_SYNC is treated as asynchronous.
  if (h.kind == COMMAND_HANDLER_SYNC) {
    h.sync_table->release(h.object);
  } else {
    h.async_table->release(h.object);
  }
}

void free_list(PluginCommand* items, std::size_t len) noexcept {
  for (std::size_t i = 0; i < len; ++i) {
    release_handler(items[i].handler);
    // calloc zeroed every entry, so a name not yet assigned is a null pointer and freeing it does
    // nothing.
    std::free(items[i].name.ptr);
  }
  std::free(items);
}

// ---- plugin table entries --------------------------------------------------

void object_destructor(void* object) noexcept { std::destroy_at(static_cast<Object*>(object)); }

PluginStr metadata_entry(const void* object) noexcept { return borrowed(static_cast<const Object*>(object)->metadata); }

void initialize_entry(PluginResult* out, void* object, PluginHost host) noexcept {
  Host owned(host);
  try {
    write_status(out, static_cast<Object*>(object)->plugin->initialize(std::move(owned)));
  } catch (...) {
    write_panic(out, std::current_exception());
  }
}

void post_init_entry(PluginResult* out, void* object) noexcept {
  try {
    write_status(out, static_cast<Object*>(object)->plugin->post_init());
  } catch (...) {
    write_panic(out, std::current_exception());
  }
}

void shutdown_entry(PluginResult* out, void* object) noexcept {
  try {
    write_status(out, static_cast<Object*>(object)->plugin->shutdown());
  } catch (...) {
    write_panic(out, std::current_exception());
  }
}

void commands_entry(PluginCommandList* out, void* object) noexcept {
  *out = PluginCommandList{PLUGIN_OUTCOME_OK, {nullptr, 0}, nullptr, 0};
  PluginCommand* items = nullptr;
  std::size_t built = 0;
  try {
    auto commands = static_cast<Object*>(object)->plugin->commands();
    if (!commands.empty()) {
      // calloc rather than malloc: the zeroed entries keep free_list harmless for names that were
      // never set.
      items = static_cast<PluginCommand*>(std::calloc(commands.size(), sizeof(PluginCommand)));
      if (items == nullptr) {
        throw std::bad_alloc();
      }
    }
    for (auto& c : commands) {
      PluginCommand& item = items[built];
      if (auto* sync = std::get_if<SyncHandler>(&c.handler)) {
        item.handler.kind = COMMAND_HANDLER_SYNC;
        item.handler.object = new SyncCallable{std::move(*sync)};
        item.handler.sync_table = &kSyncTable;
      } else {
        item.handler.kind = COMMAND_HANDLER_ASYNC;
        item.handler.object = new AsyncCallable{std::move(std::get<AsyncHandler>(c.handler))};
        item.handler.async_table = &kAsyncTable;
      }
      // built is counted once the handler box exists and before the name is copied, so cleanup
      // releases every handler already made; owned_text cannot throw.
      ++built;
      item.name = owned_text(c.name);
      item.long_running = c.long_running;
    }
    out->items = items;
    out->len = built;
  } catch (...) {
    // Only the first built entries hold handlers; the rest are untouched zeros.
    free_list(items, built);
    PluginResult r{};
    write_panic(&r, std::current_exception());
    out->kind = r.kind;
    out->message = r.message;
  }
}

// The table carries the size and alignment of Object next to the entry points, so the host can see
// the layout of the memory behind a box.
constexpr PluginTable kPluginTable{&object_destructor, sizeof(Object), alignof(Object), &metadata_entry,
                                   &initialize_entry,  &post_init_entry, &shutdown_entry, &commands_entry};

}  // namespace

std::string panic_text(const std::exception_ptr& error) {
  try {
    // Rethrowing is the only way to inspect an exception_ptr; each catch clause picks the text for
    // one kind of payload.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // A thrown null C string gets the same fallback text as an unknown payload.
    return s == nullptr ? "unknown panic payload" : s;
  } catch (...) {
    return "unknown panic payload";
  }
}

// ---- Completion --------------------------------------------------------------

Completion::Completion(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

Completion::~Completion() = default;

void Completion::complete(JsonResult result) {
  // A Completion without state, such as a moved-from one, ignores completion.
  if (state_) {
    state_->finish(result);
  }
}

// No state counts as cancelled, telling the handler to stop working.
bool Completion::cancelled() const { return !state_ || state_->cancelled(); }

// ---- Host --------------------------------------------------------------------

Host::Host(Host&& other) noexcept : raw_(std::exchange(other.raw_, PluginHost{})) {}

Host& Host::operator=(Host&& other) noexcept {
  if (this != &other) {
    // The handle currently held is released before the other's is taken; the self-check stops a
    // handle from being released and then kept.
    if (raw_.table != nullptr) {
      raw_.table->release(raw_.self);
    }
    // The source is left with an empty PluginHost, so its destructor releases nothing.
    raw_ = std::exchange(other.raw_, PluginHost{});
  }
  return *this;
}

Host::~Host() {
  if (raw_.table != nullptr) {
    raw_.table->release(raw_.self);
  }
}

namespace {
std::filesystem::path as_path(PluginStr text) { return std::filesystem::path(std::string(view(text))); }

Status ensure_with(const PluginHost& raw, void (*entry)(PluginResult*, void*)) {
  PluginResult r{};
  // The entry writes an owned PluginResult, and read_status consumes its message buffer.
  entry(&r, raw.self);
  return read_status(r);
}
}  // namespace

// These directory entries return borrowed text, which is copied into the path.
std::filesystem::path Host::app_data_dir() const { return as_path(raw_.table->app_data_dir(raw_.self)); }
std::filesystem::path Host::data_dir() const { return as_path(raw_.table->data_dir(raw_.self)); }
std::filesystem::path Host::cache_dir() const { return as_path(raw_.table->cache_dir(raw_.self)); }
std::filesystem::path Host::temp_dir() const { return as_path(raw_.table->temp_dir(raw_.self)); }
std::filesystem::path Host::config_dir() const { return as_path(raw_.table->config_dir(raw_.self)); }
// Unlike the other directories, the plugins directory comes back as an owned buffer, so take is
// used to free it.
std::filesystem::path Host::plugins_dir() const { return std::filesystem::path(take(raw_.table->plugins_dir(raw_.self))); }

Status Host::ensure_data_dir() const { return ensure_with(raw_, raw_.table->ensure_data_dir); }
Status Host::ensure_cache_dir() const { return ensure_with(raw_, raw_.table->ensure_cache_dir); }
Status Host::ensure_temp_dir() const { return ensure_with(raw_, raw_.table->ensure_temp_dir); }
Status Host::ensure_config_dir() const { return ensure_with(raw_, raw_.table->ensure_config_dir); }
Status Host::ensure_storage_dirs() const { return ensure_with(raw_, raw_.table->ensure_storage_dirs); }

void Host::emit(std::string_view event, std::string_view json) const {
  HostEventSink sink = raw_.table->event_bus(raw_.self);
  // A host without an event bus drops the event silently.
  if (sink.table == nullptr) {
    return;
  }
  sink.table->emit(sink.self, borrowed(event), borrowed(json));
  // The sink is a separate handle fetched for each emit and must be released once used.
  sink.table->release(sink.self);
}

void Host::log(LogLevel level, std::string_view target, std::string_view message) const {
  raw_.table->context_log(raw_.self, static_cast<std::uint8_t>(level), borrowed(target), borrowed(message));
}

void Host::register_capability(const CapabilityInfo& info) const {
  // Value-initialised, so path views stay null when their has_ flag is false; all views borrow
  // from info for the duration of the call only.
  PluginCapabilityInfo c{};
  c.plugin_id = borrowed(info.plugin_id);
  c.has_primary_path = info.primary_path.has_value();
  if (info.primary_path) {
    c.primary_path = borrowed(*info.primary_path);
  }
  c.has_secondary_path = info.secondary_path.has_value();
  if (info.secondary_path) {
    c.secondary_path = borrowed(*info.secondary_path);
  }
  c.kind = info.kind;
  raw_.table->register_capability(raw_.self, &c);
}

std::optional<CapabilityInfo> Host::find_capability(std::uint8_t kind) const {
  PluginCapabilityRecord r{};
  // The record is filled only when the host reports a match; otherwise its buffers are still null
  // and nothing needs freeing.
  if (!raw_.table->find_capability(raw_.self, kind, &r)) {
    return std::nullopt;
  }
  CapabilityInfo info;
  info.plugin_id = take(r.plugin_id);
  // Both paths are taken whatever the has_ flags say, so every buffer the host allocated is freed.
  std::string primary = take(r.primary_path);
  std::string secondary = take(r.secondary_path);
  if (r.has_primary_path) {
    info.primary_path = std::move(primary);
  }
  if (r.has_secondary_path) {
    info.secondary_path = std::move(secondary);
  }
  info.kind = r.kind;
  return info;
}

namespace {
struct EventCallable {
  Host::EventHandler handler;
};

void call_event(PluginResult* out, void* context, PluginStr payload) noexcept {
  try {
    write_status(out, static_cast<EventCallable*>(context)->handler(view(payload)));
  } catch (...) {
    write_panic(out, std::current_exception());
  }
}

void release_event(void* context) noexcept { delete static_cast<EventCallable*>(context); }
}  // namespace

void Host::subscribe_event(std::string_view event, EventHandler handler) const {
  // Ownership of the box passes to the host, which must call release_event to delete it.
  auto* callable = new EventCallable{std::move(handler)};
  raw_.table->subscribe_event(raw_.self, borrowed(event), PluginEventHandler{callable, &call_event, &release_event});
}

const void* Host::app_handle_any() const { return raw_.table->app_handle_any(raw_.self); }

namespace {

template <class F>
void with_downloads(const PluginHost& raw, F f) {
  DownloadSessionHost d = raw.table->downloads(raw.self);
  // Without a download service every operation is a no-op, and the list queries keep their "[]"
  // default.
  if (d.table == nullptr) {
    return;
  }
  struct Release {
    DownloadSessionHost d;
    // The session handle is released when this scope ends, even if f throws.
    ~Release() { d.table->release(d.self); }
  } release{d};
  f(d);
}

// A completion made by the plugin for a host-side asynchronous call.
struct HostCallCompletion {
  Host::ResultHandler on_done;

  static void complete(void* self, PluginValueResult r) noexcept {
    // The completion owns itself: the unique_ptr deletes it after this single call, so the host
    // must complete it exactly once.
    std::unique_ptr<HostCallCompletion> c(static_cast<HostCallCompletion*>(self));
    try {
      // The text is taken before branching, so the buffer is freed on every path.
      std::string text = take(r.text);
      if (r.kind == PLUGIN_OUTCOME_OK) {
        c->on_done(std::move(text));
      } else if (r.kind == PLUGIN_OUTCOME_PLUGIN_ERROR) {
        c->on_done(std::unexpected(plugin_error(std::move(text))));
      } else {
        c->on_done(std::unexpected(message_error(std::move(text))));
      }
    } catch (...) {
      // Nobody to report to on a host thread; the handler owns its failures.
    }
  }
  // A host-side call made by the plugin is never reported as cancelled.
  static bool is_cancelled(void*) noexcept { return false; }
};

constexpr PluginCompletionTable kHostCallTable{&HostCallCompletion::complete, &HostCallCompletion::is_cancelled};

PluginCompletion host_call_completion(Host::ResultHandler on_done) {
  // The host receives ownership of the completion object, and it is deleted only when complete
  // runs.
  return PluginCompletion{new HostCallCompletion{std::move(on_done)}, &kHostCallTable};
}

}  // namespace

void Host::register_download_session(std::string_view json) const {
  with_downloads(raw_, [&](const DownloadSessionHost& d) { d.table->register_session_json(d.self, borrowed(json)); });
}

void Host::update_download_session(std::string_view json) const {
  with_downloads(raw_, [&](const DownloadSessionHost& d) { d.table->update_session_json(d.self, borrowed(json)); });
}

void Host::remove_download_session(std::string_view session_id) const {
  with_downloads(raw_,
                 [&](const DownloadSessionHost& d) { d.table->remove_download_session(d.self, borrowed(session_id)); });
}

std::string Host::list_download_sessions_by_plugin(std::string_view plugin_id) const {
  // Stays "[]" when no download service exists.
  std::string out = "[]";
  with_downloads(raw_, [&](const DownloadSessionHost& d) {
    out = take(d.table->list_sessions_by_plugin_json(d.self, borrowed(plugin_id)));
  });
  return out;
}

std::string Host::list_download_sessions() const {
  std::string out = "[]";
  with_downloads(raw_, [&](const DownloadSessionHost& d) { out = take(d.table->list_sessions_json(d.self)); });
  return out;
}

std::optional<std::string> Host::plugin_summaries() const {
  PluginDispatcher d = raw_.table->current_dispatcher(raw_.self);
  // The dispatcher is checked by its self pointer, and the handle is released after use.
  if (d.self == nullptr) {
    return std::nullopt;
  }
  std::string out = take(d.table->plugin_summaries(d.self));
  d.table->release(d.self);
  return out;
}

void Host::dispatch_command(std::string_view plugin_id, std::string_view command, std::string_view args_json,
                            ResultHandler on_done) const {
  PluginDispatcher d = raw_.table->current_dispatcher(raw_.self);
  if (d.self == nullptr) {
    // on_done runs synchronously here; on the dispatched path it runs later from
    // HostCallCompletion::complete.
    on_done(std::unexpected(message_error("no plugin dispatcher is installed yet")));
    return;
  }
  d.table->dispatch_command(d.self, borrowed(plugin_id), borrowed(command), borrowed(args_json),
                            host_call_completion(std::move(on_done)));
  // Releasing the dispatcher handle does not depend on when the command completes; on_done now
  // belongs to the completion.
  d.table->release(d.self);
}

void Host::guess_content(std::string_view query, ResultHandler on_done) const {
  HostGraphQL g = raw_.table->graphql(raw_.self);
  // Unlike the dispatcher, the GraphQL client is detected by a null table.
  if (g.table == nullptr) {
    on_done(std::unexpected(message_error("no catalogue client in this host")));
    return;
  }
  g.table->guess_content(g.self, borrowed(query), host_call_completion(std::move(on_done)));
  g.table->release(g.self);
}

// ---- Plugin ------------------------------------------------------------------

Status Plugin::initialize(Host host) {
  (void)host;
  // The default accepts any host and succeeds; the Host argument is destroyed on return, which
  // releases its handle.
  return {};
}

// ---- interface entries -------------------------------------------------------

namespace detail {

const char* metadata_json_entry(MetadataSource metadata) noexcept {
  try {
    std::string text = metadata();
    // Unlike PluginString, this copy includes the terminating NUL, for callers expecting a C
    // string; it must be freed with free_string_entry.
    auto* p = static_cast<char*>(std::malloc(text.size() + 1));
    if (p != nullptr) {
      std::memcpy(p, text.c_str(), text.size() + 1);
    }
    // A null pointer means either the allocation failed or metadata() threw.
    return p;
  } catch (...) {
    return nullptr;
  }
}

void free_string_entry(const char* text) noexcept { std::free(const_cast<char*>(text)); }

// The object lives in a malloc block, so a host that frees it itself (run the
// destructor entry, then free) handles it like `destroy` does.
PluginBox* create_entry(Factory factory, MetadataSource metadata) noexcept {
  // malloc only guarantees max_align_t alignment, so Object must not need more.
  static_assert(alignof(Object) <= alignof(std::max_align_t));
  auto* box = static_cast<PluginBox*>(std::malloc(sizeof(PluginBox)));
  void* memory = std::malloc(sizeof(Object));
  // Either block failing frees both; free(nullptr) is a no-op.
  if (box == nullptr || memory == nullptr) {
    std::free(box);
    std::free(memory);
    return nullptr;
  }
  Object* object = nullptr;
  try {
    // object is set only after construction succeeds, so the catch never destroys a half-built
    // Object.
    object = new (memory) Object();
    object->metadata = metadata();
    // The box takes ownership of the raw plugin pointer returned by the factory.
    object->plugin.reset(factory());
  } catch (...) {
    if (object != nullptr) {
      std::destroy_at(object);
    }
    std::free(memory);
    std::free(box);
    return nullptr;
  }
  box->object = object;
  box->table = &kPluginTable;
  return box;
}

void destroy_entry(PluginBox* box) noexcept {
  // A null box is accepted and ignored.
  if (box == nullptr) {
    return;
  }
  // The destructor runs before the memory is freed, mirroring the placement new in create_entry.
  std::destroy_at(static_cast<Object*>(box->object));
  std::free(box->object);
  std::free(box);
}

}  // namespace detail

}  // namespace zelk::plugin_api::sdk
