/*
 * Renders an error as user-facing text: engine and host messages get a prefix, shell text passes
 * through, and unavailable gets a fixed sentence.
 */
#include "zelk/native_player_edge/error.hpp"

namespace zelk::native_player_edge {

std::string NativePlayerError::display() const {
  switch (kind_) {
    case Kind::Shell: return text_;
    case Kind::Engine: return "linux native player: " + text_;
    case Kind::Unavailable: return "native player is not available on this platform";
    case Kind::Host: return "playback host: " + text_;
  }
  return text_;
}

}  // namespace zelk::native_player_edge
