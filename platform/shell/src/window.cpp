/*
 * Keeps an in-memory model of windows: top-level windows found by label and child windows found by
 * numeric handle, all held as nodes in one map under a single mutex. Mutations that report
 * something run through `change`, which collects sink events and subclass notifications in an
 * outbox while locked and delivers them after unlocking, so callbacks may call back into the
 * manager. Reads lock, find the node and return a value taken from it. Children keep a
 * front-to-back order in their parent's list, destroying a window removes its whole subtree, and a
 * window's message queue is drained only by the thread that created it.
 */
#include "zelk/shell/window.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "log.hpp"
#include "zelk/shell/run_event.hpp"

namespace zelk::shell {

namespace {

// Error texts shared by the label and handle lookups below; handles print in hex with a prefix,
// e.g. 0x10000.
std::string not_found(std::string_view label) { return fmt::format("window `{}` not found", label); }
std::string invalid_handle(RawWindowHandle h) { return fmt::format("invalid window handle {:#x}", h); }

// One window, top-level or child; `parent` decides which, and fields meant for the other kind keep
// their defaults. `children` holds handles of nodes in the same map.
struct Node {
  RawWindowHandle handle = 0;
  RawWindowHandle parent = 0;  // 0 for a top-level window
  std::string label;           // top-level windows only
  std::string title;
  bool visible = false;
  bool minimized = false;
  Rect bounds;  // top-level: position and inner size; child: place in the parent's client area
  double scale = 1.0;
  std::optional<Rgba> background;
  WebViewColor webview_background;
  std::vector<RawWindowHandle> children;  // front to back
  // Thread that created the window; take_messages refuses every other thread.
  std::thread::id owner;
  // Filled by post_message from any thread and drained whole by take_messages.
  std::deque<WindowMessage> messages;
  // Procedures in registration order, each told of move, size and destroy notifications for this
  // node only.
  std::vector<std::pair<SubclassId, SubclassProc>> subclasses;
  // Stays at this default until set_monitor_size; children report their root's value through
  // monitor_size.
  PhysicalSize monitor{1920, 1080};  // top-level windows
  WindowStyle style;                 // children
  ChildFrame frame;                  // children
};

}  // namespace

// The maps and counters below are touched only with `mutex` held; `sink` is const and is called
// after the mutex is released.
struct WindowManager::State {
  explicit State(EventSink s) : sink(std::move(s)) {}

  // What a change has to tell, collected under the lock and told after it is released.
  struct Outbox {
    // Each event with the flag handed to the sink alongside it, which destroy_window sets when the
    // last top-level window goes.
    std::vector<std::pair<WindowEvent, bool>> events;
    // Each subclass procedure paired with the notification it is to receive, in the order the
    // changes happened.
    std::vector<std::pair<SubclassProc, WindowNotification>> notes;
  };

  // nodes.at cannot throw while every label entry has its node; create and destroy_window add and
  // remove both together.
  Node* top(std::string_view label) {
    auto it = labels.find(label);
    return it == labels.end() ? nullptr : &nodes.at(it->second);
  }
  Node* node(RawWindowHandle h) {
    auto it = nodes.find(h);
    return it == nodes.end() ? nullptr : &it->second;
  }
  const Node* node(RawWindowHandle h) const {
    auto it = nodes.find(h);
    return it == nodes.end() ? nullptr : &it->second;
  }
  // Climbs parent links to the top-level ancestor; relies on every parent handle being present,
  // which holds because destroy_window erases whole subtrees.
  const Node& root_of(const Node& n) const {
    const Node* cur = &n;
    while (cur->parent != 0) cur = &nodes.at(cur->parent);
    return *cur;
  }

  // Queues one notification per registered procedure, carrying the node's bounds at queue time, so
  // calling it after the bounds change reports the new values.
  static void notify(Outbox& out, const Node& n, NotificationKind kind) {
    for (const auto& [id, proc] : n.subclasses) out.notes.emplace_back(proc, WindowNotification{kind, n.handle, n.bounds});
  }
  // Events are keyed by label, so only top-level nodes queue one; any change to a child produces
  // no event.
  static void event(Outbox& out, const Node& n, decltype(WindowEvent::kind) kind, bool last = false) {
    if (n.parent == 0) out.events.emplace_back(WindowEvent{n.label, std::move(kind)}, last);
  }
  // Does nothing unless this node holds focus; then clears it and queues Focused{false}.
  void lose_focus(Outbox& out, const Node& n) {
    if (focused != n.handle) return;
    focused = 0;
    event(out, n, Focused{false});
  }

