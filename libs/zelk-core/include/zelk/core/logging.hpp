#pragma once
// Logging kit on spdlog.
//
// Every logger is named by its target, the emitting module's path under the
// product root ("Zelk::app_builder", "Zelk::plugins::registry::load"). All
// loggers write into one shared sink list, so a sink added later (the log
// file, the web view) also receives records of loggers made earlier. Levels
// are chosen per target: the directive with the longest module-path prefix of
// the target wins, otherwise the default level (Info).
//
// The loggers, the sink list and the level directives are this library's one
// process-wide registry; every function here may be called from any thread.
// Sinks are called on the logging thread, outside the registry's lock, each
// under its own lock; a sink must not log to the logger that feeds it.
//
// Lines read "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in local time;
// structured fields follow the message as " key=value". Secrets never reach a
// logger unredacted: see redact() and redact_url().

#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "zelk/core/datetime.hpp"

namespace zelk::core {

using LogLevel = spdlog::level::level_enum;
using Logger = std::shared_ptr<spdlog::logger>;

inline constexpr std::string_view kLogRoot = "Zelk";

// "plugins::registry::load" -> "Zelk::plugins::registry::load"; a path that
// already starts at the root is returned as it is.
[[nodiscard]] std::string target(std::string_view module_path);

// The logger of a target, made on first use and kept for the process. Shared:
// callers may keep the handle.
[[nodiscard]] Logger logger(std::string_view target);

// How a sink added to the shared list formats records.
enum class SinkFormat {
  Line,  // the line format above (the sink's formatter is replaced)
  Own,   // the sink keeps its formatter
};
void add_sink(spdlog::sink_ptr sink, SinkFormat format = SinkFormat::Line);
// Records already being written may still reach the sink once.
void remove_sink(const spdlog::sink_ptr& sink);
void flush_logs();

// Replaces all level directives: comma-separated, a bare level sets the
// default, "target=level" sets a module and everything below it, e.g.
// "info,Zelk::plugins=debug,Zelk::plugins::registry=warn". Levels: trace,
// debug, info, warn, error, off (any case). On error nothing changes.
[[nodiscard]] std::expected<void, std::string> set_levels(std::string_view directives);
// The level that currently applies to a target.
[[nodiscard]] LogLevel level_for(std::string_view target);

[[nodiscard]] std::expected<LogLevel, std::string> parse_level(std::string_view text);
// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" (critical reads "ERROR").
[[nodiscard]] std::string_view level_name(LogLevel level);

// One line without its line end.
[[nodiscard]] std::string format_log_line(UtcTime at, std::string_view target, LogLevel level,
                                          std::string_view message);
[[nodiscard]] std::unique_ptr<spdlog::formatter> make_line_formatter();

// A structured field; the value is written with fmt ("true"/"false" for bool).
struct LogField {
  std::string key;
  std::string value;

  template <typename T>
  LogField(std::string_view k, const T& v) : key(k), value(text_of(v)) {}

 private:
  template <typename T>
  static std::string text_of(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v ? "true" : "false";
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(v));
    } else {
      return fmt::format("{}", v);
    }
  }
};

// " key=value key2=\"two words\"": a value that is empty or holds white space,
// quotes, "=" or control characters is written in its quoted debug form.
[[nodiscard]] std::string fields(std::initializer_list<LogField> list);

// Logs message + fields(list) when the logger's level lets it through.
void log_with(const Logger& log, LogLevel level, std::string_view message, std::initializer_list<LogField> list = {});

// "<redacted>" for a short secret; for one of 16 bytes or more, its length and
// first and last character: "<redacted 40 bytes a...z>".
[[nodiscard]] std::string redact(std::string_view secret);

// The URL with its user information replaced by "<redacted>" and the values of
// secret query and fragment parameters (token, access_token, refresh_token,
// id_token, pin, password, api_key, apikey, client_secret, x-emby-token; names
// compared without case) replaced by "<redacted>".
[[nodiscard]] std::string redact_url(std::string_view url);

// A record as a CaptureSink saw it.
struct CapturedRecord {
  std::string target;
  LogLevel level;
  std::string message;
  std::string line;  // as formatted by the sink's formatter, without line end
};

// Keeps every record it receives, for tests. Any thread.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  [[nodiscard]] std::vector<CapturedRecord> records();
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  // guarded by base_sink::mutex_
  std::vector<CapturedRecord> records_;
};

}  // namespace zelk::core
