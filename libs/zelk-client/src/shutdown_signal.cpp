#include "zelk/client/shutdown_signal.hpp"

namespace zelk::client {

ShutdownSender::~ShutdownSender() {
  // Marked before `changes_` closes, so a woken receiver already sees it.
  if (state_) state_->sender_alive.store(false);
}

void ShutdownSender::send(bool stop) const {
  if (!state_) return;
  state_->stop.store(stop);
  changes_.send(stop);
}

bool ShutdownReceiver::stop_requested() const { return state_ && state_->stop.load(); }

bool ShutdownReceiver::sender_gone() const { return !state_ || !state_->sender_alive.load(); }

boost::asio::awaitable<std::optional<bool>> ShutdownReceiver::changed() {
  if (!state_) co_return std::nullopt;
  auto next = co_await changes_.receive();
  // A lag only means several sends came together: still a change.
  if (!next && !next.error().is_lagged()) co_return std::nullopt;
  co_return state_->stop.load();
}

std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal() {
  auto state = std::make_shared<detail::ShutdownState>();
  core::Broadcast<bool> changes(1);
  ShutdownReceiver receiver(state, changes.subscribe());
  return {ShutdownSender(std::move(state), std::move(changes)), std::move(receiver)};
}

}  // namespace zelk::client
