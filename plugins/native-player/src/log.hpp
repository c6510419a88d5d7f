#pragma once

#include "zelk/core/logging.hpp"

namespace zelk::native_player {

// The playback host's logger (target "Zelk::native_player::host").
const core::Logger& host_log();

}  // namespace zelk::native_player