  // Runs outside the lock. All subclass procedures run before any event reaches the sink; an
  // exception from a procedure is logged and the remaining ones still run, while sink exceptions
  // are not caught. Without a sink, events are dropped.
  void flush(Outbox& out) {
    for (auto& [proc, note] : out.notes) {
      try {
        proc(note);
      } catch (const std::exception& e) {
        shell_log()->error("subclass procedure threw: {}", e.what());
      } catch (...) {
        shell_log()->error("subclass procedure threw");
      }
    }
    for (auto& [ev, last] : out.events)
      if (sink) sink(std::move(ev), last);
  }

  // Runs `change` under the lock, then tells what it collected.
  template <class F>
  auto change(F&& f) {
    Outbox out;
    // The immediately called lambda scopes the lock_guard so the mutex is released before flush;
    // flushing while locked would deadlock a callback that reenters the manager, as std::mutex is
    // not recursive.
    auto result = [&] {
      std::lock_guard lock(mutex);
      return f(out);
    }();
    flush(out);
    return result;
  }
  // An unknown label returns the not-found error before `f` runs, so nothing is queued or changed.
  template <class F>
  auto on_top(std::string_view label, F&& f) {
    return change([&](Outbox& out) -> std::expected<void, std::string> {
      Node* n = top(label);
      if (n == nullptr) return std::unexpected(not_found(label));
      f(*n, out);
      return {};
    });
  }
  // `f` returns a T by value, taken from the node while the lock is held.
  template <class T, class F>
  std::expected<T, std::string> read_top(std::string_view label, F&& f) const {
    std::lock_guard lock(mutex);
    auto it = labels.find(label);
    if (it == labels.end()) return std::unexpected(not_found(label));
    return f(nodes.at(it->second));
  }
  template <class T, class F>
  std::expected<T, std::string> read_node(RawWindowHandle h, F&& f) const {
    std::lock_guard lock(mutex);
    const Node* n = node(h);
    if (n == nullptr) return std::unexpected(invalid_handle(h));
    return f(*n);
  }

  // Lock order: `mutex` is a leaf; the event sink and subclass procedures run after it is
  // released, so they may call back into the manager.
  mutable std::mutex mutex;
  // Every window of both kinds, keyed by handle.
  std::map<RawWindowHandle, Node> nodes;
  // The transparent comparator lets find take a string_view without building a string; iteration
  // is in label order, which labels() returns.
  std::map<std::string, RawWindowHandle, std::less<>> labels;
  // Handles start here and only increase, so 0 never names a window and stays free to mean no
  // parent or nothing focused.
  RawWindowHandle next_handle = 0x10000;
  // Subclass ids are unique across all windows and start at 1.
  SubclassId next_subclass = 1;
  // Handle of the focused top-level window, or 0 when none is.
  RawWindowHandle focused = 0;
  const EventSink sink;
};

WindowManager::WindowManager(EventSink sink) : state_(std::make_unique<State>(std::move(sink))) {}
WindowManager::~WindowManager() = default;

// `dropped` is declared before the lock_guard, so the removed procedures are destroyed after the
// mutex is released; a procedure whose destruction calls back into the manager therefore does not
// deadlock.
void WindowManager::clear_hooks() {
  std::vector<SubclassProc> dropped;
  std::lock_guard lock(state_->mutex);
  for (auto& [h, n] : state_->nodes) {
    for (auto& [id, proc] : n.subclasses) dropped.push_back(std::move(proc));
    n.subclasses.clear();
  }
}

// Rejects an empty or taken label, assigns the next handle and records the node without queuing
// any event or taking focus.
std::expected<RawWindowHandle, std::string> WindowManager::create(WindowOptions options) {
  std::lock_guard lock(state_->mutex);
  if (options.label.empty()) return std::unexpected(std::string("a window label must not be empty"));
  if (state_->labels.contains(options.label))
    return std::unexpected(fmt::format("a window with label `{}` already exists", options.label));
  Node n;
  n.handle = state_->next_handle++;
  n.label = options.label;
  n.title = std::move(options.title);
  n.visible = options.visible;
  n.bounds = {options.position.x, options.position.y, static_cast<std::int32_t>(options.inner_size.width),
              static_cast<std::int32_t>(options.inner_size.height)};
  // Zero, negative and NaN scales all fall back to 1.0, since each fails the comparison.
  n.scale = options.scale_factor > 0 ? options.scale_factor : 1.0;
  n.background = options.background_color;
  n.owner = std::this_thread::get_id();
  auto h = n.handle;
  state_->labels.emplace(std::move(options.label), h);
  state_->nodes.emplace(h, std::move(n));
  return h;
}

// Returned in ascending label order, since they come from the sorted label map.
std::vector<std::string> WindowManager::labels() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& [label, h] : state_->labels) out.push_back(label);
  return out;
}

