/*
 * Exposes host services to plugins across a C interface. Each service is a heap cell that holds a
 * shared_ptr to the host object, paired with a constant table of noexcept function pointers, and
 * the plugin receives that pair as a plain struct of self pointer and table. make_plugin_host
 * wraps a PluginContext in the root handle, whose table hands out further cells for the event
 * sink, downloads, catalogue, dispatcher and dispatcher slot; each cell is freed by the release
 * entry of its own table. Outgoing strings are either borrowed views into host storage or malloc'd
 * copies handed to the receiver. Exceptions never cross the boundary: they become logged failures,
 * fallback values or panic outcomes, and asynchronous calls run on the app runtime and report
 * through the plugin's completion.
 */
#include "zelk/plugin_runtime/host_bridge.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zelk/core/json/parser.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/os/threads.hpp"

namespace zelk::plugin_runtime {

namespace api = plugin_api;

namespace {

const core::Logger& log() {
  static const core::Logger logger = core::logger(core::target("plugins::context"));
  return logger;
}

// Swallows any exception thrown by logging itself, so it is safe to call from the catch blocks of
// noexcept functions.
void log_host_panic(std::string_view entry) noexcept {
  try {
    core::log_with(log(), core::LogLevel::err, "host operation failed inside a plugin call",
                   {{"operation", entry}, {"error", os::current_exception_text()}});
  } catch (...) {
  }
}

// No copy is made; the view points into the caller's storage, and the plugin may use it only while
// that storage lives.
api::PluginStr borrowed(std::string_view text) noexcept { return {text.data(), text.size()}; }

std::string_view view(api::PluginStr text) noexcept {
  // A null pointer maps to an empty view whatever len says.
  return text.ptr == nullptr ? std::string_view{} : std::string_view(text.ptr, text.len);
}

api::PluginString owned(std::string_view text) noexcept {
  api::PluginString out{nullptr, 0};
  // Empty text returns {nullptr, 0} without allocating, and a failed malloc also leaves len at 0.
  // No terminating zero is written, so the receiver must rely on len.
  if (text.empty()) {
    return out;
  }
  out.ptr = static_cast<char*>(std::malloc(text.size()));
  if (out.ptr != nullptr) {
    std::memcpy(out.ptr, text.data(), text.size());
    out.len = text.size();
  }
  return out;
}

// Success carries no message. A failure passes its kind number straight through as the outcome
// code, together with a malloc'd copy of its message.
void write_status(api::PluginResult* out, const std::expected<void, api::PluginError>& status) noexcept {
  if (status) {
    *out = {api::PLUGIN_OUTCOME_OK, {nullptr, 0}};
  } else {
    *out = {static_cast<std::uint32_t>(status.error().kind), owned(status.error().message)};
  }
}

void write_panic(api::PluginResult* out) noexcept {
  // If reading the exception text itself throws, the panic is reported with an empty message.
  std::string text;
  try {
    text = os::current_exception_text();
  } catch (...) {
  }
  *out = {api::PLUGIN_OUTCOME_PANICKED, owned(text)};
}

// A plain error string becomes a MESSAGE outcome. If dump throws, for instance on invalid UTF-8
// inside the JSON, the result falls back to a fixed panic message.
api::PluginValueResult value_result(const std::expected<nlohmann::ordered_json, std::string>& r) noexcept {
  try {
    if (r) {
      return {api::PLUGIN_OUTCOME_OK, owned(r->dump())};
    }
    return {api::PLUGIN_OUTCOME_MESSAGE, owned(r.error())};
  } catch (...) {
    return {api::PLUGIN_OUTCOME_PANICKED, owned("could not write the result")};
  }
}

api::PluginValueResult plugin_error_result(std::string_view message) noexcept {
  return {api::PLUGIN_OUTCOME_PLUGIN_ERROR, owned(message)};
}

// Completes a plugin's completion on every path, once.
void complete(api::PluginCompletion c, api::PluginValueResult r) noexcept { c.table->complete(c.self, r); }

// A shared host object behind an owned C handle.
template <class T>
struct Cell {
  // The plugin's handle holds one reference here, so the host object stays alive at least until
  // release_cell deletes the cell.
  std::shared_ptr<T> object;
};

template <class T>
T& object_of(void* self) {
  // self must point to a Cell<T> of this same T; each table pairs its functions with the one cell
  // type that it hands out.
  return *static_cast<Cell<T>*>(self)->object;
}

template <class T>
void release_cell(void* self) noexcept {
  delete static_cast<Cell<T>*>(self);
}

// The service's interface object (borrowed while the view lives), for code
// built with the host's types.
template <class T>
void* downcast_cell(void* self) noexcept {
  return static_cast<Cell<T>*>(self)->object.get();
}

// ---- event sink --------------------------------------------------------------

void sink_emit(void* self, api::PluginStr name, api::PluginStr json) noexcept {
  try {
    // A failing emit is logged and dropped, and the plugin sees no error.
    object_of<HostEventSink>(self).emit(view(name), view(json));
  } catch (...) {
    log_host_panic("event_bus.emit");
  }
}

// Aggregate initialization is positional, so these entries must stay in the field order of
// HostEventSinkTable.
constexpr api::HostEventSinkTable kSinkTable{&release_cell<HostEventSink>, &sink_emit, &downcast_cell<HostEventSink>};

// ---- downloads ---------------------------------------------------------------

void dl_register(void* self, api::PluginStr json) noexcept {
  try {
    object_of<DownloadSessionHost>(self).register_session_json(view(json));
  } catch (...) {
    log_host_panic("downloads.register_session_json");
  }
}
void dl_update(void* self, api::PluginStr json) noexcept {
  try {
    object_of<DownloadSessionHost>(self).update_session_json(view(json));
  } catch (...) {
    log_host_panic("downloads.update_session_json");
  }
}
void dl_remove(void* self, api::PluginStr id) noexcept {
  try {
    object_of<DownloadSessionHost>(self).remove_download_session(view(id));
  } catch (...) {
    log_host_panic("downloads.remove_download_session");
  }
}
api::PluginString dl_by_plugin(void* self, api::PluginStr id) noexcept {
  try {
    return owned(object_of<DownloadSessionHost>(self).list_sessions_by_plugin_json(view(id)));
  } catch (...) {
    log_host_panic("downloads.list_sessions_by_plugin_json");
    // On failure the plugin still gets a valid empty JSON array rather than a null string.
    return owned("[]");
  }
}
api::PluginString dl_all(void* self) noexcept {
  try {
    return owned(object_of<DownloadSessionHost>(self).list_sessions_json());
  } catch (...) {
    log_host_panic("downloads.list_sessions_json");
    return owned("[]");
  }
}

constexpr api::DownloadSessionHostTable kDownloadsTable{&release_cell<DownloadSessionHost>,
                                                        &dl_register,
                                                        &dl_update,
                                                        &dl_remove,
                                                        &dl_by_plugin,
                                                        &dl_all,
                                                        &downcast_cell<DownloadSessionHost>};

// ---- catalogue ---------------------------------------------------------------

struct GraphQLCell {
  std::shared_ptr<HostGraphQL> object;
  // This is the executor the guess coroutine runs on. It is captured when the handle is created,
  // so a guess needs no access to the context.
  boost::asio::any_io_executor runtime;
};

void gql_release(void* self) noexcept { delete static_cast<GraphQLCell*>(self); }

void gql_guess(void* self, api::PluginStr query, api::PluginCompletion completion) noexcept {
  auto* cell = static_cast<GraphQLCell*>(self);
  try {
    // The coroutine captures its own copies of the service pointer and the query text. They stay
    // valid even if the plugin releases the handle or frees the query as soon as this call
    // returns.
    boost::asio::co_spawn(
        cell->runtime,
        [service = cell->object, q = std::string(view(query)), completion]() -> boost::asio::awaitable<void> {
          // r starts as an error so it is never read uninitialised. threw tells a thrown exception
          // apart from an error that the service returned.
          std::expected<nlohmann::ordered_json, std::string> r = std::unexpected(std::string());
          bool threw = false;
          try {
            r = co_await service->guess_content(q);
          } catch (...) {
            r = std::unexpected(os::current_exception_text());
            threw = true;
          }
          // A failed guess is the catalogue's own error: the plugin shows it as "Plugin error: {}".
          if (!r && !threw) {
            complete(completion, plugin_error_result(r.error()));
          } else {
            // Successes and thrown exceptions go through value_result: the JSON text with OK, or
            // the exception text as a MESSAGE outcome.
            complete(completion, value_result(r));
          }
        },
        boost::asio::detached);
  } catch (...) {
    // If spawning itself throws, the completion still runs, here, with the exception text, so the
    // plugin is not left waiting.
    complete(completion, value_result(std::unexpected(os::current_exception_text())));
  }
}

void* gql_downcast(void* self) noexcept { return static_cast<GraphQLCell*>(self)->object.get(); }

constexpr api::HostGraphQLTable kGraphQLTable{&gql_release, &gql_guess, &gql_downcast};

// ---- dispatcher --------------------------------------------------------------

struct DispatcherCell {
  std::shared_ptr<PluginDispatcher> object;
  boost::asio::any_io_executor runtime;
};

void disp_release(void* self) noexcept { delete static_cast<DispatcherCell*>(self); }

api::PluginString disp_summaries(void* self) noexcept {
  try {
    auto list = nlohmann::ordered_json::array();
    // Each summary becomes an object whose keys keep the order id, name, version, capabilities.
    for (const auto& s : static_cast<DispatcherCell*>(self)->object->plugin_summaries()) {
      list.push_back({{"id", s.id},
                      {"name", s.name},
                      {"version", s.version},
                      {"capabilities", plugin_api::to_json_value(s.capabilities)}});
    }
    return owned(list.dump());
  } catch (...) {
    log_host_panic("dispatcher.plugin_summaries");
    return owned("[]");
  }
}

void disp_dispatch(void* self, api::PluginStr plugin_id, api::PluginStr command, api::PluginStr args,
                   api::PluginCompletion completion) noexcept {
  auto* cell = static_cast<DispatcherCell*>(self);
  try {
    // Text from a plugin: the strict parser's nesting limit keeps it shallow.
    auto strict = core::json::parse_ordered(view(args));
    // Arguments that fail to parse, or go past the nesting limit, are dispatched as JSON null
    // rather than refused.
    nlohmann::ordered_json parsed = strict ? std::move(*strict) : nlohmann::ordered_json(nullptr);
    boost::asio::co_spawn(
        cell->runtime,
        [dispatcher = cell->object, id = std::string(view(plugin_id)), name = std::string(view(command)),
         value = std::move(parsed), completion]() mutable -> boost::asio::awaitable<void> {
          api::PluginValueResult r{};
          try {
            // The id, name and value were moved into the coroutine frame, so nothing refers to the
            // plugin's buffers after disp_dispatch returns.
            auto outcome = co_await dispatcher->dispatch_command(std::move(id), std::move(name), std::move(value));
            if (outcome) {
              r = {api::PLUGIN_OUTCOME_OK, owned(outcome->dump())};
            } else {
              // The error kind is passed through as a number in the outcome code, with the message
              // copied into malloc'd memory.
              r = {static_cast<std::uint32_t>(outcome.error().kind), owned(outcome.error().message)};
            }
          } catch (...) {
            r = {api::PLUGIN_OUTCOME_PANICKED, owned(os::current_exception_text())};
          }
          complete(completion, r);
        },
        boost::asio::detached);
  } catch (...) {
    // Covers a throw from parsing or from spawning, and completes the plugin's completion with a
    // panic outcome.
    complete(completion, {api::PLUGIN_OUTCOME_PANICKED, owned(os::current_exception_text())});
  }
}

constexpr api::PluginDispatcherTable kDispatcherTable{&disp_release, &disp_summaries, &disp_dispatch};

api::PluginDispatcher dispatcher_view(std::shared_ptr<PluginDispatcher> d, boost::asio::any_io_executor runtime) {
  // A null dispatcher gives the empty view {nullptr, nullptr}, which the plugin has to check.
  // Otherwise the plugin receives a new cell and must release it.
  if (!d) {
    return {nullptr, nullptr};
  }
  return {new DispatcherCell{std::move(d), std::move(runtime)}, &kDispatcherTable};
}

struct SlotCell {
  std::shared_ptr<DispatcherSlot> object;
  boost::asio::any_io_executor runtime;
};

void slot_release(void* self) noexcept { delete static_cast<SlotCell*>(self); }

api::PluginDispatcher slot_current(void* self) noexcept {
  try {
    auto* cell = static_cast<SlotCell*>(self);
    // Each call returns a fresh view of whatever dispatcher the slot holds at that moment. A
    // plugin that keeps the view keeps that dispatcher alive even after the slot changes.
    return dispatcher_view(cell->object->current(), cell->runtime);
  } catch (...) {
    log_host_panic("dispatcher_slot.current");
    return {nullptr, nullptr};
  }
}

constexpr api::PluginDispatcherSlotTable kSlotTable{&slot_release, &slot_current};

// ---- event handlers ----------------------------------------------------------

// Holds the plugin's handler; released with the last copy of the host-side
// callable, i.e. when the bus drops the subscription.
struct ForeignHandler {
  explicit ForeignHandler(api::PluginEventHandler handler) noexcept : raw(handler) {}
  api::PluginEventHandler raw;
  // Copying is deleted so the plugin's release runs once; the handler is shared only through a
  // shared_ptr.
  ForeignHandler(const ForeignHandler&) = delete;
  ForeignHandler& operator=(const ForeignHandler&) = delete;
  ~ForeignHandler() {
    // A handler without a release function has nothing to free.
    if (raw.release != nullptr) {
      raw.release(raw.context);
    }
  }
};

// ---- the host handle ---------------------------------------------------------

struct HostHandle {
  // The root handle that make_plugin_host gives out; every host_ entry casts self back to it.
  PluginContext context;
};

const PluginContext& ctx(void* self) { return static_cast<HostHandle*>(self)->context; }

void host_release(void* self) noexcept { delete static_cast<HostHandle*>(self); }

// These five hand out borrowed views of the context's paths with no allocation, unlike plugins_dir
// below.
api::PluginStr host_app_data_dir(void* self) noexcept { return borrowed(ctx(self).app_data_dir().native()); }
api::PluginStr host_data_dir(void* self) noexcept { return borrowed(ctx(self).data_dir().native()); }
api::PluginStr host_cache_dir(void* self) noexcept { return borrowed(ctx(self).cache_dir().native()); }
api::PluginStr host_temp_dir(void* self) noexcept { return borrowed(ctx(self).temp_dir().native()); }
api::PluginStr host_config_dir(void* self) noexcept { return borrowed(ctx(self).config_dir().native()); }

// plugins_dir is copied into malloc'd memory; on failure the plugin gets a null string.
api::PluginString host_plugins_dir(void* self) noexcept {
  try {
    return owned(ctx(self).plugins_dir().native());
  } catch (...) {
    log_host_panic("plugins_dir");
    return {nullptr, 0};
  }
}

// One body serves all five ensure entries; the member pointer chooses which ensure method runs. A
// thrown exception is written as a panic outcome.
template <std::expected<void, api::PluginError> (PluginContext::*Ensure)() const>
void host_ensure(api::PluginResult* out, void* self) noexcept {
  try {
    write_status(out, (ctx(self).*Ensure)());
  } catch (...) {
    write_panic(out);
  }
}

api::HostEventSink host_event_bus(void* self) noexcept {
  try {
    // With no event bus the plugin gets a null handle. Otherwise it gets a fresh cell holding
    // another reference to the bus.
    if (auto bus = ctx(self).event_bus()) {
      return {new Cell<HostEventSink>{std::move(bus)}, &kSinkTable};
    }
  } catch (...) {
    log_host_panic("event_bus");
  }
  return {nullptr, nullptr};
}

api::DownloadSessionHost host_downloads(void* self) noexcept {
  try {
    if (auto d = ctx(self).downloads()) {
      return {new Cell<DownloadSessionHost>{std::move(d)}, &kDownloadsTable};
    }
  } catch (...) {
    log_host_panic("downloads");
  }
  return {nullptr, nullptr};
}

api::HostGraphQL host_graphql(void* self) noexcept {
  try {
    if (auto g = ctx(self).graphql()) {
      // The cell also stores the app runtime, which later guesses are spawned on.
      return {new GraphQLCell{std::move(g), ctx(self).app_handle().runtime()}, &kGraphQLTable};
    }
  } catch (...) {
    log_host_panic("graphql");
  }
  return {nullptr, nullptr};
}

// Returns the address of the context's AppHandle as an untyped pointer, for code that knows the
// host's type.
const void* host_app_handle_any(void* self) noexcept { return &ctx(self).app_handle(); }

void host_context_log(void* self, std::uint8_t level, api::PluginStr target, api::PluginStr message) noexcept {
  try {
    // Levels above 4 are clamped to Error, so 9 logs as Error; 0 to 4 are cast straight to
    // PluginLogLevel.
    const auto clamped = level > 4 ? PluginLogLevel::Error : static_cast<PluginLogLevel>(level);
    ctx(self).context_log(clamped, view(target), view(message));
  } catch (...) {
    log_host_panic("context_log");
  }
}

void host_register_capability(void* self, const api::PluginCapabilityInfo* info) noexcept {
  try {
    PluginCapabilityInfo record;
    record.plugin_id = std::string(view(info->plugin_id));
    // Each optional path is read only when its has_ flag is set. The result of registering is
    // discarded.
    if (info->has_primary_path) {
      record.primary_path = std::filesystem::path(std::string(view(info->primary_path)));
    }
    if (info->has_secondary_path) {
      record.secondary_path = std::filesystem::path(std::string(view(info->secondary_path)));
    }
    record.kind = info->kind;
    (void)ctx(self).register_capability(std::move(record));
  } catch (...) {
    log_host_panic("register_capability");
  }
}

// On success every string in out is a malloc'd copy; on a miss or a failure it returns false.
bool host_find_capability(void* self, std::uint8_t kind, api::PluginCapabilityRecord* out) noexcept {
  try {
    auto found = ctx(self).find_capability(kind);
    if (!found) {
      return false;
    }
    *out = {};
    // out was reset just above, so paths that are not present stay {nullptr, 0}.
    out->plugin_id = owned(found->plugin_id);
    out->has_primary_path = found->primary_path.has_value();
    if (found->primary_path) {
      out->primary_path = owned(found->primary_path->native());
    }
    out->has_secondary_path = found->secondary_path.has_value();
    if (found->secondary_path) {
      out->secondary_path = owned(found->secondary_path->native());
    }
    out->kind = found->kind;
    return true;
  } catch (...) {
    log_host_panic("find_capability");
    return false;
  }
}

api::PluginDispatcher host_current_dispatcher(void* self) noexcept {
  try {
    // Builds the view through dispatcher_view, so a missing dispatcher again gives {nullptr,
    // nullptr}.
    return dispatcher_view(ctx(self).current_dispatcher(), ctx(self).app_handle().runtime());
  } catch (...) {
    log_host_panic("current_dispatcher");
    return {nullptr, nullptr};
  }
}

api::PluginDispatcherSlot host_dispatcher_slot(void* self) noexcept {
  try {
    if (auto slot = ctx(self).dispatcher_slot()) {
      return {new SlotCell{std::move(slot), ctx(self).app_handle().runtime()}, &kSlotTable};
    }
  } catch (...) {
    log_host_panic("dispatcher_slot");
  }
  return {nullptr, nullptr};
}

void host_subscribe_event(void* self, api::PluginStr event_name, api::PluginEventHandler handler) noexcept {
  std::shared_ptr<ForeignHandler> foreign;
  try {
    // If the wrapper cannot be allocated, the handler is released here so the plugin's context is
    // still freed once.
    foreign = std::make_shared<ForeignHandler>(handler);
  } catch (...) {
    if (handler.release != nullptr) {
      handler.release(handler.context);
    }
    log_host_panic("subscribe_event");
    return;
  }
  try {
    auto forward = std::make_shared<const PluginEventHandler>(
        [foreign](const nlohmann::ordered_json& payload) -> std::expected<void, std::string> {
          const std::string text = payload.dump();
          // out starts zeroed, so a handler that writes no message leaves a null pointer that is
          // read as an empty string.
          api::PluginResult out{};
          foreign->raw.call(&out, foreign->raw.context, borrowed(text));
          std::string message = out.message.ptr == nullptr ? std::string{} : std::string(out.message.ptr, out.message.len);
          // The message is copied first and then freed; std::free on a null pointer does nothing.
          std::free(out.message.ptr);
          if (out.kind == api::PLUGIN_OUTCOME_OK) {
            return {};
          }
          // Plugin errors are reformatted through plugin_error_text, and any other kind that is
          // not OK returns the raw message.
          if (out.kind == api::PLUGIN_OUTCOME_PLUGIN_ERROR) {
            return std::unexpected(api::plugin_error_text(api::PluginError::from_plugin(std::move(message))));
          }
          return std::unexpected(std::move(message));
        });
    ctx(self).subscribe_event(view(event_name), std::move(forward));
  } catch (...) {
    log_host_panic("subscribe_event");
  }
}

// Positional as well, so the entries must stay in PluginHostTable's field order; the five ensure
// entries differ only in their member pointer.
constexpr api::PluginHostTable kHostTable{
    &host_release,
    &host_app_data_dir,
    &host_data_dir,
    &host_cache_dir,
    &host_temp_dir,
    &host_config_dir,
    &host_plugins_dir,
    &host_ensure<&PluginContext::ensure_data_dir>,
    &host_ensure<&PluginContext::ensure_cache_dir>,
    &host_ensure<&PluginContext::ensure_temp_dir>,
    &host_ensure<&PluginContext::ensure_config_dir>,
    &host_ensure<&PluginContext::ensure_storage_dirs>,
    &host_event_bus,
    &host_downloads,
    &host_graphql,
    &host_app_handle_any,
    &host_context_log,
    &host_register_capability,
    &host_find_capability,
    &host_current_dispatcher,
    &host_dispatcher_slot,
    &host_subscribe_event,
};

}  // namespace

// The returned handle owns the context until the plugin calls the table's release entry.
api::PluginHost make_plugin_host(PluginContext context) {
  return {new HostHandle{std::move(context)}, &kHostTable};
}

// host must come from make_plugin_host, because self is cast to HostHandle without any check.
const PluginContext& plugin_host_context(const api::PluginHost& host) { return ctx(host.self); }

}  // namespace zelk::plugin_runtime
