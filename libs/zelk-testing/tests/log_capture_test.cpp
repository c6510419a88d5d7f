/*
 * Tests LogCapture, which records spdlog output in memory while it is alive. Each test builds a
 * named logger writing to a null sink and registers it so the capture can see it. It then logs
 * inside a scope holding a LogCapture, and checks after the scope that the sinks and levels are
 * back as they were.
 */
#include "zelk/testing/log_capture.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <thread>

namespace zelk::testing {
namespace {

// Dropping first lets the name be reused if a logger of that name is still registered, since
// spdlog's register_logger throws on a duplicate name.
std::shared_ptr<spdlog::logger> make_logger(const std::string& name) {
  spdlog::drop(name);
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
  spdlog::register_logger(logger);
  return logger;
}

TEST(LogCapture, RecordsRegisteredLoggersForItsScopeOnly) {
  auto logger = make_logger("Zelk::capture_test");
  logger->set_level(spdlog::level::info);
  // A capture adds a sink while alive, so the count is compared after the scope to confirm it was
  // removed again.
  const auto sinks_before = logger->sinks().size();
  {
    LogCapture capture;
    logger->info("loaded {} plugins", 3);
    logger->warn("slow start");
    std::thread([&] { logger->info("from a thread"); }).join();
    // Debug is below the logger's info level, so it is filtered before reaching any sink.
    logger->debug("below the level");
    // The default scope also captures the default logger, giving one error line; together with two
    // info lines and one warning, that makes four lines.
    spdlog::default_logger()->error("default logger speaks");

    EXPECT_TRUE(capture.contains("loaded 3 plugins"));
    EXPECT_TRUE(capture.contains("from a thread"));
    EXPECT_FALSE(capture.contains("below the level"));
    EXPECT_EQ(capture.count(spdlog::level::info), 2u);
    EXPECT_EQ(capture.count(spdlog::level::warn), 1u);
    EXPECT_EQ(capture.count(spdlog::level::err), 1u);

    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].logger, "Zelk::capture_test");
    EXPECT_EQ(lines[0].message, "loaded 3 plugins");
    EXPECT_NE(lines[0].formatted.find("[Zelk::capture_test]"), std::string::npos) << lines[0].formatted;
    EXPECT_NE(lines[0].formatted.find("loaded 3 plugins"), std::string::npos);
    // The formatted line carries the logger name in brackets and has no trailing newline.
    EXPECT_NE(lines[0].formatted.back(), '\n');

    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
  }
  EXPECT_EQ(logger->sinks().size(), sinks_before);
  spdlog::drop("Zelk::capture_test");
}

TEST(LogCapture, DefaultLoggerScopeAndVerbosityAreRestored) {
  auto logger = make_logger("Zelk::quiet_module");
  logger->set_level(spdlog::level::warn);
  const auto default_level = spdlog::default_logger()->level();
  ASSERT_GT(default_level, spdlog::level::debug);
  {
    // This scope captures only the default logger and lowers it to debug for the capture's
    // lifetime.
    LogCapture capture(LogCapture::Scope::default_logger, spdlog::level::debug);
    logger->error("not attached");
    spdlog::default_logger()->debug("debug reaches the capture");
    EXPECT_FALSE(capture.contains("not attached"));
    EXPECT_TRUE(capture.contains("debug reaches the capture"));

    // A logger made later joins on request, with the same verbosity.
    capture.attach(logger);
    // Attaching applies the capture's verbosity to the logger as well.
    EXPECT_EQ(logger->level(), spdlog::level::debug);
    logger->debug("now attached");
    EXPECT_TRUE(capture.contains("now attached"));
  }
  // Both loggers get their earlier levels back when the capture ends.
  EXPECT_EQ(logger->level(), spdlog::level::warn);
  EXPECT_EQ(spdlog::default_logger()->level(), default_level);
  spdlog::drop("Zelk::quiet_module");
}

}  // namespace
}  // namespace zelk::testing