bool WindowManager::exists(std::string_view label) const {
  std::lock_guard lock(state_->mutex);
  return state_->labels.find(label) != state_->labels.end();
}

std::expected<RawWindowHandle, std::string> WindowManager::raw_handle(std::string_view label) const {
  return state_->read_top<RawWindowHandle>(label, [](const Node& n) { return n.handle; });
}

// Only sets the flag; no event is queued and focus is left alone.
std::expected<void, std::string> WindowManager::show(std::string_view label) {
  return state_->on_top(label, [](Node& n, State::Outbox&) { n.visible = true; });
}

// Hiding the focused window drops focus and queues Focused{false}; hiding any other window queues
// nothing.
std::expected<void, std::string> WindowManager::hide(std::string_view label) {
  return state_->on_top(label, [&](Node& n, State::Outbox& out) {
    n.visible = false;
    state_->lose_focus(out, n);
  });
}

std::expected<void, std::string> WindowManager::minimize(std::string_view label) {
  return state_->on_top(label, [&](Node& n, State::Outbox& out) {
    n.minimized = true;
    state_->lose_focus(out, n);
  });
}

std::expected<void, std::string> WindowManager::unminimize(std::string_view label) {
  return state_->on_top(label, [](Node& n, State::Outbox&) { n.minimized = false; });
}

// Refocusing the holder is a no-op. Otherwise the previous holder, if it still exists, gets
// Focused{false} before the new one gets Focused{true}; node(0) finds nothing, so the first focus
// queues a single event.
std::expected<void, std::string> WindowManager::focus(std::string_view label) {
  return state_->on_top(label, [&](Node& n, State::Outbox& out) {
    if (state_->focused == n.handle) return;
    if (Node* previous = state_->node(state_->focused)) State::event(out, *previous, Focused{false});
    state_->focused = n.handle;
    State::event(out, n, Focused{true});
  });
}

// Only queues CloseRequested; the window stays until destroy is called.
std::expected<void, std::string> WindowManager::request_close(std::string_view label) {
  return state_->on_top(label, [](Node& n, State::Outbox& out) { State::event(out, n, CloseRequested{}); });
}

// The lookup and the destruction lock separately, so a window destroyed in between yields the
// invalid-handle error from destroy_window.
std::expected<void, std::string> WindowManager::destroy(std::string_view label) {
  auto h = raw_handle(label);
  if (!h) return std::unexpected(h.error());
  return destroy_window(*h);
}

