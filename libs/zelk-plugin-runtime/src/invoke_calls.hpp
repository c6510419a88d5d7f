#pragma once
// Running registry commands: the shared steps of invocation and dispatch.

#include <expected>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "zelk/core/oneshot.hpp"
#include "zelk/plugin_runtime/registry.hpp"

namespace zelk::plugin_runtime::detail {

// Runs `f` (which must not throw) on `pool` and resumes on the awaiting
// coroutine's executor. A pool that drops the job unrun gives the one-shot's
// "reply channel closed". An empty executor runs `f` inline.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(
    boost::asio::any_io_executor pool, F f) {
  using R = std::invoke_result_t<F&>;
  if (!pool) {
    co_return std::expected<R, std::string>(std::in_place, f());
  }
  auto [tx, rx] = core::make_oneshot<R>();
  boost::asio::post(pool, [f = std::move(f), tx = std::move(tx)]() mutable { tx.send(f()); });
  auto received = co_await rx.receive();
  if (!received) {
    co_return std::unexpected(std::string(core::to_string(received.error())));
  }
  co_return std::expected<R, std::string>(std::in_place, std::move(*received));
}

// A synchronous handler call with a thrown exception turned into a panic.
[[nodiscard]] PluginCallResult call_sync_catching(const PluginCommand& command, std::string_view args) noexcept;

// Starts an asynchronous command; its one result arrives on the receiver. A
// starter that throws, or a command with no starter, completes at once.
[[nodiscard]] core::OneShotReceiver<PluginCallResult> start_async_catching(const PluginCommand& command,
                                                                           std::string_view args);

// Compact JSON text of an argument; invalid UTF-8 is replaced, never thrown.
[[nodiscard]] std::string args_text(const nlohmann::ordered_json& args);

}  // namespace zelk::plugin_runtime::detail
