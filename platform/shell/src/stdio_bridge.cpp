/*
 * Connects the app to a line-based JSON protocol over two file descriptors. A reader thread polls
 * the input descriptor and a wake pipe, splits the bytes into lines capped at kMaxRequestLine, and
 * passes each line to handle_line. handle_line checks the request and then does one of two things:
 * it answers "__shell:" requests at once, or it passes the command to app.invoke with a callback
 * that sends the reply. Replies and sink events are each written as one JSON line while holding
 * write_mutex. flight_mutex, in_flight and stopping limit how many invokes are outstanding, and
 * let end of input wait for them before the app exits.
 */
#include "zelk/shell/stdio_bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "json_text.hpp"
#include "log.hpp"
#include "zelk/os/threads.hpp"
#include "zelk/shell/invoke.hpp"
#include "zelk/shell/tray.hpp"
#include "zelk/shell/window.hpp"

namespace zelk::shell {

using nlohmann::ordered_json;

// Held by shared_ptr so each invoke callback can keep it alive through shared_from_this, even
// after the StdioBridge that owns it is destroyed.
struct StdioBridge::Core : InterfaceSink, std::enable_shared_from_this<Core> {
  Core(AppHandle a, int in, int out) : app(std::move(a)), input_fd(in), output_fd(out) {}
  // Closes only the wake pipe ends made by pipe2; a -1 entry means the pipe was never created. The
  // input and output descriptors are left open.
  ~Core() override {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  // Each event becomes one line shaped {"event": name, "payload": payload}; ordered_json keeps
  // that key order in the output.
  std::expected<void, std::string> deliver(const Event& event) override {
    ordered_json line = ordered_json::object();
    line["event"] = event.name;
    line["payload"] = event.payload;
    return write_line(line);
  }

  std::expected<void, std::string> write_line(const ordered_json& line) {
    // An indent of -1 gives compact output with newlines inside strings escaped, so the newline
    // appended next is the only one in the line. The replace handler substitutes invalid UTF-8
    // instead of throwing.
    std::string text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    text += '\n';
    // The lock covers the whole loop, so a partial write from one thread is never followed by
    // bytes from another thread's line.
    std::lock_guard lock(write_mutex);
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(output_fd, rest.data(), rest.size());
      // A write interrupted by a signal is retried; any other failure, or a write of zero bytes,
      // ends the line with an error.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(fmt::format("stdio bridge output failed: {}", std::strerror(errno)));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // A reply is {"id": id, "ok": value} on success or {"id": id, "err": message} on failure. A
  // failed write is only logged, because no caller is waiting for the result.
  void reply(const ordered_json& id, const CommandResult& result) {
    ordered_json line = ordered_json::object();
    line["id"] = id;
    if (result)
      line["ok"] = *result;
    else
      line["err"] = result.error();
    if (auto written = write_line(line); !written) shell_log()->warn("{}", written.error());
  }

  // Test-only requests that act as the user of the desktop ("__shell:<name>"); they exist
  // only on the bridge and are answered at once from the reader thread.
  CommandResult shell_request(std::string_view name, const ordered_json& args) {
    // Gives the named argument if it is a string, otherwise the fallback, so a missing or wrongly
    // typed argument never fails the request.
    auto text = [&](const char* key, std::string fallback = {}) -> std::string {
      auto it = args.find(key);
      return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
    };
    // Turns a void success into JSON null, so these requests answer {"ok": null}.
    auto done = [](std::expected<void, std::string> r) -> CommandResult {
      if (!r) return std::unexpected(r.error());
      return ordered_json(nullptr);
    };
    if (name == "close_window") return done(app.windows().request_close(text("label", "main")));
    if (name == "windows") {
      ordered_json out = ordered_json::array();
      for (const auto& label : app.windows().labels()) {
        out.push_back({{"label", label},
                       {"visible", app.windows().is_visible(label).value_or(false)},
                       {"minimized", app.windows().is_minimized(label).value_or(false)},
                       {"focused", app.windows().is_focused(label).value_or(false)}});
      }
      return out;
    }
    if (name == "children") {
      // The children of a top-level window, front to back, with their frame sinks' counts.
      auto parent = app.windows().raw_handle(text("label", "main"));
      if (!parent) return std::unexpected(parent.error());
      auto children = app.windows().children(*parent);
      if (!children) return std::unexpected(children.error());
      ordered_json out = ordered_json::array();
      for (auto child : *children) {
        // A child with no bounds is reported as a default Rect, and one with no frame reports zero
        // for count and size.
        const auto b = app.windows().bounds(child).value_or(Rect{});
        const auto frame = app.windows().last_frame(child);
        out.push_back({{"handle", child},
                       {"bounds", {{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}}},
                       {"visible", app.windows().is_child_visible(child).value_or(false)},
                       {"frames", frame ? frame->count : 0},
                       {"frameWidth", frame ? frame->width : 0},
                       {"frameHeight", frame ? frame->height : 0}});
      }
      return out;
    }
    if (name == "trays") {
      ordered_json out = ordered_json::array();
      for (const auto& icon : app.trays().icons()) {
        ordered_json menu = ordered_json::array();
        if (icon.menu)
          for (const auto& entry : icon.menu->entries()) {
            if (const auto* item = std::get_if<MenuItem>(&entry))
              menu.push_back({{"id", item->id}, {"text", item->text}, {"enabled", item->enabled}});
            else
              menu.push_back({{"separator", true}});
          }
        out.push_back({{"id", icon.id},
                       {"tooltip", icon.tooltip ? ordered_json(*icon.tooltip) : ordered_json(nullptr)},
                       {"visible", icon.visible},
                       {"menuOnLeftClick", icon.menu_on_left_click},
                       {"menuOpened", icon.menu_opened},
                       {"menu", std::move(menu)}});
      }
      return out;
    }
    if (name == "tray_menu") return done(app.trays().click_menu_item(text("tray"), text("item")));
    if (name == "tray_click") {
      const auto button = text("button", "left");
      const auto state = text("state", "up");
      // Any button name other than "right" or "middle" means Left, and any state other than "down"
      // means Up; for example {"button":"x"} becomes a left-button release.
      TrayClick click{button == "right" ? MouseButton::Right : button == "middle" ? MouseButton::Middle : MouseButton::Left,
                      state == "down" ? MouseButtonState::Down : MouseButtonState::Up};
      return done(app.trays().send_icon_event(text("tray"), click));
    }
    return std::unexpected(fmt::format("unknown shell request `{}`", name));
  }

  void handle_line(std::string_view line) {
    // Strips one trailing CR so CRLF input works; a blank or whitespace-only line gets no reply at
    // all.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    auto parsed = parse_json_text(line);
    // The id could not be read, so the error reply carries a null id.
    if (!parsed) return reply(nullptr, std::unexpected(fmt::format("invalid request: {}", parsed.error())));
    ordered_json request = std::move(*parsed);
    if (!request.is_object()) return reply(nullptr, std::unexpected(std::string("invalid request: expected a JSON object")));
    // The id is echoed back unchanged, whatever its JSON type; a request without an id gets null.
    ordered_json id = request.contains("id") ? request["id"] : ordered_json(nullptr);
    auto cmd = request.find("cmd");
    if (cmd == request.end()) return reply(id, std::unexpected(std::string("invalid request: missing `cmd`")));
    if (!cmd->is_string()) return reply(id, std::unexpected(std::string("invalid request: `cmd` must be a string")));
    ordered_json args = ordered_json::object();
    // An absent or null args field means an empty object; any other non-object value is rejected.
    if (auto a = request.find("args"); a != request.end() && !a->is_null()) {
      if (!a->is_object()) return reply(id, std::unexpected(std::string("invalid request: `args` must be an object")));
      args = *a;
    }
    // Shell requests are answered on the reader thread and take no flight slot.
    if (constexpr std::string_view shell_prefix = "__shell:"; cmd->get_ref<const std::string&>().starts_with(shell_prefix))
      return reply(id, shell_request(std::string_view(cmd->get_ref<const std::string&>()).substr(shell_prefix.size()), args));
    // Waiting here stops reading, which holds back a client that has too many requests
    // outstanding. Once stopping is set, the request is dropped without a reply.
    if (!take_flight_slot()) return;
    // A bridge request acts as the main window's page at the application's own origin, so it
    // meets the same permission checks as the interface's calls.
    app.invoke(InvokeRequest{cmd->get<std::string>(), std::move(args), "main", "main", std::string(kAppPageUrl)},
               [self = shared_from_this(), id](CommandResult result) {
                 self->reply(id, result);
                 {
                   std::lock_guard lock(self->flight_mutex);
                   --self->in_flight;
                 }
                 self->flight_done.notify_all();
               });
  }

  // Waits while `kMaxRequestsInFlight` replies are owed, then counts one more. False when
  // the bridge is stopping.
  bool take_flight_slot() {
    std::unique_lock lock(flight_mutex);
    // The wait also returns on stopping, so stop never leaves this thread blocked.
    flight_done.wait(lock, [&] { return in_flight < kMaxRequestsInFlight || stopping; });
    if (stopping) return false;
    ++in_flight;
    return true;
  }

  // The reader thread. Each byte is looked at once: a chunk is split at its newlines and
  // appended to the line it belongs to, so a long line costs its length, not its square.
  void read_loop() {
    std::string line;         // the line read so far, newline not included
    bool overlong = false;    // the current line passed the cap: its rest is dropped unread
    // Lines longer than one chunk are built up in line across several reads.
    char chunk[64 * 1024];
    for (;;) {
      // wake[0] becomes readable only after stop writes its byte.
      pollfd fds[2] = {{input_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        shell_log()->error("stdio bridge poll failed: {}", std::strerror(errno));
        break;
      }
      // A stop request wins over pending input: the loop returns at once, without handling the
      // partial line and without exiting the app.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(input_fd, chunk, sizeof chunk);
      // EAGAIN is treated like EINTR, so a non-blocking input descriptor is polled again instead
      // of being taken as end of input.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A read of zero bytes is end of input; that and read errors both lead to the shutdown path
      // below.
      if (n <= 0) break;
      // Example: the chunk "ab\ncd" gives the piece "ab", which is appended and then handled as a
      // full line; "cd" has no newline, so it stays in line for the next read.
      for (std::string_view data(chunk, static_cast<std::size_t>(n)); !data.empty();) {
        const auto nl = data.find('\n');
        const std::string_view piece = data.substr(0, nl);
        // Example: with 6 bytes held and a 5-byte piece against a cap of 10, the total of 11 trips
        // the flag. The error is sent once, and later pieces are skipped until the newline resets
        // the flag.
        if (!overlong && line.size() + piece.size() > kMaxRequestLine) {
          overlong = true;
          line.clear();
          // Nothing of the line is readable, its id included.
          reply(nullptr, std::unexpected(fmt::format("invalid request: line longer than {} bytes", kMaxRequestLine)));
        }
        if (!overlong) line.append(piece);
        if (nl == std::string_view::npos) break;
        data.remove_prefix(nl + 1);
        if (!overlong) handle_line(line);
        line.clear();
        overlong = false;
      }
    }
    // A last line without a trailing newline is still handled, including after a poll failure.
    if (!overlong && !line.empty()) handle_line(line);
    // End of input: the replies still owed go out first, then the app exits.
    std::unique_lock lock(flight_mutex);
    // Outstanding replies are written before the app is told to exit; if stop arrives during the
    // wait, the app is not exited from here.
    flight_done.wait(lock, [&] { return in_flight == 0 || stopping; });
    if (stopping) return;
    lock.unlock();
    app.exit(0);
  }

  // stopping is set under the lock so waiters see it. The notify releases them, and the pipe byte
  // wakes poll. The join ensures the reader has returned before the destructor removes the sink.
  void stop() {
    {
      std::lock_guard lock(flight_mutex);
      stopping = true;
    }
    flight_done.notify_all();
    char byte = 1;
    // Retried only when interrupted; any other write failure is ignored.
    while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    if (reader.joinable()) reader.join();
  }

  AppHandle app;
  const int input_fd;
  const int output_fd;
  int wake[2] = {-1, -1};  // written once to stop the reader
  // Returned by add_interface_sink and needed to unregister the sink in the destructor.
  SinkId sink_id = 0;
  std::thread reader;

  std::mutex write_mutex;  // one whole line at a time; leaf lock

  std::mutex flight_mutex;  // guards the two below; leaf lock
  std::condition_variable flight_done;
  // Count of invokes whose reply callback has not run yet.
  std::size_t in_flight = 0;
  bool stopping = false;
};

// The pipe is created before the sink is registered, so a pipe failure leaves nothing to undo.
std::expected<std::unique_ptr<StdioBridge>, std::string> StdioBridge::start(AppHandle app, int input_fd, int output_fd) {
  auto core = std::make_shared<Core>(app, input_fd, output_fd);
  if (::pipe2(core->wake, O_CLOEXEC) != 0)
    return std::unexpected(fmt::format("stdio bridge: pipe failed: {}", std::strerror(errno)));
  core->sink_id = app.add_interface_sink(core);
  try {
    // The thread captures a raw pointer; it relies on the StdioBridge keeping core until stop has
    // joined this thread.
    core->reader = std::thread([c = core.get()] {
      zelk::os::set_current_thread_name("zelk-stdio-bridge");
      try {
        c->read_loop();
      } catch (...) {
        // An exception from the reader is reported instead of escaping the thread.
        zelk::os::report_thread_panic(zelk::os::current_exception_text());
      }
    });
  } catch (const std::system_error& e) {
    // If the thread cannot start, the sink is unregistered; dropping core then closes the wake
    // pipe.
    app.remove_interface_sink(core->sink_id);
    return std::unexpected(fmt::format("stdio bridge: cannot start the reader thread: {}", e.what()));
  }
  return std::unique_ptr<StdioBridge>(new StdioBridge(std::move(core)));
}

// The reader is stopped and joined before the sink is removed. Core itself lives on while invoke
// callbacks still hold it.
StdioBridge::~StdioBridge() {
  core_->stop();
  core_->app.remove_interface_sink(core_->sink_id);
}

}  // namespace zelk::shell
