#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace zelk::shell {

// The shell's logger (target "Zelk::shell"), made from the default logger's sinks on first use.
std::shared_ptr<spdlog::logger> shell_log();

}  // namespace zelk::shell
