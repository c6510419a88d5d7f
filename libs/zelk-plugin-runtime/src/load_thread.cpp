/*
 * Runs a plugin library load on a dedicated named thread and waits for it. load_library_on_thread
 * hands the job to the runtime's blocking executor, which calls spawn_dlopen_thread. That function
 * spawns the thread, joins it, and reads back either the result or the caught exception through a
 * shared Handoff. Every failure, whether in spawning, a throw, the load itself or the blocking
 * task, becomes a PluginError built from a message.
 */
#include "zelk/plugin_runtime/load_thread.hpp"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "zelk/core/blocking.hpp"
#include "zelk/os/threads.hpp"

namespace zelk::plugin_runtime {

std::expected<LoadedLibraryPlugin, std::string> dlopen_thread_body(LoadJob job, const LibraryLoadFunction& load) {
  return load(job.library_path, job.opened_path, std::move(job.context));
}

LoadResult spawn_dlopen_thread(LoadJob job, LibraryLoadFunction load) {
  // Shared with the thread only until the join below.
  struct Handoff {
    // The thread empties job as soon as it takes it. result is set on a normal return and panic
    // when something throws.
    std::optional<LoadJob> job;
    LibraryLoadFunction load;
    std::optional<std::expected<LoadedLibraryPlugin, std::string>> result;
    std::optional<std::string> panic;
  };
  auto handoff = std::make_shared<Handoff>();
  handoff->job.emplace(std::move(job));
  handoff->load = std::move(load);

  auto thread = os::spawn_named_thread(std::string(kDlopenThreadName), [handoff] {
    try {
      LoadJob taken = std::move(*handoff->job);
      // Resetting drops the moved-from job on the load thread rather than leaving it in the shared
      // state.
      handoff->job.reset();
      handoff->result.emplace(dlopen_thread_body(std::move(taken), handoff->load));
    } catch (...) {
      handoff->panic = panic_payload_message(std::current_exception());
    }
  });
  if (!thread) {
    return std::unexpected(
        plugin_api::PluginError::from_message(fmt::format("Failed to spawn plugin load thread: {}", thread.error())));
  }
  // The join makes the thread's writes to handoff visible before they are read here.
  thread->join();

  if (handoff->panic) {
    return std::unexpected(
        plugin_api::PluginError::from_message(fmt::format("Plugin load thread panicked: {}", *handoff->panic)));
  }
  // No panic was recorded, so the thread reached the emplace and result holds a value.
  auto result = std::move(*handoff->result);
  if (!result) {
    return std::unexpected(plugin_api::PluginError::from_message(std::move(result.error())));
  }
  return std::move(*result);
}

boost::asio::awaitable<LoadResult> load_library_on_thread(os::Runtime& runtime, LoadJob job,
                                                          LibraryLoadFunction load) {
  // A named callable: g++ 12 destroys some temporaries of a co_await
  // expression twice.
  auto body = [task = std::make_shared<std::optional<LoadJob>>(std::move(job)),
               load = std::move(load)]() mutable -> LoadResult { return spawn_dlopen_thread(std::move(**task), load); };
  // Keeps the blocking join off the coroutine's executor; an error here means the blocking task
  // itself failed, not the load.
  auto outcome = co_await core::run_blocking(runtime.blocking_executor(), std::move(body));
  if (!outcome) {
    co_return std::unexpected(
        plugin_api::PluginError::from_message(fmt::format("Failed to join plugin load task: {}", outcome.error())));
  }
  co_return std::move(*outcome);
}

}  // namespace zelk::plugin_runtime
