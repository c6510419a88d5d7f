#pragma once
// run_blocking: the one way blocking work (fsync'ed documents, file trees,
// synchronous plugin handlers) leaves a runtime worker.
//
//   auto saved = co_await core::run_blocking(pool, [&] { return store.save(); });
//
// `f` runs on `pool`; the awaiting coroutine resumes on its own executor with
// f's value, or with the text of what f threw (nothing is thrown across the
// thread), or with an error when the pool is stopped or drops the job unrun.
// An empty `pool` runs `f` inline on the caller's thread (tests, tools).
// The host passes the runtime's blocking pool (`os::Runtime::blocking_executor`).

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "zelk/core/oneshot.hpp"

namespace zelk::core {

inline constexpr std::string_view kBlockingPoolStopped = "the blocking pool stopped before the task ran";

// The text of an exception: what() for std::exception, a thrown text as is,
// `unknown` for anything else (and for no exception).
[[nodiscard]] std::string exception_text(std::exception_ptr payload,
                                         std::string_view unknown = "unknown exception") noexcept;

namespace detail {

template <class R, class F>
std::expected<R, std::string> invoke_catching(F& f) noexcept {
  try {
    if constexpr (std::is_void_v<R>) {
      std::invoke(f);
      return {};
    } else {
      return std::expected<R, std::string>(std::in_place, std::invoke(f));
    }
  } catch (...) {
    return std::unexpected(exception_text(std::current_exception()));
  }
}

// Whether `pool` is an io_context's executor whose context has stopped (its
// queued work would never run).
[[nodiscard]] bool io_context_stopped(const boost::asio::any_io_executor& pool) noexcept;

}  // namespace detail

template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(
    boost::asio::any_io_executor pool, F f) {
  using R = std::invoke_result_t<F&>;
  using Result = std::expected<R, std::string>;
  if (!pool) co_return detail::invoke_catching<R>(f);
  if (detail::io_context_stopped(pool)) co_return std::unexpected(std::string(kBlockingPoolStopped));
  auto [tx, rx] = make_oneshot<Result>();
  // A job the pool drops unrun drops the sender with it: the reply closes.
  boost::asio::post(pool, [f = std::move(f), tx = std::move(tx)]() mutable { tx.send(detail::invoke_catching<R>(f)); });
  auto received = co_await rx.receive();
  if (!received) co_return std::unexpected(std::string(kBlockingPoolStopped));
  co_return std::move(*received);
}

// The blocking pool as shared application state, for code that gets its
// services from the app (commands). Set once at start-up.
struct BlockingPool {
  boost::asio::any_io_executor executor;
};

}  // namespace zelk::core
