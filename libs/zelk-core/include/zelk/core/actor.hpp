#pragma once

// Actors: a coroutine on a strand of its own that owns its state and handles
// messages from a Channel one at a time, in the order they were sent.
//
//   struct Get { OneShotSender<int> reply; };
//   using Msg = std::variant<Add, Get>;
//   auto counter = spawn_actor<Msg>(ctx.get_executor(), Counter{},
//       [](Counter& state, Msg msg) -> awaitable<void> { ...; co_return; });
//   counter.send(Add{2});
//   auto value = co_await counter.ask<int>([](OneShotSender<int> reply) { return Msg{Get{std::move(reply)}}; });
//
// The handler runs on the actor's strand and may co_await; the next message waits
// until it finishes. Requests carry a OneShotSender for their reply; a handler
// that drops it without replying makes the asker see OneShotError::closed. When
// the last handle is gone the actor ends after the queued messages, and its state
// is destroyed on its strand. An exception escaping the handler ends the actor
// (logged); later sends fail and pending asks see closed. A live actor keeps its
// context's run() from returning, like any pending wait.

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <spdlog/spdlog.h>

#include "zelk/core/channel.hpp"
#include "zelk/core/oneshot.hpp"

namespace zelk::core {

template <class Msg>
class ActorHandle;

namespace detail {

template <class Msg, class State, class Handler>
boost::asio::awaitable<void> run_actor(Receiver<Msg> inbox, State state, Handler handler) {
  for (;;) {
    std::optional<Msg> message = co_await inbox.receive();
    if (!message) co_return;
    auto step = handler(state, std::move(*message));
    co_await std::move(step);
  }
}

}  // namespace detail

// A handle to an actor's inbox. Copyable; any thread. The actor ends when the
// last copy is gone.
template <class Msg>
class ActorHandle {
 public:
  ActorHandle() = default;

  // Queues a message; never blocks. False once the actor has ended.
  bool send(Msg message) const { return inbox_.send(std::move(message)); }

  // Sends `make(reply_sender)` and waits for the reply; timed_out when `timeout`
  // runs out first, closed when the actor has ended or dropped the reply.
  // `make` is a callable OneShotSender<R> -> Msg. The handle is copied, so the
  // awaitable does not depend on this object staying alive.
  template <class R, class MakeMsg>
  [[nodiscard]] boost::asio::awaitable<std::expected<R, OneShotError>> ask(
      MakeMsg make, std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) const {
    return ask_on<R>(inbox_, std::move(make), timeout);
  }

  bool is_closed() const { return inbox_.is_closed(); }

 private:
  template <class M, class Executor, class State, class Handler>
  friend ActorHandle<M> spawn_actor(Executor&& executor, State state, Handler handler);
  explicit ActorHandle(Sender<Msg> inbox) : inbox_(std::move(inbox)) {}

  template <class R, class MakeMsg>
  static boost::asio::awaitable<std::expected<R, OneShotError>> ask_on(
      Sender<Msg> inbox, MakeMsg make, std::optional<std::chrono::steady_clock::duration> timeout) {
    auto [reply_sender, reply] = make_oneshot<R>();
    if (!inbox.send(make(std::move(reply_sender)))) co_return std::unexpected(OneShotError::closed);
    if (timeout) co_return co_await reply.receive_for(*timeout);
    co_return co_await reply.receive();
  }

  Sender<Msg> inbox_;
};

// Starts an actor on a new strand of `executor` (an executor or an execution
// context). `handler` is called as `awaitable<void> handler(State&, Msg)` on
// that strand and lives as long as the actor, so a capturing lambda is safe.
// Any thread.
template <class Msg, class Executor, class State, class Handler>
ActorHandle<Msg> spawn_actor(Executor&& executor, State state, Handler handler) {
  static_assert(std::is_invocable_r_v<boost::asio::awaitable<void>, Handler&, State&, Msg&&>,
                "handler must be callable as awaitable<void>(State&, Msg)");
  auto [inbox_sender, inbox] = make_channel<Msg>();
  boost::asio::co_spawn(boost::asio::make_strand(executor),
                        detail::run_actor<Msg>(std::move(inbox), std::move(state), std::move(handler)),
                        [](std::exception_ptr error) {
                          if (!error) return;
                          try {
                            std::rethrow_exception(error);
                          } catch (const std::exception& e) {
                            spdlog::error("actor stopped by an exception: {}", e.what());
                          } catch (...) {
                            spdlog::error("actor stopped by an unknown exception");
                          }
                        });
  return ActorHandle<Msg>(std::move(inbox_sender));
}

}  // namespace zelk::core
