/*
 * Test guard that raises the global log level to debug and adds a capture sink when built, then
 * removes that sink and sets the level back to info when destroyed. lines() flushes before
 * reading, so records still queued are included.
 */
#pragma once
// What the engine side logs while one of these lives, down to debug.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zelk/core/logging.hpp"

namespace zelk::native_player_edge::test {

class CapturedLog {
 public:
  CapturedLog() {
    EXPECT_TRUE(core::set_levels("debug"));
    core::add_sink(sink_, core::SinkFormat::Own);
  }
  ~CapturedLog() {
    core::remove_sink(sink_);
    (void)core::set_levels("info");
  }
  // No copies: a copy would share the one sink, and each destructor would remove it and reset the
  // levels.
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::pair<core::LogLevel, std::string>> lines() {
    core::flush_logs();
    std::vector<std::pair<core::LogLevel, std::string>> out;
    for (const auto& r : sink_->records()) out.emplace_back(r.level, r.message);
    return out;
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<core::CaptureSink> sink_ = std::make_shared<core::CaptureSink>();
};

}  // namespace zelk::native_player_edge::test
