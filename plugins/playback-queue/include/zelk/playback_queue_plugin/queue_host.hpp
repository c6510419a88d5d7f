#pragma once
// The queue host: the one actor that owns the play queue of the process.
//
// Every change reaches it as a `QueueHostMessage` on its channel (commands,
// the player's playlist-advanced notices, its own timer, the exit flush) and
// is handled to the end before the next message. For each event it runs the
// queue core, arms or cancels the one timer, emits the effects as events and
// keeps `playback-queue.json` in the data directory current: a write on the
// leading edge of event traffic, at most one per `Timings::write_throttle`;
// Restore writes at once, Flush writes when dirty. A failed write keeps the
// queue dirty (one warning, never the queue's contents), so the next write
// retries.
//
// The document goes through the crash-safe kit of zelk-core on the blocking
// pool: the old or the new queue survives a crash, never an empty one.
//
// Threads: the actor runs on a strand of the runtime; `QueueHost` handles may
// be used from any thread; `services` callbacks run on the actor's strand
// unless said otherwise.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelk/core/document.hpp"
#include "zelk/playback_queue/core.hpp"

namespace zelk::playback_queue_plugin {

using playback_queue::QueueEffect;
using playback_queue::QueueEvent;
using playback_queue::QueueSnapshot;
using playback_queue::Repeat;

inline constexpr std::string_view kQueueDocument = "playback-queue.json";
inline constexpr std::string_view kActorGone = "queue actor gone";
inline constexpr std::string_view kActorDropped = "queue actor dropped";

struct Timings {
  std::chrono::milliseconds write_throttle{400};   // a Dispatch writes only when strictly more has passed
  std::chrono::milliseconds exit_flush_wait{2000};  // how long the exit hook waits for its Flush
};

struct QueueHostServices {
  // Emits one event to the interface and host listeners.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  // Tells the native player whether the queue repeats one item; may be empty.
  std::function<void(Repeat repeat)> sync_repeat_one;
  // Warms the address of the entry that plays next; must not block. May be empty.
  std::function<void(const std::string& url)> preload;
  // Where the document lives; none: the queue works in memory only.
  std::optional<std::filesystem::path> data_dir;
  // The pool that runs the file operations, asked for at each use (the app
  // registers it after the plugins' set-up); empty or null: inline (tests).
  std::function<boost::asio::any_io_executor()> blocking;
  // The throttle's clock.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // Arms the one timer: `fire` runs once, on any thread, when `after` has
  // passed, unless the returned cancel ran first (a fire that still lands is
  // ignored). Empty: a steady timer on the actor's executor (tests drive a
  // virtual one).
  std::function<std::function<void()>(std::chrono::milliseconds after, std::function<void()> fire)> arm_timer;
  // Save options of the document (tests stop a save with `stop_at`).
  core::DocumentOptions document;
};

// A handle to the actor (what the shell registers as `QueueHostState`).
// Copyable; any thread.
class QueueHost {
 public:
  QueueHost();
  ~QueueHost();
  QueueHost(const QueueHost&);
  QueueHost& operator=(const QueueHost&);

  // The step's effects, or kActorGone / kActorDropped.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<QueueEffect>, std::string>> request(
      QueueEvent event) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<QueueSnapshot, std::string>> snapshot() const;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> restore(QueueSnapshot snapshot) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> flush() const;
  // Sends Flush without waiting (false: the actor is gone).
  bool flush_detached() const;
  // Sends Flush and blocks the calling thread until it is written or `timeout`
  // runs out (false then). Never call it on the actor's runtime thread.
  bool flush_blocking(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  friend QueueHost spawn_queue_host(boost::asio::any_io_executor, QueueHostServices, Timings);
  std::shared_ptr<Impl> impl_;
};

// Starts the actor. Its first step loads the saved queue, so a request sent
// at once waits for the load and applies to the loaded queue.
[[nodiscard]] QueueHost spawn_queue_host(boost::asio::any_io_executor executor, QueueHostServices services,
                                         Timings timings = {});

// The saved queue in `dir`, or none (missing or refused; a refused document is
// moved aside and its backup tried).
[[nodiscard]] std::optional<QueueSnapshot> load_queue_snapshot(const std::filesystem::path& dir,
                                                               const core::DocumentOptions& options = {});
// Writes the snapshot as compact JSON; the error text has no queue contents.
[[nodiscard]] std::expected<void, std::string> persist_queue_snapshot(const std::filesystem::path& dir,
                                                                      const QueueSnapshot& snapshot,
                                                                      const core::DocumentOptions& options = {});

}  // namespace zelk::playback_queue_plugin
