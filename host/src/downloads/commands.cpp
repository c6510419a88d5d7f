/*
 * Download commands for the interface. Three synchronous reads query the DownloadRegistry in state
 * and return session records as JSON. Three asynchronous controls read both registries and an id,
 * then look up the session to find its plugin. They dispatch a plugin command through
 * invoke_download_plugin_command, which turns a panic or a plugin error into the command's error
 * text.
 */
#include "downloads/commands.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "zelk/core/logging.hpp"
#include "zelk/downloads/registry.hpp"
#include "zelk/plugin_api/download.hpp"
#include "zelk/plugin_api/records.hpp"
#include "zelk/plugin_runtime/dispatch.hpp"

namespace zelk::host {
namespace {

using Json = nlohmann::ordered_json;
using shell::CommandResult;
using shell::Invoke;

const core::Logger& commands_log() {
  static const core::Logger log = core::logger(core::target("downloads::commands"));
  return log;
}

// Records keep the order the registry returned them in.
Json records_json(const std::vector<plugin_api::DownloadInfo>& records) {
  auto out = Json::array();
  for (const auto& info : records) out.push_back(plugin_api::to_json_value(info));
  return out;
}

// --- reading ---

CommandResult cmd_list_downloads(const Invoke& call) {
  // The read commands fetch the registry under the name "registry"; the controls use
  // "downloadRegistry".
  auto registry = call.state_arg<downloads::DownloadRegistry>("registry");
  if (!registry) return std::unexpected(registry.error());
  commands_log()->info("📋 list_downloads command called");
  const auto records = (*registry)->list_download_sessions();
  commands_log()->info("📋 Returning {} downloads", records.size());
  return records_json(records);
}

CommandResult cmd_list_downloads_by_plugin(const Invoke& call) {
  auto registry = call.state_arg<downloads::DownloadRegistry>("registry");
  if (!registry) return std::unexpected(registry.error());
  auto plugin_id = call.arg<std::string>("pluginId", shell::read::string);
  if (!plugin_id) return std::unexpected(plugin_id.error());
  return records_json((*registry)->list_download_sessions_by_plugin(*plugin_id));
}

CommandResult cmd_get_download(const Invoke& call) {
  auto registry = call.state_arg<downloads::DownloadRegistry>("registry");
  if (!registry) return std::unexpected(registry.error());
  auto id = call.arg<std::string>("id", shell::read::string);
  if (!id) return std::unexpected(id.error());
  auto info = (*registry)->get_download_session(*id);
  // An unknown id is not an error: the reply is null.
  return info ? plugin_api::to_json_value(*info) : Json(nullptr);
}

// --- controls ---

// One control's interface command and failure text.
struct Control {
  std::string_view name;            // "pause_download"
  std::string_view failure_prefix;  // "Failed to pause download"
};

// Each control's log name and the prefix placed before a plugin's error text.
constexpr Control kPause{"pause_download", "Failed to pause download"};
constexpr Control kResume{"resume_download", "Failed to resume download"};
constexpr Control kCancel{"cancel_download", "Failed to cancel download"};

// What a control reads before it runs: the session id and both registries.
struct ControlCall {
  std::string id;
  std::shared_ptr<downloads::DownloadRegistry> downloads;
  std::shared_ptr<plugin_runtime::SharedPluginRegistry> plugins;
};

// The two state lookups come before the id, and the first failure stops the read.
std::expected<ControlCall, std::string> read_control(const Invoke& call) {
  auto downloads = call.state_arg<downloads::DownloadRegistry>("downloadRegistry");
  if (!downloads) return std::unexpected(downloads.error());
  auto plugins = call.state_arg<plugin_runtime::SharedPluginRegistry>("pluginRegistry");
  if (!plugins) return std::unexpected(plugins.error());
  auto id = call.arg<std::string>("id", shell::read::string);
  if (!id) return std::unexpected(id.error());
  return ControlCall{std::move(*id), std::move(*downloads), std::move(*plugins)};
}

// Looks the session up and hands `plugin_command` to its plugin; null on success.
boost::asio::awaitable<CommandResult> run_control(ControlCall call, const Control& control,
                                                  std::string_view plugin_command) {
  const auto session = call.downloads->get_download_session(call.id);
  // An unknown session fails with "Download not found: <id>" before any plugin is contacted.
  if (!session) co_return std::unexpected(fmt::format("Download not found: {}", call.id));
  // Built outside the co_await: g++ 12 miscompiles braced literals inside one.
  Json args = {{"id", call.id}};
  // The session's plugin id picks the plugin, and the only argument passed is the session id.
  auto answer = co_await invoke_download_plugin_command(std::move(call.plugins), session->plugin_id,
                                                        std::string(plugin_command), std::move(args));
  // A plugin failure reads, for example, "Failed to pause download: <plugin error text>".
  if (!answer) co_return std::unexpected(fmt::format("{}: {}", control.failure_prefix, answer.error()));
  // The plugin's reply is not passed on: the session changes when the plugin reports it.
  commands_log()->info("✅ {} successful", control.name);
  co_return Json(nullptr);
}

boost::asio::awaitable<CommandResult> cmd_pause_download(Invoke call) {
  auto control = read_control(call);
  if (!control) co_return std::unexpected(control.error());
  commands_log()->info("⏸️ pause_download called for: {}", control->id);
  // Pause maps to the plugin command "pause".
  co_return co_await run_control(std::move(*control), kPause, "pause");
}

boost::asio::awaitable<CommandResult> cmd_resume_download(Invoke call) {
  auto control = read_control(call);
  if (!control) co_return std::unexpected(control.error());
  commands_log()->info("▶️ resume_download called for: {}", control->id);
  // Resume sends the plugin command "start", not "resume".
  co_return co_await run_control(std::move(*control), kResume, "start");
}

boost::asio::awaitable<CommandResult> cmd_cancel_download(Invoke call) {
  auto control = read_control(call);
  if (!control) co_return std::unexpected(control.error());
  // removeFiles may be absent, but a present non-boolean value fails the command before any plugin
  // call.
  auto remove_files = call.optional_arg<bool>("removeFiles", shell::read::boolean);
  if (!remove_files) co_return std::unexpected(remove_files.error());
  const std::optional<bool> remove = *remove_files;
  commands_log()->info("❌ cancel_download called for: {} (remove_files: {})", control->id,
                       remove ? fmt::format("Some({})", *remove) : std::string("None"));
  // Only removeFiles set to true sends "delete"; false or absent sends "forget".
  co_return co_await run_control(std::move(*control), kCancel, remove.value_or(false) ? "delete" : "forget");
}

}  // namespace

// Only PluginPanic is caught and turned into "Plugin '<id>' panicked: <text>"; other exceptions
// propagate to the caller. An error outcome is rendered by plugin_error_text, and success yields
// the plugin's JSON reply.
boost::asio::awaitable<std::expected<Json, std::string>> invoke_download_plugin_command(
    std::shared_ptr<plugin_runtime::SharedPluginRegistry> registry, std::string plugin_id, std::string command,
    Json args) {
  plugin_runtime::PluginCommandOutcome outcome;
  try {
    outcome = co_await plugin_runtime::dispatch_registry_command(std::move(registry), nullptr, plugin_id, command,
                                                                 std::move(args));
  } catch (const plugin_runtime::PluginPanic& panic) {
    // A download control that panics fails that control; the host goes on.
    commands_log()->error("plugin '{}:{}' panicked: {}", plugin_id, command, panic.what());
    co_return std::unexpected(fmt::format("Plugin '{}' panicked: {}", plugin_id, panic.what()));
  }
  if (!outcome) co_return std::unexpected(plugin_api::plugin_error_text(outcome.error()));
  co_return std::move(*outcome);
}

// Reads are registered as synchronous commands and controls as asynchronous ones, since the
// controls await a plugin.
void add_downloads_commands(shell::CommandSet& table) {
  table.add_sync("list_downloads", cmd_list_downloads);
  table.add_sync("list_downloads_by_plugin", cmd_list_downloads_by_plugin);
  table.add_sync("get_download", cmd_get_download);
  table.add_async("pause_download", cmd_pause_download);
  table.add_async("resume_download", cmd_resume_download);
  table.add_async("cancel_download", cmd_cancel_download);
}

}  // namespace zelk::host
