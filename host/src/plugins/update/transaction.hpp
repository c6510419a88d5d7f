#pragma once
// The plugin update transaction: an extracted package becomes the plugin's
// live version in one run that applies, is staged for a restart, or is
// undone. The old version is unloaded, the payload swapped in on disk and
// registered in the store, the new version activated, and the interface
// given `Timings::surface_wait` to acknowledge its surface before the run
// commits. Every step is a journal row and a `plugin:update_progress` event,
// so a crash part-way is settled at the next start (plugin_update/recover).
//
// Lock order: the plugin's update lock for the whole run (across the unload
// drain, the load and the surface wait); then the registry lock and the
// store lock in short sections, never together with a wait. Unload and
// activation take the registry and lifecycle locks themselves.
//
// A coroutine on the caller's task (any executor of the app's runtime).
// Logs under `Zelk::plugins::update::transaction`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelk/core/async_mutex.hpp"
#include "zelk/plugin_packaging/package.hpp"
#include "zelk/plugin_runtime/registry.hpp"
#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/plugin_update/journal.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::host {

// One asynchronous lock per plugin id, made on first use and kept; held for
// a whole run so two runs of one plugin follow each other. Runs for different
// plugins do not wait for each other. Also the process's transaction ids.
class PluginUpdateLocks {
 public:
  // The plugin's lock, once it is this caller's turn.
  [[nodiscard]] boost::asio::awaitable<core::AsyncMutexGuard> plugin_update_lock(std::string plugin_id);

  plugin_update::TransactionIds transaction_ids;

 private:
  std::mutex mutex_;  // guards locks_ for one look-up or insertion
  std::map<std::string, std::shared_ptr<core::AsyncMutex>, std::less<>> locks_;
};

struct UpdateTransactionInputs {
  std::filesystem::path plugins_dir;  // <app data>/plugins
  std::shared_ptr<plugin_store::SharedPluginStore> store;
  std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry;
  shell::AppHandle app;
  plugin_packaging::ExtractedPackage package;
  plugin_store::PluginSource source = plugin_store::PluginSource::Manual;
};

// The points a run passes, in order (a run that fails early stops passing them).
enum class UpdateStep : std::uint8_t {
  Started,     // first row written
  Quiesced,    // row written
  Swapped,     // new payload live on disk
  Promoted,    // row written
  Registered,  // store record written
  Activated,   // row written
  Staged,      // staged-for-restart row written
  Surfaced,    // row written
  Committed,   // applied row written
};
[[nodiscard]] std::string_view to_string(UpdateStep step);

// Called after each step; an answer at Quiesced, Promoted, Activated or
// Surfaced fails that step with it as the reason. Only test programs pass one.
using UpdateStepProbe = std::function<std::optional<std::string>(UpdateStep step)>;

// The plugin id when the run applied or was staged for restart after
// activation; otherwise the error text (the parked refusal included).
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> run_plugin_update_transaction(
    UpdateTransactionInputs inputs, UpdateStepProbe probe = {});

}  // namespace zelk::host