// Removes the window and every descendant: notifications go out for each, focus is cleared without
// a Focused event, and a top-level window also queues Destroyed.
std::expected<void, std::string> WindowManager::destroy_window(RawWindowHandle window) {
  return state_->change([&](State::Outbox& out) -> std::expected<void, std::string> {
    auto& s = *state_;
    Node* root = s.node(window);
    if (root == nullptr) return std::unexpected(invalid_handle(window));
    // Unlinking a child from its parent first keeps the parent from listing a handle that is about
    // to vanish.
    if (root->parent != 0) {
      auto& siblings = s.nodes.at(root->parent).children;
      std::erase(siblings, window);
    }
    // The window is told first, then its children, as they go.
    std::vector<RawWindowHandle> order{window};
    // Breadth-first walk indexed rather than iterated, because push_back may reallocate `order`. A
    // window with children [A, B], where A holds C, gives order window, A, B, C.
    for (std::size_t i = 0; i < order.size(); ++i)
      for (auto child : s.nodes.at(order[i]).children) order.push_back(child);
    for (auto h : order) {
      Node& n = s.nodes.at(h);
      State::notify(out, n, NotificationKind::Destroy);
      if (s.focused == h) s.focused = 0;
    }
    // `root` points into `nodes`, so its parent and label are read here, before the erase loop
    // invalidates it.
    const bool top_level = root->parent == 0;
    if (top_level) s.labels.erase(root->label);
    // `last` is true when no top-level window remains, e.g. destroying the only one passes true.
    if (top_level) State::event(out, *root, Destroyed{}, s.labels.empty());
    // Erasing last keeps every node valid while the loops above read it.
    for (auto h : order) s.nodes.erase(h);
    return {};
  });
}

std::expected<bool, std::string> WindowManager::is_visible(std::string_view label) const {
  return state_->read_top<bool>(label, [](const Node& n) { return n.visible; });
}
std::expected<bool, std::string> WindowManager::is_minimized(std::string_view label) const {
  return state_->read_top<bool>(label, [](const Node& n) { return n.minimized; });
}
std::expected<bool, std::string> WindowManager::is_focused(std::string_view label) const {
  return state_->read_top<bool>(label, [&](const Node& n) { return state_->focused == n.handle; });
}

std::expected<void, std::string> WindowManager::set_title(std::string_view label, std::string title) {
  return state_->on_top(label, [&](Node& n, State::Outbox&) { n.title = std::move(title); });
}
std::expected<std::string, std::string> WindowManager::title(std::string_view label) const {
  return state_->read_top<std::string>(label, [](const Node& n) { return n.title; });
}

// Keeps the current position and replaces width and height via set_bounds, so Resized and the Size
// notification come only when the size actually differs.
std::expected<void, std::string> WindowManager::set_inner_size(std::string_view label, PhysicalSize size) {
  auto h = raw_handle(label);
  if (!h) return std::unexpected(h.error());
  auto b = bounds(*h);
  if (!b) return std::unexpected(b.error());
  return set_bounds(*h, {b->x, b->y, static_cast<std::int32_t>(size.width), static_cast<std::int32_t>(size.height)});
}
std::expected<PhysicalSize, std::string> WindowManager::inner_size(std::string_view label) const {
  return state_->read_top<PhysicalSize>(label, [](const Node& n) {
    return PhysicalSize{static_cast<std::uint32_t>(n.bounds.width), static_cast<std::uint32_t>(n.bounds.height)};
  });
}

// Keeps the current size and replaces the position via set_bounds, so Moved and the Move
// notification come only when the position actually differs.
std::expected<void, std::string> WindowManager::set_position(std::string_view label, PhysicalPosition position) {
  auto h = raw_handle(label);
  if (!h) return std::unexpected(h.error());
  auto b = bounds(*h);
  if (!b) return std::unexpected(b.error());
  return set_bounds(*h, {position.x, position.y, b->width, b->height});
}
std::expected<PhysicalPosition, std::string> WindowManager::position(std::string_view label) const {
  return state_->read_top<PhysicalPosition>(label, [](const Node& n) { return PhysicalPosition{n.bounds.x, n.bounds.y}; });
}

std::expected<void, std::string> WindowManager::set_scale_factor(std::string_view label, double scale) {
  // NaN, infinities, zero and negatives are rejected before the label lookup, so a bad scale
  // reports this error even for an unknown label.
  if (!std::isfinite(scale) || scale <= 0) return std::unexpected(std::string("scale factor must be positive"));
  return state_->on_top(label, [&](Node& n, State::Outbox& out) {
    // An unchanged scale queues nothing; a changed one reports the new scale with the current,
    // unchanged inner size.
    if (n.scale == scale) return;
    n.scale = scale;
    State::event(out, n,
                 ScaleFactorChanged{scale, {static_cast<std::uint32_t>(n.bounds.width),
                                            static_cast<std::uint32_t>(n.bounds.height)}});
  });
}
std::expected<double, std::string> WindowManager::scale_factor(std::string_view label) const {
  return state_->read_top<double>(label, [](const Node& n) { return n.scale; });
}

