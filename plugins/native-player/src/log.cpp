/*
 * Builds the host logger on first call; later calls return that same instance.
 */
#include "log.hpp"

namespace zelk::native_player {

const core::Logger& host_log() {
  static const core::Logger logger = core::logger(core::target("native_player::host"));
  return logger;
}

}  // namespace zelk::native_player
