/*
 * Builds and runs the shell application. App registers commands, plugins, schemes and a set-up
 * hook while the core is in its building phase. run then creates the initial windows, runs plugin
 * and app set-up, delivers Ready and blocks in the main loop until an exit request stops it.
 * AppHandle shares the AppCore and carries state, events, invocations, scheme requests and exit
 * requests to it, posting most work to the main loop through weak pointers so that a task
 * outliving the core does nothing. Registries sit behind the core mutex, and the code copies
 * callbacks out before calling them with the lock released.
 */
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "app_core.hpp"
#include "log.hpp"
#include "zelk/shell/app.hpp"

namespace zelk::shell {

namespace {

// Rethrows to read the message: what() for a std::exception, a fixed text for anything else.
// Callers pass only a non-null pointer, either the current exception inside a catch or a checked
// coroutine error.
std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// For example, cmd "greet" and what "boom" give "command greet panicked: boom".
std::string panicked_text(std::string_view cmd, std::string_view what) {
  return fmt::format("command {} panicked: {}", cmd, what);
}

// Returned whenever loop.post refuses work; kRunning is returned when registration is tried after
// the building phase.
constexpr std::string_view kLoopEnded = "the main event loop has ended";
constexpr std::string_view kRunning = "the app is already running";

// The one answer of one invoke; copies share it. Dropping every copy unanswered (a task that
// never ran because the loop ended, say) answers with an error.
class ReplyOnce {
 public:
  // Every copy points at one shared State, so the answer is sent at most once however many copies
  // exist.
  ReplyOnce(ReplyCallback callback, std::string cmd)
      : state_(std::make_shared<State>(std::move(callback), std::move(cmd))) {}
  void operator()(CommandResult result) const { state_->send(std::move(result)); }