std::expected<void, std::string> WindowManager::set_background_color(std::string_view label, std::optional<Rgba> color) {
  return state_->on_top(label, [&](Node& n, State::Outbox&) { n.background = color; });
}
std::expected<std::optional<Rgba>, std::string> WindowManager::background_color(std::string_view label) const {
  return state_->read_top<std::optional<Rgba>>(label, [](const Node& n) { return n.background; });
}

std::expected<void, std::string> WindowManager::set_webview_background(std::string_view label, WebViewColor color) {
  return state_->on_top(label, [&](Node& n, State::Outbox&) { n.webview_background = color; });
}
std::expected<WebViewColor, std::string> WindowManager::webview_background(std::string_view label) const {
  return state_->read_top<WebViewColor>(label, [](const Node& n) { return n.webview_background; });
}

// Delegates by the view's label, so it fails with the not-found error once that window is gone.
std::expected<WebViewColor, std::string> NativeWebView::default_background_color() const {
  return windows_.webview_background(label_);
}
std::expected<void, std::string> NativeWebView::set_default_background_color(WebViewColor color) {
  return windows_.set_webview_background(label_, color);
}

// True for live handles of both kinds.
bool WindowManager::is_window(RawWindowHandle window) const {
  std::lock_guard lock(state_->mutex);
  return state_->node(window) != nullptr;
}

std::expected<std::uint32_t, std::string> WindowManager::dpi(RawWindowHandle window) const {
  return state_->read_node<std::uint32_t>(window, [&](const Node& n) {
    return static_cast<std::uint32_t>(std::lround(state_->root_of(n).scale * 96.0));
  });
}

// An unknown handle gives nullopt rather than an error text.
std::optional<std::thread::id> WindowManager::owner_thread(RawWindowHandle window) const {
  std::lock_guard lock(state_->mutex);
  const Node* n = state_->node(window);
  if (n == nullptr) return std::nullopt;
  return n->owner;
}

// Yields 0 for a top-level window.
std::expected<RawWindowHandle, std::string> WindowManager::parent(RawWindowHandle window) const {
  return state_->read_node<RawWindowHandle>(window, [](const Node& n) { return n.parent; });
}

// The parent may itself be a child, so trees nest to any depth. Children get no label, so none of
// their later changes queue events.
std::expected<RawWindowHandle, std::string> WindowManager::create_child(ChildWindowOptions options) {
  std::lock_guard lock(state_->mutex);
  Node* parent_node = state_->node(options.parent);
  if (parent_node == nullptr) return std::unexpected(invalid_handle(options.parent));
  Node n;
  n.handle = state_->next_handle++;
  n.parent = options.parent;
  n.visible = options.visible;
  n.bounds = options.bounds;
  n.style = {options.style, options.ex_style};
  n.owner = std::this_thread::get_id();
  auto h = n.handle;
  // Inserted at the front, which is the top of the sibling order.
  parent_node->children.insert(parent_node->children.begin(), h);
  state_->nodes.emplace(h, std::move(n));
  return h;
}

// Compares with the old bounds to decide what to report: a move gives Move then Moved, a resize
// gives Size then Resized, both give all four in that order, equal bounds give nothing. Works for
// either kind, though only top-level windows queue events.
std::expected<void, std::string> WindowManager::set_bounds(RawWindowHandle window, Rect bounds) {
  return state_->change([&](State::Outbox& out) -> std::expected<void, std::string> {
    Node* n = state_->node(window);
    if (n == nullptr) return std::unexpected(invalid_handle(window));
    const bool moved = n->bounds.x != bounds.x || n->bounds.y != bounds.y;
    const bool sized = n->bounds.width != bounds.width || n->bounds.height != bounds.height;
    n->bounds = bounds;
    if (moved) {
      State::notify(out, *n, NotificationKind::Move);
      State::event(out, *n, Moved{{bounds.x, bounds.y}});
    }
    if (sized) {
      State::notify(out, *n, NotificationKind::Size);
      State::event(out, *n,
                   Resized{{static_cast<std::uint32_t>(bounds.width), static_cast<std::uint32_t>(bounds.height)}});
    }
    return {};
  });
}

