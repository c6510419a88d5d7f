#pragma once

#include "zelk/core/logging.hpp"

namespace zelk::native_player_edge {

// The engine side's logger (target "Zelk::native_player::edge").
const core::Logger& edge_log();

}  // namespace zelk::native_player_edge
