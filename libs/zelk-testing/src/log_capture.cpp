/*
 * Captures spdlog output in memory for assertions. LogCapture adds one shared LogCaptureSink to
 * the chosen loggers and remembers each logger's level, so the destructor can detach the sink and
 * restore the level. The sink stores every line it receives under a mutex, and the query methods
 * work on copies.
 */
#include "zelk/testing/log_capture.hpp"

#include <algorithm>

namespace zelk::testing {

// Keeps both the raw payload and the fully formatted line, with trailing newline and carriage
// return characters removed.
void LogCaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buffer;
  formatter_->format(msg, buffer);
  std::string formatted(buffer.data(), buffer.size());
  while (!formatted.empty() && (formatted.back() == '\n' || formatted.back() == '\r')) formatted.pop_back();
  LogLine line{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
               std::string(msg.payload.data(), msg.payload.size()), std::move(formatted)};
  std::lock_guard lock(lines_mutex_);
  lines_.push_back(std::move(line));
}

std::vector<LogLine> LogCaptureSink::lines() const {
  std::lock_guard lock(lines_mutex_);
  return lines_;
}

void LogCaptureSink::clear() {
  std::lock_guard lock(lines_mutex_);
  lines_.clear();
}

// With all_loggers, each logger registered at this moment is attached; loggers created later are
// not. The default logger is attached in either scope, at most once.
LogCapture::LogCapture(Scope scope, std::optional<spdlog::level::level_enum> verbosity) : verbosity_(verbosity) {
  if (scope == Scope::all_loggers) {
    std::vector<std::shared_ptr<spdlog::logger>> loggers;
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) { loggers.push_back(logger); });
    for (const auto& logger : loggers) attach(logger);
  }
  if (auto fallback = spdlog::default_logger()) attach(fallback);
}

LogCapture::~LogCapture() {
  for (auto& [logger, level] : attached_) {
    auto& sinks = logger->sinks();
    // Removes only this capture's sink, then puts back the level saved at attach time.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger->set_level(level);
  }
}

void LogCapture::attach(const std::shared_ptr<spdlog::logger>& logger) {
  if (!logger) return;
  for (const auto& [known, level] : attached_)
    if (known == logger) return;
  // Duplicates are skipped, so a logger is never saved or given the sink twice.
  attached_.emplace_back(logger, logger->level());
  logger->sinks().push_back(sink_);
  // Only lowers the threshold: a logger at info given debug verbosity drops to debug, while one
  // already at trace stays there.
  if (verbosity_ && logger->level() > *verbosity_) logger->set_level(*verbosity_);
}

// Searches the raw message text, not the formatted line with its pattern prefix.
bool LogCapture::contains(std::string_view text) const {
  auto lines = sink_->lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const LogLine& line) { return line.message.find(text) != std::string::npos; });
}

std::vector<LogLine> LogCapture::lines() const { return sink_->lines(); }

std::size_t LogCapture::count(spdlog::level::level_enum level) const {
  auto lines = sink_->lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const LogLine& line) { return line.level == level; }));
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace zelk::testing
