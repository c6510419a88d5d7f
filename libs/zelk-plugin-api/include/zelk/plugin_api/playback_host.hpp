#pragma once
// The native player's host as the rest of the application reaches it: its application state,
// holding the sending end of the player host actor's message channel, and the messages others
// send it (server mode and the exit handling stop its session). The native-player plugin
// registers the state and answers the messages; until it does (or when it is not loaded) the
// state is absent and callers skip the playback stop.

#include <expected>
#include <string>
#include <variant>

#include "zelk/core/channel.hpp"
#include "zelk/core/oneshot.hpp"

namespace zelk::plugin_api {

using StopSessionReply = std::expected<void, std::string>;

// Asks the player host to end its session; the host answers on `reply`.
struct StopSessionRequest {
  core::OneShotSender<StopSessionReply> reply;
};

using PlayerHostMessage = std::variant<StopSessionRequest>;

struct PlaybackHostState {
  core::Sender<PlayerHostMessage> sender;

  // Sends a stop-session request and blocks the calling thread until the answer comes (no time
  // limit). Never call it on a thread of the asynchronous runtime: the player host may need
  // that thread to answer. Any other thread.
  [[nodiscard]] StopSessionReply stop_session() const {
    auto [reply, answer] = core::make_oneshot<StopSessionReply>();
    if (!sender.send(StopSessionRequest{std::move(reply)}))
      return std::unexpected(std::string("host stop_session send failed: the player host channel is closed"));
    auto got = answer.receive_blocking();
    if (!got) return std::unexpected(std::string("host stop_session dropped"));
    return std::move(*got);
  }
};

}  // namespace zelk::plugin_api
