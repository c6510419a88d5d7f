#pragma once
// The library load thread.
//
// Opening a plugin library runs foreign code (its start-up code, interface
// function, object creation and `initialize`). Each load gets its own named
// thread "zelk-plugin-dlopen", started from a task of the runtime's blocking
// pool and joined there, so the runtime's workers stay free and an exception
// escaping the load is contained and becomes an error value. There is no time
// limit: a load that never ends keeps its thread and its waiter.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelk/os/runtime.hpp"
#include "zelk/plugin_api/records.hpp"
#include "zelk/plugin_runtime/context.hpp"
#include "zelk/plugin_runtime/loader.hpp"

namespace zelk::plugin_runtime {

inline constexpr std::string_view kDlopenThreadName = "zelk-plugin-dlopen";

// One load, moved into the thread whole. `opened_path` is what is opened: the
// library itself, or an alias copy (alias.hpp) when new code must run.
struct LoadJob {
  std::filesystem::path library_path;
  std::filesystem::path opened_path;
  PluginContext context;  // the base context; services shared, paths copied
};

[[nodiscard]] inline LoadJob load_job_for(std::filesystem::path library_path, PluginContext base) {
  auto opened = library_path;
  return LoadJob{std::move(library_path), std::move(opened), std::move(base)};
}

// The loaded plugin, or a Message PluginError with the loader's text.
using LoadResult = std::expected<LoadedLibraryPlugin, plugin_api::PluginError>;

// What the thread runs; load_plugin_library unless a test replaces it.
using LibraryLoadFunction = std::function<std::expected<LoadedLibraryPlugin, std::string>(
    const std::filesystem::path&, const std::filesystem::path&, PluginContext)>;

// The thread's entry: the load, its result unchanged.
[[nodiscard]] std::expected<LoadedLibraryPlugin, std::string> dlopen_thread_body(LoadJob job,
                                                                                const LibraryLoadFunction& load);

// Starts the thread, joins it and returns its result; "Failed to spawn plugin
// load thread: {}" and "Plugin load thread panicked: {}" otherwise. Blocking:
// the body of a blocking-pool task (or a plain thread).
[[nodiscard]] LoadResult spawn_dlopen_thread(LoadJob job, LibraryLoadFunction load = load_plugin_library);

// Runs spawn_dlopen_thread on the runtime's blocking pool and awaits it; a
// task the pool could not run gives "Failed to join plugin load task: {}".
// Any executor; the runtime must outlive the await.
[[nodiscard]] boost::asio::awaitable<LoadResult> load_library_on_thread(os::Runtime& runtime, LoadJob job,
                                                                        LibraryLoadFunction load = load_plugin_library);

}  // namespace zelk::plugin_runtime
