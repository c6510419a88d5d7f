/*
 * Decides the main web view's default background colour for native surfaces that show through it.
 * The first owner to open the hole sets alpha 0, the last to close sets alpha 255, and a resting
 * pass applies 255 while no hole is open. Owner flags live in a poisonable mutex held only to read
 * or flip them. Every colour change then goes through on_main_webview, which runs it in place on
 * the main thread or queues it there and waits up to webview_wait. The remaining functions find
 * the main window's handle and destroy native child windows on their owner thread, directly or by
 * a posted message that the owner later drains.
 */
#include "zelk/webview_compositing/hole_arbiter.hpp"

#include <future>
#include <sstream>
#include <thread>

#include "zelk/core/logging.hpp"

namespace zelk::webview_compositing {
namespace {

const core::Logger& log() {
  static const core::Logger logger = core::logger("zelk_webview_compositing");
  return logger;
}
const core::Logger& punch_log() {
  static const core::Logger logger = core::logger("zelk_webview_compositing::hole_punch");
  return logger;
}

// Label of the main window; every window lookup in this file goes through it.
constexpr std::string_view kMain = "main";
// Returned as the error text when the main thread does not answer within the wait; callers and
// tests match on it.
constexpr const char* kTimedOut = "webview transparency timed out waiting for with_webview";

// std::thread::id offers operator<< but no to_string, hence the stream.
std::string thread_text(std::thread::id id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

// Maps an owner to its flag; every value other than Player falls to galaxy_map.
bool& flag(auto& state, HoleOwner owner) { return owner == HoleOwner::Player ? state.player : state.galaxy_map; }

// Runs `task` with the main web view on the main thread and waits for its answer.
template <class T>
std::expected<T, std::string> on_main_webview(const shell::AppHandle& app, std::chrono::milliseconds wait,
                                              std::function<std::expected<T, std::string>(shell::NativeWebView&)> task,
                                              std::function<std::expected<T, std::string>()> in_place) {
  // Checked before the main-thread branch, so a missing window fails the same way on either
  // thread.
  if (!app.windows().exists(kMain)) return std::unexpected(std::string("main webview window not found"));
  // On the main thread a queued task could never run while we wait for it.
  if (app.is_main_thread()) return in_place();
  // The promise is shared so the queued closure keeps it alive even after a timeout has returned
  // from here.
  auto answer = std::make_shared<std::promise<std::expected<T, std::string>>>();
  auto future = answer->get_future();
  auto queued = app.with_webview(kMain, [answer, task](shell::NativeWebView& view) { answer->set_value(task(view)); });
  if (!queued) return std::unexpected("with_webview failed: " + queued.error());
  // On timeout the queued task can still run later; its answer then goes into a promise nobody
  // reads.
  if (future.wait_for(wait) != std::future_status::ready) return std::unexpected(std::string(kTimedOut));
  return future.get();
}

}  // namespace

std::string_view owner_name(HoleOwner owner) { return owner == HoleOwner::Player ? "player" : "galaxy-map"; }

core::PoisonableMutex<HoleArbiter::HoleState>::Guard HoleArbiter::lock_hole_state() {
  auto guard = state_.lock_ignoring_poison();
  // The guard is taken either way; a poisoned state is only logged, and the flags are used as they
  // stand.
  if (state_.is_poisoned()) log()->error("[webview-compositing] mutex poisoned — recovering inner value");
  return guard;
}

bool HoleArbiter::holds(HoleOwner owner) { return flag(*lock_hole_state(), owner); }

std::expected<void, std::string> HoleArbiter::set_webview_background_alpha(const shell::AppHandle& app,
                                                                           std::uint8_t alpha) {
  // Alpha comes first, then three zero channels: black at the requested opacity.
  const shell::WebViewColor color{alpha, 0, 0, 0};
  return on_main_webview<void>(
      app, timings_.webview_wait,
      [color](shell::NativeWebView& view) -> std::expected<void, std::string> {
        if (auto set = view.set_default_background_color(color); !set)
          return std::unexpected("SetDefaultBackgroundColor: " + set.error());
        return {};
      },
      [&app, color]() -> std::expected<void, std::string> {
        if (auto set = app.windows().set_webview_background(kMain, color); !set)
          return std::unexpected("SetDefaultBackgroundColor: " + set.error());
        return {};
      });
}

std::expected<bool, std::string> HoleArbiter::probe_webview_transparency(const shell::AppHandle& app) {
  return on_main_webview<bool>(
      app, timings_.webview_wait,
      [](shell::NativeWebView& view) -> std::expected<bool, std::string> {
        auto color = view.default_background_color();
        if (!color) return std::unexpected("DefaultBackgroundColor readback: " + color.error());
        // Only alpha is compared; the colour channels are ignored.
        return color->a == 0;
      },
      [&app]() -> std::expected<bool, std::string> {
        auto color = app.windows().webview_background(kMain);
        if (!color) return std::unexpected("DefaultBackgroundColor readback: " + color.error());
        return color->a == 0;
      });
}

std::expected<void, std::string> HoleArbiter::open_hole(const shell::AppHandle& app, HoleOwner owner) {
  bool was_open = false;
  {
    auto state = lock_hole_state();
    // Reading the other flags and setting this one happen under one lock, so of openers racing
    // from a closed hole only the first to lock sees it closed and changes the colour.
    was_open = state->player || state->galaxy_map;
    flag(*state, owner) = true;
  }
  // Joining an open hole needs no colour change, and reopening by the same owner changes nothing
  // because owners are flags, not counts.
  if (was_open) {
    log()->debug("[webview-compositing] {} joined an already-open hole", owner_name(owner));
    return {};
  }
  if (auto set = set_webview_background_alpha(app, 0); !set) {
    // A failed open takes the flag back so holds() and later opens see no hole. For example, with
    // no main window the error is "main webview window not found" and the Player flag ends false.
    flag(*lock_hole_state(), owner) = false;
    log()->warn("[webview-compositing] {} failed to open hole: {}", owner_name(owner), set.error());
    return set;
  }
  redraw_main_window(app);
  log()->info("[webview-compositing] hole opened for {} (WebView2 A=0)", owner_name(owner));
  return {};
}

std::expected<void, std::string> HoleArbiter::close_hole(const shell::AppHandle& app, HoleOwner owner) {
  bool other_holds = false;
  {
    auto state = lock_hole_state();
    flag(*state, owner) = false;
    // Only the other owner's flag decides, so closing when nobody held the hole still writes alpha
    // 255.
    other_holds = owner == HoleOwner::Player ? state->galaxy_map : state->player;
  }
  if (other_holds) {
    log()->debug("[webview-compositing] {} released; hole stays open for another owner", owner_name(owner));
    return {};
  }
  // On failure the flag stays cleared; a later close or resting pass can still write alpha 255
  // because no hole is recorded.
  if (auto set = set_webview_background_alpha(app, 255); !set) {
    log()->warn("[webview-compositing] {} failed to close hole: {}", owner_name(owner), set.error());
    return set;
  }
  redraw_main_window(app);
  log()->info("[webview-compositing] hole closed ({} was last owner)", owner_name(owner));
  return {};
}

bool HoleArbiter::apply_resting_background(const shell::AppHandle& app) {
  // A missing main window counts as not applied, which keeps ensure_resting_background retrying.
  if (!app.windows().exists(kMain)) return false;
  {
    auto state = lock_hole_state();
    // An open hole reports true so the retries stop instead of overwriting the hole's alpha 0.
    if (state->player || state->galaxy_map) return true;
  }
  if (auto set = set_webview_background_alpha(app, 255); !set) {
    log()->debug("[webview-compositing] resting apply deferred: {}", set.error());
    return false;
  }
  return true;
}

std::shared_future<void> HoleArbiter::ensure_resting_background(const shell::AppHandle& app) {
  auto settled = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = settled->get_future().share();
  // The first attempt runs on the calling thread; the retry thread starts only if it fails.
  if (apply_resting_background(app)) {
    settled->set_value();
    return done;
  }
  // Detached: it ends by itself within attempts x retry, holding the arbiter and the handle.
  std::thread([self = shared_from_this(), app, settled] {
    // Worst case with default timings: 80 attempts with 100ms sleeps, about 8s before giving up.
    for (int attempt = 1; attempt <= self->timings_.resting_attempts; ++attempt) {
      if (self->apply_resting_background(app)) {
        log()->info("[webview-compositing] resting opaque black applied (webview ready, attempt {})", attempt);
        settled->set_value();
        return;
      }
      std::this_thread::sleep_for(self->timings_.resting_retry);
    }
    log()->warn("[webview-compositing] main webview never appeared — unpainted frames may show WebView2's white "
                "default");
    // The promise is fulfilled even when giving up, so a waiter on the future is never left
    // blocked.
    settled->set_value();
  }).detach();
  return done;
}

std::expected<shell::RawWindowHandle, std::string> main_window_hwnd(const shell::AppHandle& app) {
  if (!app.windows().exists(kMain)) return std::unexpected(std::string("main webview window not found"));
  auto handle = app.windows().raw_handle(kMain);
  if (!handle) return std::unexpected("window_handle: " + handle.error());
  return *handle;
}

void redraw_main_window(const shell::AppHandle& app) {
  // Logs the handle only when the window is found; a failed lookup is silent here.
  if (auto main = main_window_hwnd(app)) log()->debug("redraw of main window {:#x} (nothing to repaint in memory)", *main);
}

bool destroy_window_logged(shell::WindowManager& windows, shell::RawWindowHandle window, std::string_view mode,
                           std::string_view tag) {
  if (auto destroyed = windows.destroy_window(window); !destroyed) {
    punch_log()->error("{} linux DestroyWindow failed ({}) err={} — surface leaked", tag, mode, destroyed.error());
    return false;
  }
  punch_log()->info("{} linux child HWND destroyed ({})", tag, mode);
  return true;
}

void destroy_child_window(shell::WindowManager& windows, shell::RawWindowHandle window, std::uint32_t message,
                          std::string_view tag) {
  // Zero is the null handle: nothing to destroy and nothing logged.
  if (window == 0) return;
  // No owner thread means the window manager no longer knows this window.
  const auto owner = windows.owner_thread(window);
  if (!owner) {
    punch_log()->debug("{} linux remove_view: window already gone", tag);
    return;
  }
  // Only the owner thread destroys the window, so on that thread it happens at once.
  if (*owner == std::this_thread::get_id()) {
    destroy_window_logged(windows, window, "direct", tag);
    return;
  }
  // Otherwise the message goes to the owner's queue with zero parameters, and the window lives on
  // until drain_posted_destroy finds the message there.
  if (auto posted = windows.post_message(window, {message, 0, 0}); !posted) {
    punch_log()->error("{} linux failed to post destroy to owner thread {} err={} — surface leaked", tag,
                       thread_text(*owner), posted.error());
    return;
  }
  punch_log()->debug("{} linux child HWND destroy posted to owner thread {}", tag, thread_text(*owner));
}

void drain_posted_destroy(shell::WindowManager& windows, shell::RawWindowHandle window, std::uint32_t message,
                          std::string_view tag) {
  // take_messages removes the queued messages; when it fails nothing is destroyed.
  auto messages = windows.take_messages(window);
  if (!messages) return;
  // The first matching message destroys the window and ends the loop; other messages taken with it
  // are not handled here.
  for (const auto& m : *messages)
    if (m.id == message) {
      destroy_window_logged(windows, window, "posted", tag);
      return;
    }
}

}  // namespace zelk::webview_compositing