 private:
  struct State {
    State(ReplyCallback c, std::string n) : callback(std::move(c)), cmd(std::move(n)) {}
    // Runs when the last copy goes away, for example a posted task destroyed unrun by
    // loop.close(), and sends the dropped error only if no copy answered.
    ~State() {
      if (!done.load()) send(std::unexpected(fmt::format("Command {} was dropped before it answered", cmd)));
    }
    void send(CommandResult result) {
      // exchange marks the reply done and reports whether it already was, so only the first send
      // reaches the callback; an empty callback still marks it done.
      if (done.exchange(true) || !callback) return;
      try {
        callback(std::move(result));
      } catch (const std::exception& e) {
        shell_log()->error("reply callback of {} threw: {}", cmd, e.what());
      } catch (...) {
        shell_log()->error("reply callback of {} threw", cmd);
      }
    }
    ReplyCallback callback;
    std::string cmd;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

// "plugin:<plugin>|<command>" split in two; none for an app command name.
std::optional<std::pair<std::string, std::string>> split_plugin_command(std::string_view cmd) {
  constexpr std::string_view prefix = "plugin:";
  if (!cmd.starts_with(prefix)) return std::nullopt;
  // For example "plugin:fs|read" leaves rest "fs|read" with bar at 2 and gives {"fs", "read"};
  // "plugin:fs" has no bar and is treated as an app command name.
  auto rest = cmd.substr(prefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

}  // namespace

std::string state_not_managed_text() { return "state not managed"; }
std::string state_not_managed_text(std::string_view field) {
  return fmt::format("state not managed for field `{}`", field);
}

// ---------------------------------------------------------------------------------------------
// AppCore

AppCore::AppCore(boost::asio::any_io_executor rt, AppOptions options)
    : runtime(std::move(rt)),
      metadata(std::move(options.metadata)),
      paths(metadata.identifier, options.environment ? std::move(options.environment) : process_environment()),
      initial_windows(std::move(options.windows)),
      default_window_icon(std::move(options.default_window_icon)),
      windows([this](WindowEvent event, bool last) { on_window_event(std::move(event), last); }),
      trays([this](std::function<void(const AppHandle&)> task) {
        // Run later from tray events: the task is posted to the main loop, and the weak pointer
        // makes it a no-op once the core is gone.
        std::weak_ptr<AppCore> weak = weak_from_this();
        return loop.post([weak, task = std::move(task)] {
          if (auto self = weak.lock()) task(self->handle());
        });
      }) {
  // The authority is started only when a builder is given; a start failure is kept in
  // authority_error, and both invoke and run then refuse.
  if (options.authority_builder) {
    auto started = RuntimeAuthority::start(std::move(options.authority_builder), std::move(options.local_origins));
    if (started)
      authority = std::move(*started);
    else
      authority_error = started.error();
  }
}

std::expected<void, std::string> AppCore::emit(std::optional<std::string> target, std::string_view name,
                                               const nlohmann::ordered_json& payload) {
  // An invalid name returns its error before any listener or sink sees the event.
  if (auto valid = validate_event_name(name); !valid) return valid;
  Event event{std::string(name), payload, std::move(target)};
  std::vector<EventHandler> heard;
  std::vector<std::shared_ptr<InterfaceSink>> out;
  {
    std::lock_guard lock(mutex);
    // A listener with no event name, as added by listen_any, hears every event.
    for (const auto& l : listeners)
      if (!l.event || *l.event == name) heard.push_back(l.handler);
    // Handlers and sinks are copied out and called after the lock is released, so they may call
    // listen or unlisten, which take the same mutex.
    for (const auto& [id, sink] : sinks) out.push_back(sink);
  }
  for (const auto& handler : heard) {
    try {
      handler(event);
    } catch (const std::exception& e) {
      shell_log()->error("listener of {} threw: {}", event.name, e.what());
    } catch (...) {
      shell_log()->error("listener of {} threw", event.name);
    }
  }
  std::expected<void, std::string> result;
  for (const auto& sink : out) {
    std::expected<void, std::string> delivered;
    try {
      delivered = sink->deliver(event);
    } catch (const std::exception& e) {
      delivered = std::unexpected(std::string(e.what()));
    } catch (...) {
      delivered = std::unexpected(std::string("interface sink threw"));
    }
    // Keeps the first failure while still delivering to the remaining sinks; if sink A fails with
    // "x" and then B with "y", the result is "x".
    if (!delivered && result) result = std::move(delivered);
  }
  return result;
}

void AppCore::invoke(InvokeRequest request, ReplyCallback on_reply) {
  // Created first so that every early return below answers exactly once, and a path that never
  // answers still gets the dropped error.
  ReplyOnce reply(std::move(on_reply), request.cmd);
  auto split = split_plugin_command(request.cmd);
  std::string plugin = split ? split->first : std::string();
  std::string command = split ? split->second : request.cmd;

  // Every call, application commands included, passes the authority first.
  std::shared_ptr<const CallPermissions> permissions;
  // A failed authority start refuses every call, whatever its name.
  if (authority_error) return reply(std::unexpected(*authority_error));
  if (authority) {
    // The authority judges the full command string, plugin prefix included.
    auto decision = authority->decide(request.cmd, request.window, request.webview, request.url);
    if (decision.refusal) return reply(std::unexpected(std::move(*decision.refusal)));
    permissions = std::make_shared<const CallPermissions>(std::move(decision.permissions));
  }

  if (split) {
    CommandGate check;
    {
      std::lock_guard lock(mutex);
      // The gate is copied under the lock and called outside it, and only plugin commands consult
      // it.
      check = gate;
    }
    if (check) {
      std::expected<void, std::string> allowed;
      try {
        allowed = check(request.window, plugin, command);
      } catch (const std::exception& e) {
        allowed = std::unexpected(fmt::format("command gate failed: {}", e.what()));
      } catch (...) {
        allowed = std::unexpected(std::string("command gate failed"));
      }
      if (!allowed) return reply(std::unexpected(std::move(allowed.error())));
    }
  }

  std::optional<CommandHandler> handler;
  std::optional<std::string> not_found;
  {
    std::lock_guard lock(mutex);
    if (split) {
      // With an authority, a miss reports which part was missing; without one, the miss falls
      // through to the not-found text for the whole request.cmd.
      auto p = plugin_commands.find(plugin);
      if (p != plugin_commands.end())
        if (auto c = p->second.find(command); c != p->second.end()) handler = c->second;
      // Past the authority a call names its plugin and command separately.
      if (!handler && authority)
        not_found = p == plugin_commands.end() ? plugin_not_found_text(plugin) : command_not_found_text(command);
    } else if (auto c = commands.find(command); c != commands.end()) {
      handler = c->second;
    }
  }
  if (!handler) return reply(std::unexpected(not_found.value_or(command_not_found_text(request.cmd))));

  // A null args value becomes an empty object; any other value passes through as given.
  if (request.args.is_null()) request.args = nlohmann::ordered_json::object();
  Invoke call(std::move(plugin), std::move(command), std::move(request.args), std::move(request.window), handle(),
              std::move(permissions));

  // Sync commands run on the main loop thread. The task holds copies of call and reply, so a task
  // dropped unrun answers through ReplyOnce's destructor.
  if (auto* sync = std::get_if<SyncCommand>(&*handler)) {
    bool posted = loop.post([h = std::move(*sync), call, reply, cmd = request.cmd] {
      CommandResult result;
      try {
        result = h(call);
      } catch (...) {
        result = std::unexpected(panicked_text(cmd, exception_text(std::current_exception())));
      }
      reply(std::move(result));
    });
    // A refused post destroys its copy of reply unsent, so this reply is still the first to
    // answer.
    if (!posted) reply(std::unexpected(std::string(kLoopEnded)));
    return;
  }

  // Async commands run as a coroutine on the runtime executor, and the completion handler turns an
  // escaped exception into a panicked error.
  auto start = [runtime = runtime, async = std::get<AsyncCommand>(std::move(*handler)), call = std::move(call), reply,
                cmd = request.cmd]() mutable {
    boost::asio::co_spawn(
        runtime,
        [h = std::move(async), call = std::move(call)]() mutable -> boost::asio::awaitable<CommandResult> {
          co_return co_await h(std::move(call));
        },
        [reply, cmd](std::exception_ptr error, CommandResult result) {
          if (error) return reply(std::unexpected(panicked_text(cmd, exception_text(error))));
          reply(std::move(result));
        });
  };
  // The acquire load pairs with the release store in run, so once set-up is seen the coroutine
  // starts from the calling thread.
  if (set_up.load(std::memory_order_acquire)) return start();
  // The main loop runs its queue only after set-up.
  if (!loop.post(std::move(start))) reply(std::unexpected(std::string(kLoopEnded)));
}

void AppCore::request_exit(std::optional<int> code, bool restart) {
  // Exit handling is posted to the main loop; if the loop has ended the request is silently lost.
  std::weak_ptr<AppCore> weak = weak_from_this();
  (void)loop.post([weak, code, restart] {
    if (auto self = weak.lock()) self->handle_exit_request(code, restart);
  });
}

void AppCore::handle_exit_request(std::optional<int> code, bool restart) {
  // After one accepted exit request, later ones are no-ops.
  if (exiting) return;
  ExitRequested request(code);
  deliver(request);
  // Only a request without a code can be prevented by a hook, such as the one sent when the last
  // window goes; exit(3) always stops the loop.
  if (!code && request.prevented()) {
    shell_log()->debug("exit without a code prevented; staying up");
    return;
  }
  exiting = true;
  // A request without a code exits with 0.
  outcome = RunOutcome{code.value_or(0), restart};
  loop.stop();
}

void AppCore::on_window_event(WindowEvent event, bool last_window_gone) {
  std::weak_ptr<AppCore> weak = weak_from_this();
  (void)loop.post([weak, event = std::move(event), last_window_gone] {
    auto self = weak.lock();
    if (!self) return;
    // Delivered before acting so that a hook can prevent the close; an unprevented CloseRequested
    // then destroys the window.
    self->deliver(event);
    if (const auto* close = std::get_if<CloseRequested>(&event.kind); close && !close->prevented())
      (void)self->windows.destroy(event.label);
    // Losing the last window asks to exit without a code, which hooks may prevent.
    if (last_window_gone) self->handle_exit_request(std::nullopt, false);
  });
}

// Plugin hooks run first in plugin registration order, then the app handler; an exception is
// logged so one hook cannot stop the rest.
void AppCore::deliver(const RunEvent& event) {
  auto app = handle();
  auto guarded = [&](std::string_view who, const auto& hook) {
    try {
      hook(app, event);
    } catch (const std::exception& e) {
      shell_log()->error("run-event hook of {} threw: {}", who, e.what());
    } catch (...) {
      shell_log()->error("run-event hook of {} threw", who);
    }
  };
  for (const auto& [name, hook] : run_hooks) guarded(name, hook);
  if (run_handler) guarded("the app", run_handler);
}

void AppCore::teardown() {
  std::vector<Plugin> dropped_plugins;
  {
    std::lock_guard lock(mutex);
    // Setting torn_down first makes later manage, listen and sink calls register nothing.
    torn_down = true;
    dropped_plugins = std::move(plugins);
    // The moved-from vector is cleared to leave it in a known empty state.
    plugins.clear();
  }
  auto app = handle();
  for (const auto& p : dropped_plugins) {
    if (!p.on_drop) continue;
    try {
      // Drop hooks run with the lock released, and any exception is logged.
      p.on_drop(app);
    } catch (...) {
      shell_log()->error("drop hook of plugin {} threw", p.name);
    }
  }
  // Released outside the lock: destructors may call back into the app.
  decltype(states) dropped_states;
  decltype(commands) dropped_commands;
  decltype(plugin_commands) dropped_plugin_commands;
  decltype(schemes) dropped_schemes;
  decltype(listeners) dropped_listeners;
  decltype(sinks) dropped_sinks;
  CommandGate dropped_gate;
  SetupHook dropped_setup;
  {
    std::lock_guard lock(mutex);
    dropped_states.swap(states);
    dropped_commands.swap(commands);
    dropped_plugin_commands.swap(plugin_commands);
    dropped_schemes.swap(schemes);
    dropped_listeners.swap(listeners);
    dropped_sinks.swap(sinks);
    dropped_gate.swap(gate);
    dropped_setup.swap(setup);
  }
  auto dropped_hooks = std::move(run_hooks);
  auto dropped_handler = std::move(run_handler);
  // Tasks returned by close are held until teardown returns and then destroyed first; any pending
  // reply among them answers with the dropped error.
  auto pending = loop.close();
  windows.clear_hooks();
  trays.clear();
}

// ---------------------------------------------------------------------------------------------
// AppHandle

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  // A null value is refused, as is any value after teardown. emplace keeps an existing entry, so a
  // second value of the same type returns false.
  if (!value) return false;
  std::lock_guard lock(core_->mutex);
  if (core_->torn_down) return false;
  return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->states.find(type);
  // An unmanaged type yields nullptr.
  return it == core_->states.end() ? nullptr : it->second;
}

std::expected<void, std::string> AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  return core_->emit(std::nullopt, event, payload);
}

std::expected<void, std::string> AppHandle::emit_to(std::string_view window_label, std::string_view event,
                                                    const nlohmann::ordered_json& payload) const {
  return core_->emit(std::string(window_label), event, payload);
}

ListenerId AppHandle::listen(std::string event, EventHandler handler) const {
  std::lock_guard lock(core_->mutex);
  // The counter is shared with sinks, so ids never collide. An id is handed out even after
  // teardown, and unlisten then simply finds nothing.
  auto id = core_->next_id++;
  if (!core_->torn_down) core_->listeners.push_back({id, std::move(event), std::move(handler)});
  return id;
}

ListenerId AppHandle::listen_any(EventHandler handler) const {
  std::lock_guard lock(core_->mutex);
  auto id = core_->next_id++;
  if (!core_->torn_down) core_->listeners.push_back({id, std::nullopt, std::move(handler)});
  return id;
}

void AppHandle::unlisten(ListenerId id) const {
  // Declared before the lock so the removed handler is destroyed after the lock is released; an
  // unknown id is a no-op.
  EventHandler dropped;
  std::lock_guard lock(core_->mutex);
  auto& ls = core_->listeners;
  for (auto it = ls.begin(); it != ls.end(); ++it) {
    if (it->id == id) {
      dropped = std::move(it->handler);
      ls.erase(it);
      break;
    }
  }
}

SinkId AppHandle::add_interface_sink(std::shared_ptr<InterfaceSink> sink) const {
  std::lock_guard lock(core_->mutex);
  auto id = core_->next_id++;
  // A null sink or a torn-down core still gets an id, but nothing is registered.
  if (!core_->torn_down && sink) core_->sinks.emplace_back(id, std::move(sink));
  return id;
}

void AppHandle::remove_interface_sink(SinkId id) const {
  // Like unlisten, this holds the removed sink until the lock is released.
  std::shared_ptr<InterfaceSink> dropped;
  {
    std::lock_guard lock(core_->mutex);
    auto& ss = core_->sinks;
    for (auto it = ss.begin(); it != ss.end(); ++it) {
      if (it->first == id) {
        dropped = std::move(it->second);
        ss.erase(it);
        break;
      }
    }
  }
}

std::expected<void, std::string> AppHandle::run_on_main_thread(std::function<void()> work) const {
  if (!core_->loop.post(std::move(work))) return std::unexpected(std::string(kLoopEnded));
  return {};
}

// main_thread holds a real id only while run is active, so this returns false before and after it.
bool AppHandle::is_main_thread() const { return core_->main_thread.load() == std::this_thread::get_id(); }

void AppHandle::assert_main_thread([[maybe_unused]] const char* entry) const {
#ifndef NDEBUG
  const auto main = core_->main_thread.load();
  // With no main thread recorded, before or after run, the check passes; release builds skip it
  // entirely.
  if (main == std::thread::id{} || main == std::this_thread::get_id()) return;
  std::fprintf(stderr, "%s called off the main thread\n", entry);
  std::abort();
#endif
}

void AppHandle::exit(int code) const { core_->request_exit(code, false); }
// Restart sends code 0, so, like exit, it cannot be prevented by a hook.
void AppHandle::restart() const { core_->request_exit(0, true); }

void AppHandle::notify_resumed() const {
  std::weak_ptr<AppCore> weak = core_;
  (void)core_->loop.post([weak] {
    if (auto self = weak.lock()) self->deliver(Resumed{});
  });
}

void AppHandle::invoke(InvokeRequest request, ReplyCallback on_reply) const {
  core_->invoke(std::move(request), std::move(on_reply));
}

void AppHandle::dispatch_scheme_request(std::string_view scheme, SchemeRequest request,
                                        std::function<void(SchemeResponse)> on_response) const {
  SchemeHandler handler;
  {
    std::lock_guard lock(core_->mutex);
    // The handler is copied under the lock and called on the main loop.
    if (auto it = core_->schemes.find(scheme); it != core_->schemes.end()) handler = it->second;
  }
  // An unknown scheme answers 404 with a plain-text body at once, on the calling thread.
  if (!handler) {
    std::string text = fmt::format("no handler for scheme {}", scheme);
    on_response(SchemeResponse{404, {{"Content-Type", "text/plain"}}, {text.begin(), text.end()}});
    return;
  }
  SchemeResponder responder(std::move(on_response));
  // When the loop has ended the task is destroyed unrun and the last responder copy sends 500.
  (void)core_->loop.post([handler = std::move(handler), app = *this, request = std::move(request), responder]() mutable {
    handler(app, std::move(request), responder);
  });
}

std::future<SchemeResponse> AppHandle::dispatch_scheme_request(std::string_view scheme, SchemeRequest request) const {
  // The promise is shared so that the response callback, whose copies may outlive this call, can
  // fulfil the future.
  auto promise = std::make_shared<std::promise<SchemeResponse>>();
  auto future = promise->get_future();
  dispatch_scheme_request(scheme, std::move(request),
                          [promise](SchemeResponse response) { promise->set_value(std::move(response)); });
  return future;
}

std::expected<void, std::string> AppHandle::with_webview(std::string_view label, WebViewCallback callback) const {
  // The label is checked now for an immediate error, and again on the loop because the window may
  // be destroyed in between; if it is, the callback is silently skipped.
  if (!core_->windows.exists(label)) return std::unexpected(fmt::format("window `{}` not found", label));
  std::weak_ptr<AppCore> weak = core_;
  bool posted = core_->loop.post([weak, label = std::string(label), callback = std::move(callback)] {
    auto self = weak.lock();
    if (!self || !self->windows.exists(label)) return;
    NativeWebView view(self->windows, label);
    callback(view);
  });
  if (!posted) return std::unexpected(std::string(kLoopEnded));
  return {};
}

// These return references into the core, valid while any holder of the core keeps it alive.
const AppMetadata& AppHandle::metadata() const { return core_->metadata; }
const PathResolver& AppHandle::paths() const { return core_->paths; }
WindowManager& AppHandle::windows() const { return core_->windows; }
TrayManager& AppHandle::trays() const { return core_->trays; }
const std::vector<WindowOptions>& AppHandle::window_configs() const { return core_->initial_windows; }
const std::optional<Image>& AppHandle::default_window_icon() const { return core_->default_window_icon; }
boost::asio::any_io_executor AppHandle::runtime() const { return core_->runtime; }

// ---------------------------------------------------------------------------------------------
// App

App::App(boost::asio::any_io_executor runtime, AppOptions options)
    : core_(std::make_shared<AppCore>(std::move(runtime), std::move(options))) {}

// Teardown runs even when run was never called.
App::~App() { core_->teardown(); }

AppHandle App::handle() const { return AppHandle(core_); }

std::expected<void, std::string> App::add_commands(CommandSet set) {
  std::lock_guard lock(core_->mutex);
  if (core_->phase != AppCore::Phase::Building) return std::unexpected(std::string(kRunning));
  // The whole set is checked before anything is inserted, so a clash registers nothing; within the
  // set, emplace keeps the first entry of a repeated name.
  for (const auto& entry : set.entries())
    if (core_->commands.contains(entry.name))
      return std::unexpected(fmt::format("command `{}` is already registered", entry.name));
  for (auto& entry : set.entries()) core_->commands.emplace(entry.name, entry.handler);
  return {};
}

std::expected<void, std::string> App::add_plugin(Plugin plugin) {
  std::lock_guard lock(core_->mutex);
  if (core_->phase != AppCore::Phase::Building) return std::unexpected(std::string(kRunning));
  // A repeated plugin name is refused, while insert_or_assign lets a later entry with the same
  // command name inside one plugin win.
  if (core_->plugin_commands.contains(plugin.name))
    return std::unexpected(fmt::format("plugin `{}` is already registered", plugin.name));
  auto& table = core_->plugin_commands[plugin.name];
  for (const auto& entry : plugin.commands.entries()) table.insert_or_assign(entry.name, entry.handler);
  core_->plugins.push_back(std::move(plugin));
  return {};
}

std::expected<void, std::string> App::register_uri_scheme_async(std::string scheme, SchemeHandler handler) {
  std::lock_guard lock(core_->mutex);
  if (core_->phase != AppCore::Phase::Building) return std::unexpected(std::string(kRunning));
  if (core_->schemes.contains(scheme)) return std::unexpected(fmt::format("scheme `{}` is already registered", scheme));
  core_->schemes.emplace(std::move(scheme), std::move(handler));
  return {};
}

std::expected<void, std::string> App::set_setup(SetupHook setup) {
  std::lock_guard lock(core_->mutex);
  if (core_->phase != AppCore::Phase::Building) return std::unexpected(std::string(kRunning));
  // Calling it again replaces the earlier hook.
  core_->setup = std::move(setup);
  return {};
}

void App::set_command_gate(CommandGate gate) {
  // Allowed in any phase. The old gate, declared before the lock, is destroyed after the lock is
  // released.
  CommandGate dropped;
  std::lock_guard lock(core_->mutex);
  dropped = std::exchange(core_->gate, std::move(gate));
}

std::expected<RunOutcome, std::string> App::run(RunEventHandler handler) {
  auto& core = *core_;
  std::vector<std::pair<std::string, SetupHook>> setups;
  SetupHook app_setup;
  {
    std::lock_guard lock(core.mutex);
    // An app runs at most once and never after teardown.
    if (core.phase != AppCore::Phase::Building || core.torn_down)
      return std::unexpected(std::string("the app has already run"));
    // Moving to Running before set-up means registrations made from set-up hooks fail with
    // kRunning.
    core.phase = AppCore::Phase::Running;
    for (const auto& p : core.plugins) {
      if (p.setup) setups.emplace_back(p.name, p.setup);
      if (p.on_run_event) core.run_hooks.emplace_back(p.name, p.on_run_event);
    }
    app_setup = core.setup;
  }
  // An authority that failed to start ends the app before any window or hook runs.
  if (core.authority_error) {
    std::lock_guard lock(core.mutex);
    core.phase = AppCore::Phase::Ended;
    return std::unexpected(*core.authority_error);
  }
  core.run_handler = std::move(handler);
  core.main_thread.store(std::this_thread::get_id());
  auto app = handle();

  // Closing the loop drops queued tasks, so commands queued before set-up answer with the dropped
  // error.
  auto end_run = [&] {
    auto pending = core.loop.close();
    std::lock_guard lock(core.mutex);
    core.phase = AppCore::Phase::Ended;
  };
  auto fail = [&](std::string text) -> std::expected<RunOutcome, std::string> {
    end_run();
    core.main_thread.store(std::thread::id{});
    return std::unexpected(std::move(text));
  };

  // A window that fails to open stops the run before any set-up runs.
  for (const auto& options : core.initial_windows)
    if (auto created = core.windows.create(options); !created) return fail(created.error());

  auto run_setup = [&](const SetupHook& hook) -> std::expected<void, std::string> {
    try {
      return hook(app);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("set-up threw"));
    }
  };
  // Plugin set-up runs in registration order before the app's; plugin "fs" failing with "no dir"
  // gives "failed to initialize plugin `fs`: no dir".
  for (const auto& [name, hook] : setups)
    if (auto done = run_setup(hook); !done)
      return fail(fmt::format("failed to initialize plugin `{}`: {}", name, done.error()));
  if (app_setup)
    if (auto done = run_setup(app_setup); !done) return fail(done.error());

  // The release store publishes the set-up work to invoke, which may then start async commands
  // directly.
  core.set_up.store(true, std::memory_order_release);
  // Ready is delivered synchronously, before the loop runs any queued task.
  core.deliver(Ready{});
  // Blocks until handle_exit_request stops the loop.
  core.loop.run();

  {
    // Work still queued is dropped unrun: commands among it answer with an error.
    auto pending = core.loop.close();
    {
      std::lock_guard lock(core.mutex);
      core.phase = AppCore::Phase::Ended;
    }
    // Exit reaches hooks only after the phase is Ended and the queue is closed.
    core.deliver(Exit{});
  }
  core.main_thread.store(std::thread::id{});
  // Holds the code and restart flag recorded by the accepted exit request.
  return core.outcome;
}

}  // namespace zelk::shell
