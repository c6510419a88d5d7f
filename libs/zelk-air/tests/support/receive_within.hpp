#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelk/core/channel.hpp"

namespace zelk::air::testing {

// The next value of `rx`: outer nullopt when `limit` passes first, inner nullopt
// when the channel closed.
template <class T>
std::optional<std::optional<T>> receive_within(core::Receiver<T>& rx, std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  std::optional<std::optional<T>> out;
  auto wait = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) out.emplace(std::get<0>(std::move(r)));
  };
  asio::co_spawn(io, wait, asio::detached);
  io.run();
  return out;
}

}  // namespace zelk::air::testing