std::expected<Rect, std::string> WindowManager::bounds(RawWindowHandle window) const {
  return state_->read_node<Rect>(window, [](const Node& n) { return n.bounds; });
}

// Accepts any live handle and only flips the flag: no event, no notification and no focus change.
std::expected<void, std::string> WindowManager::set_child_visible(RawWindowHandle child, bool visible) {
  std::lock_guard lock(state_->mutex);
  Node* n = state_->node(child);
  if (n == nullptr) return std::unexpected(invalid_handle(child));
  n->visible = visible;
  return {};
}

std::expected<bool, std::string> WindowManager::is_child_visible(RawWindowHandle child) const {
  return state_->read_node<bool>(child, [](const Node& n) { return n.visible; });
}

// A copy of the list, front (topmost) first.
std::expected<std::vector<RawWindowHandle>, std::string> WindowManager::children(RawWindowHandle parent_window) const {
  return state_->read_node<std::vector<RawWindowHandle>>(parent_window, [](const Node& n) { return n.children; });
}

namespace {
// The sibling list holding `child`, or an error when it is not a live child window.
template <class S>
std::expected<std::vector<RawWindowHandle>*, std::string> siblings_of(S& s, RawWindowHandle child) {
  Node* n = s.node(child);
  if (n == nullptr) return std::unexpected(invalid_handle(child));
  if (n->parent == 0) return std::unexpected(fmt::format("window {:#x} is not a child window", child));
  // Points into the parent's node, so it is valid only while the caller holds the lock and no node
  // is erased.
  return &s.nodes.at(n->parent).children;
}
}  // namespace

// Moves the child to the front of its siblings, the top.
std::expected<void, std::string> WindowManager::raise(RawWindowHandle child) {
  std::lock_guard lock(state_->mutex);
  auto list = siblings_of(*state_, child);
  if (!list) return std::unexpected(list.error());
  std::erase(**list, child);
  (*list)->insert((*list)->begin(), child);
  return {};
}

// Moves the child to the back of its siblings, the bottom.
std::expected<void, std::string> WindowManager::lower(RawWindowHandle child) {
  std::lock_guard lock(state_->mutex);
  auto list = siblings_of(*state_, child);
  if (!list) return std::unexpected(list.error());
  std::erase(**list, child);
  (*list)->push_back(child);
  return {};
}

// Places `child` directly behind `after`. `after` is checked before anything is erased, so a
// failure leaves the list unchanged, and child == after returns early because erasing the child
// would also remove the anchor. [A, B, C] with insert_after(A, C) gives [B, C, A].
std::expected<void, std::string> WindowManager::insert_after(RawWindowHandle child, RawWindowHandle after) {
  std::lock_guard lock(state_->mutex);
  auto list = siblings_of(*state_, child);
  if (!list) return std::unexpected(list.error());
  auto& l = **list;
  if (std::find(l.begin(), l.end(), after) == l.end())
    return std::unexpected(fmt::format("windows {:#x} and {:#x} are not siblings", child, after));
  if (child == after) return {};
  std::erase(l, child);
  l.insert(std::find(l.begin(), l.end(), after) + 1, child);
  return {};
}

// Any thread may post; messages queue in arrival order.
std::expected<void, std::string> WindowManager::post_message(RawWindowHandle window, WindowMessage message) {
  std::lock_guard lock(state_->mutex);
  Node* n = state_->node(window);
  if (n == nullptr) return std::unexpected(invalid_handle(window));
  n->messages.push_back(message);
  return {};
}

// Only the creating thread may drain. Messages come back in post order and the queue is emptied;
// an empty queue gives an empty vector.
std::expected<std::vector<WindowMessage>, std::string> WindowManager::take_messages(RawWindowHandle window) {
  std::lock_guard lock(state_->mutex);
  Node* n = state_->node(window);
  if (n == nullptr) return std::unexpected(invalid_handle(window));
  if (n->owner != std::this_thread::get_id())
    return std::unexpected(fmt::format("messages of window {:#x} are taken by its owner thread only", window));
  std::vector<WindowMessage> out(n->messages.begin(), n->messages.end());
  n->messages.clear();
  return out;
}

