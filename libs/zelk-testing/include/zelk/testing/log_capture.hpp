#pragma once
// Captures what spdlog loggers write for the length of a scope, so a test can
// assert on log lines (and on secrets that must never appear in them).

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace zelk::testing {

struct LogLine {
  std::string logger;
  spdlog::level::level_enum level = spdlog::level::info;
  std::string message;    // the formatted payload
  std::string formatted;  // the whole line as the sink's pattern renders it, without the line end
};

// Records every message handed to it. Any thread.
class LogCaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() const;
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  // Lock order: base_sink's mutex_ before lines_mutex_.
  mutable std::mutex lines_mutex_;
  std::vector<LogLine> lines_;
};

// Attaches a LogCaptureSink on construction and removes it on destruction. Construct and
// destroy it while no other thread logs (spdlog's sink lists are not guarded); the
// queries may be called from any thread.
class LogCapture {
 public:
  enum class Scope { default_logger, all_loggers };

  // `all_loggers` takes every logger registered now (the default one included). With a
  // `verbosity`, quieter loggers are lowered to it meanwhile, and restored afterwards.
  explicit LogCapture(Scope scope = Scope::all_loggers,
                      std::optional<spdlog::level::level_enum> verbosity = std::nullopt);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Adds a logger made after construction (same rules as the constructor).
  void attach(const std::shared_ptr<spdlog::logger>& logger);

  bool contains(std::string_view text) const;  // in any captured message
  std::vector<LogLine> lines() const;
  std::size_t count(spdlog::level::level_enum level) const;
  void clear();
  const std::shared_ptr<LogCaptureSink>& sink() const { return sink_; }

 private:
  std::shared_ptr<LogCaptureSink> sink_ = std::make_shared<LogCaptureSink>();
  std::optional<spdlog::level::level_enum> verbosity_;
  // Set on the constructing thread only.
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> attached_;
};

}  // namespace zelk::testing
