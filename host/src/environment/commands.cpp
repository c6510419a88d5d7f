/*
 * Registers the three environment commands. The two synchronous ones answer at once from the
 * environment module. `read_file_base64` takes the blocking pool from shared state, runs the file
 * read on that pool's executor and answers with the base64 text.
 */
#include "environment/commands.hpp"

#include <string>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "environment/environment.hpp"
#include "zelk/core/base64.hpp"
#include "zelk/core/blocking.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::host {
namespace {

using shell::CommandResult;
using shell::Invoke;

core::Logger utils_log() { return core::logger("Zelk::utils"); }

CommandResult cmd_get_app_environment(const Invoke& call) { return environment::app_environment(call.app()); }

CommandResult cmd_get_device_ui_mode(const Invoke&) { return environment::device_ui_mode(); }

boost::asio::awaitable<CommandResult> cmd_read_file_base64(Invoke call) {
  // A missing pool or path argument ends the command with that lookup's error text, before any
  // file work starts.
  auto pool = call.state_arg<core::BlockingPool>("blocking");
  if (!pool) co_return std::unexpected(pool.error());
  auto path = call.arg<std::string>("path", shell::read::string);
  if (!path) co_return std::unexpected(path.error());
  utils_log()->info("📁 Reading file as base64: {}", *path);
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  auto job = [file = *path] { return environment::read_regular_file(file); };
  // The read runs on the blocking pool's executor, so the file work is not done on the executor
  // that resumes this coroutine.
  auto read = co_await core::run_blocking((*pool)->executor, std::move(job));
  // There are two layers of failure: the outer one comes from running the job and the inner one
  // from the read itself, such as a file that is not regular or is over the limit. Both produce
  // the same message form.
  if (!read) co_return std::unexpected(fmt::format("Failed to read file '{}': {}", *path, read.error()));
  auto& bytes = *read;
  if (!bytes) co_return std::unexpected(fmt::format("Failed to read file '{}': {}", *path, bytes.error()));
  auto text = core::base64_encode(*bytes);
  // Base64 turns each 3 bytes into 4 chars, so a 3-byte file logs "3 bytes -> 4 chars".
  utils_log()->info("📁 Successfully read file as base64, size: {} bytes -> {} chars", bytes->size(), text.size());
  co_return nlohmann::ordered_json(std::move(text));
}

}  // namespace

void add_environment_commands(shell::CommandSet& table) {
  table.add_sync("get_app_environment", cmd_get_app_environment);
  table.add_sync("get_device_ui_mode", cmd_get_device_ui_mode);
  table.add_async("read_file_base64", cmd_read_file_base64);
}

}  // namespace zelk::host
