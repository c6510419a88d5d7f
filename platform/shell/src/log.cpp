#include "log.hpp"

namespace zelk::shell {

// Returns the registered logger if there is one, otherwise clones the default logger and registers
// it. If registration throws because another thread registered the name first, that thread's
// logger is returned.
std::shared_ptr<spdlog::logger> shell_log() {
  constexpr auto name = "Zelk::shell";
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = spdlog::default_logger()->clone(name);
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

}  // namespace zelk::shell