// The procedure sees only notifications queued after this call, since queuing and registration
// both hold the lock.
std::expected<SubclassId, std::string> WindowManager::add_subclass(RawWindowHandle window, SubclassProc proc) {
  std::lock_guard lock(state_->mutex);
  Node* n = state_->node(window);
  if (n == nullptr) return std::unexpected(invalid_handle(window));
  auto id = state_->next_subclass++;
  n->subclasses.emplace_back(id, std::move(proc));
  return id;
}

// Unknown windows or ids are ignored. `dropped` is declared before the lock, so the removed
// procedure is destroyed after unlocking, as in clear_hooks.
void WindowManager::remove_subclass(RawWindowHandle window, SubclassId id) {
  SubclassProc dropped;
  std::lock_guard lock(state_->mutex);
  Node* n = state_->node(window);
  if (n == nullptr) return;
  for (auto it = n->subclasses.begin(); it != n->subclasses.end(); ++it) {
    if (it->first == id) {
      dropped = std::move(it->second);
      n->subclasses.erase(it);
      return;
    }
  }
}

}  // namespace zelk::shell

namespace zelk::shell {

// Only top-level windows can be given a monitor size, since lookup is by label.
std::expected<void, std::string> WindowManager::set_monitor_size(std::string_view label, PhysicalSize size) {
  return state_->on_top(label, [&](Node& n, State::Outbox&) { n.monitor = size; });
}

// Children report the monitor of their top-level ancestor.
std::expected<PhysicalSize, std::string> WindowManager::monitor_size(RawWindowHandle window) const {
  return state_->read_node<PhysicalSize>(window, [&](const Node& n) { return state_->root_of(n).monitor; });
}

// Adds every ancestor's x and y to the node's own while keeping its size: a child at (10, 20)
// inside a child at (5, 5) of a window at (100, 100) lands at (115, 125).
std::expected<Rect, std::string> WindowManager::screen_rect(RawWindowHandle window) const {
  return state_->read_node<Rect>(window, [&](const Node& n) {
    Rect r = n.bounds;
    for (const Node* cur = &n; cur->parent != 0;) {
      cur = &state_->nodes.at(cur->parent);
      r.x += cur->bounds.x;
      r.y += cur->bounds.y;
    }
    return r;
  });
}

// Top-level windows return a default-constructed style.
std::expected<WindowStyle, std::string> WindowManager::style(RawWindowHandle window) const {
  return state_->read_node<WindowStyle>(window, [](const Node& n) { return n.style; });
}

// Top-level handles are refused with the same invalid-handle error as unknown ones. The buffer
// must hold four bytes per pixel, e.g. 2x3 needs 24; the product is taken in size_t so it is not
// computed in 32 bits.
std::expected<void, std::string> WindowManager::present_frame(RawWindowHandle child, std::uint32_t width,
                                                              std::uint32_t height, std::vector<std::uint8_t> rgba) {
  std::lock_guard lock(state_->mutex);
  Node* n = state_->node(child);
  if (n == nullptr || n->parent == 0) return std::unexpected(invalid_handle(child));
  if (rgba.size() != static_cast<std::size_t>(width) * height * 4)
    return std::unexpected(fmt::format("frame of {}x{} needs {} bytes, got {}", width, height,
                                       static_cast<std::size_t>(width) * height * 4, rgba.size()));
  n->frame.width = width;
  n->frame.height = height;
  n->frame.rgba = std::move(rgba);
  // Counts accepted frames; a rejected frame leaves every frame field as it was.
  ++n->frame.count;
  return {};
}

// A copy, including the frame count; top-level windows yield the default frame.
std::expected<ChildFrame, std::string> WindowManager::last_frame(RawWindowHandle child) const {
  return state_->read_node<ChildFrame>(child, [](const Node& n) { return n.frame; });
}

}  // namespace zelk::shell
