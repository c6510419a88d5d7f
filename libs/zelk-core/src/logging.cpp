/*
 * Routes records from named spdlog loggers through one shared fan-out sink, applies per-target
 * levels parsed from directive strings, and formats lines and key=value fields. A process-wide
 * Registry creates each logger once, hands it the single SharedSinks object, and re-levels every
 * existing logger when set_levels installs a new LevelConfig. Because loggers hold the fan-out
 * sink rather than the list, sinks added later reach loggers created earlier. Redaction helpers
 * hide URL userinfo and known secret query or fragment parameters. CaptureSink keeps formatted
 * records in memory for inspection.
 */
#include "zelk/core/logging.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include "zelk/core/debug_list.hpp"
#include "zelk/core/percent_encoding.hpp"

namespace zelk::core {
namespace {

// Hands each record to the current sink list. The list is replaced, never
// changed in place, so records are written without holding the registry lock.
class SharedSinks final : public spdlog::sinks::sink {
 public:
  // The list is fetched once per record. The returned shared_ptr keeps that list alive while it is
  // walked, so an add or remove during the loop only affects later records.
  void log(const spdlog::details::log_msg& msg) override {
    for (const auto& s : *snapshot())
      if (s->should_log(msg.level)) s->log(msg);
  }
  void flush() override {
    for (const auto& s : *snapshot()) s->flush();
  }
  // Pattern and formatter are ignored here because each inner sink formats for itself; add_sink
  // gives Line sinks their formatter directly.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void add(spdlog::sink_ptr s) {
    std::lock_guard lock(mutex_);
    // Copy, change, then swap, so a reader holding the old snapshot never sees a half-changed
    // vector.
    auto next = std::make_shared<std::vector<spdlog::sink_ptr>>(*sinks_);
    next->push_back(std::move(s));
    sinks_ = std::move(next);
  }
  void remove(const spdlog::sink_ptr& s) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<std::vector<spdlog::sink_ptr>>(*sinks_);
    // erase drops every entry equal to s, so a sink added twice is removed entirely. A sink not in
    // the list leaves it unchanged.
    std::erase(*next, s);
    sinks_ = std::move(next);
  }

 private:
  std::shared_ptr<const std::vector<spdlog::sink_ptr>> snapshot() {
    std::lock_guard lock(mutex_);
    return sinks_;
  }

  std::mutex mutex_;
  std::shared_ptr<const std::vector<spdlog::sink_ptr>> sinks_ = std::make_shared<std::vector<spdlog::sink_ptr>>();
};

struct Directive {
  std::string prefix;
  LogLevel level;
};

struct LevelConfig {
  LogLevel fallback = LogLevel::info;
  std::vector<Directive> directives;

  // The longest matching prefix wins. A prefix matches the name itself or any name below it after
  // "::". With "zelk=debug" and "zelk::net=warn", "zelk::net::http" gets warn, while
  // "zelk::network" gets debug because "work" does not start with "::". Among equal-length
  // prefixes the first directive is kept.
  LogLevel level_of(std::string_view name) const {
    const Directive* best = nullptr;
    for (const auto& d : directives) {
      const bool below = name.size() > d.prefix.size() && name.starts_with(d.prefix) &&
                         name.substr(d.prefix.size()).starts_with("::");
      if ((name == d.prefix || below) && (best == nullptr || d.prefix.size() > best->prefix.size())) best = &d;
    }
    return best != nullptr ? best->level : fallback;
  }
};

class LineFormatter final : public spdlog::formatter {
 public:
  // Bypasses spdlog patterns entirely. Each line ends in '\n', which CaptureSink strips again.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto line = format_log_line(std::chrono::time_point_cast<std::chrono::nanoseconds>(msg.time),
                                      std::string_view(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                                      std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(line.data(), line.data() + line.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

class Registry {
 public:
  // The same name always returns the same logger. A new one takes its level from the current
  // config under the same lock, so it cannot miss a concurrent set_config.
  Logger get(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (const auto it = loggers_.find(name); it != loggers_.end()) return it->second;
    auto log = std::make_shared<spdlog::logger>(std::string(name), sinks_);
    log->set_level(config_.level_of(name));
    // Records at err and critical are flushed as soon as they are written.
    log->flush_on(LogLevel::err);
    loggers_.emplace(std::string(name), log);
    return log;
  }

  void set_config(LevelConfig config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
    // Loggers that already exist are re-leveled here; loggers created later read config_ in get.
    for (const auto& [name, log] : loggers_) log->set_level(config_.level_of(name));
  }

  LogLevel level_of(std::string_view name) {
    std::lock_guard lock(mutex_);
    return config_.level_of(name);
  }

  SharedSinks& sinks() { return *sinks_; }

 private:
  const std::shared_ptr<SharedSinks> sinks_ = std::make_shared<SharedSinks>();
  std::mutex mutex_;
  // guarded by mutex_
  std::map<std::string, Logger, std::less<>> loggers_;
  LevelConfig config_;
};

Registry& registry() {
  // A function-local static is built on first use, and C++ makes that initialization thread-safe.
  static Registry r;
  return r;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  return std::any_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Empty values, spaces, control bytes, DEL, quotes, '=' and '\\' would make "key=value"
    // ambiguous, so such values are quoted. Bytes 0x80 and above do not force quotes.
    return c <= 0x20 || c == 0x7f || c == '"' || c == '=' || c == '\\';
  });
}

// Entries are lowercase because keys are lowercased before comparing.
constexpr std::array<std::string_view, 10> kSecretParams = {
    "token", "access_token", "refresh_token", "id_token", "pin", "password", "api_key", "apikey", "client_secret",
    "x-emby-token"};

bool is_secret_param(std::string_view raw_key) {
  // Keys may arrive percent-encoded ("api%5Fkey"); compare their decoded form.
  const auto decoded = percent_decode(raw_key);
  // A key whose percent-encoding is malformed is compared raw. For example "API%5FKEY" decodes to
  // "API_KEY", lowercases to "api_key" and matches.
  const auto key = lower(decoded ? std::string_view(*decoded) : raw_key);
  return std::find(kSecretParams.begin(), kSecretParams.end(), key) != kSecretParams.end();
}

// "a=1&token=x" -> "a=1&token=<redacted>"
std::string redact_params(std::string_view params) {
  std::string out;
  std::size_t start = 0;
  // The `<=` lets an empty input or a trailing '&' still yield its final empty part; "a=1&" comes
  // back as "a=1&". The break below ends the loop.
  while (start <= params.size()) {
    auto end = params.find('&', start);
    if (end == std::string_view::npos) end = params.size();
    const auto part = params.substr(start, end - start);
    const auto eq = part.find('=');
    // Only the value after the first '=' is replaced and the key is kept. A part without '=' is
    // copied as is.
    if (eq != std::string_view::npos && is_secret_param(part.substr(0, eq))) {
      out.append(part.substr(0, eq + 1));
      out += "<redacted>";
    } else {
      out.append(part);
    }
    if (end == params.size()) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

}  // namespace

// A name equal to kLogRoot or below it after "::" is kept. Any other name is placed under
// kLogRoot, e.g. "net" becomes kLogRoot followed by "::net".
std::string target(std::string_view module_path) {
  if (module_path == kLogRoot ||
      (module_path.starts_with(kLogRoot) && module_path.substr(kLogRoot.size()).starts_with("::")))
    return std::string(module_path);
  return fmt::format("{}::{}", kLogRoot, module_path);
}

Logger logger(std::string_view target_name) { return registry().get(target_name); }

void add_sink(spdlog::sink_ptr sink, SinkFormat format) {
  // Only the Line format replaces the sink's formatter; other formats keep what the sink already
  // has.
  if (format == SinkFormat::Line) sink->set_formatter(make_line_formatter());
  registry().sinks().add(std::move(sink));
}

void remove_sink(const spdlog::sink_ptr& sink) { registry().sinks().remove(sink); }

void flush_logs() { registry().sinks().flush(); }

// Case-insensitive, with surrounding whitespace ignored. "warning" is accepted for warn and
// "error" maps to err; critical has no spelling here.
std::expected<LogLevel, std::string> parse_level(std::string_view text) {
  const auto t = lower(trim(text));
  if (t == "trace") return LogLevel::trace;
  if (t == "debug") return LogLevel::debug;
  if (t == "info") return LogLevel::info;
  if (t == "warn" || t == "warning") return LogLevel::warn;
  if (t == "error") return LogLevel::err;
  if (t == "off") return LogLevel::off;
  return std::unexpected(fmt::format("unknown log level '{}', expected one of trace, debug, info, warn, error, off",
                                     trim(text)));
}

// Takes comma-separated items such as "warn, zelk::net=debug". A bare level sets the fallback, and
// the last one wins; with none it stays info. Empty items are skipped. The registry changes only
// after every item parses, so any error leaves the previous levels in force.
std::expected<void, std::string> set_levels(std::string_view directives) {
  LevelConfig config;
  std::size_t start = 0;
  while (start <= directives.size()) {
    auto end = directives.find(',', start);
    if (end == std::string_view::npos) end = directives.size();
    const auto item = trim(directives.substr(start, end - start));
    // start moves past the comma before any continue. At the last item it becomes size + 1, which
    // ends the loop.
    start = end + 1;
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::unexpected(level.error());
      config.fallback = *level;
      continue;
    }
    const auto name = trim(item.substr(0, eq));
    if (name.empty()) return std::unexpected(fmt::format("log directive '{}' has no target", item));
    auto level = parse_level(item.substr(eq + 1));
    if (!level) return std::unexpected(fmt::format("{} in directive '{}'", level.error(), item));
    config.directives.push_back({std::string(name), *level});
  }
  registry().set_config(std::move(config));
  return {};
}

LogLevel level_for(std::string_view target_name) { return registry().level_of(target_name); }

// critical prints as ERROR, and off or any other value prints as OFF.
std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "TRACE";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warn: return "WARN";
    case LogLevel::err:
    case LogLevel::critical: return "ERROR";
    default: return "OFF";
  }
}

std::string format_log_line(UtcTime at, std::string_view target_name, LogLevel level, std::string_view message) {
  // The stamp is followed directly by "[target][LEVEL] message", with no space between them.
  return fmt::format("{}[{}][{}] {}", format_log_stamp(at), target_name, level_name(level), message);
}

std::unique_ptr<spdlog::formatter> make_line_formatter() { return std::make_unique<LineFormatter>(); }

// Each field is preclaimed by a space so the result can follow the message directly. For example
// id=7 and name "a b" give " id=7 name=" plus the debug_string form of "a b". Keys are written as
// given.
std::string fields(std::initializer_list<LogField> list) {
  std::string out;
  for (const auto& f : list) {
    out += ' ';
    out += f.key;
    out += '=';
    out += needs_quotes(f.value) ? debug_string(f.value) : f.value;
  }
  return out;
}

void log_with(const Logger& log, LogLevel level, std::string_view message, std::initializer_list<LogField> list) {
  // Checked before formatting, so disabled levels build no string.
  if (!log->should_log(level)) return;
  const auto text = fmt::format("{}{}", message, fields(list));
  log->log(level, spdlog::string_view_t(text.data(), text.size()));
}

std::string redact(std::string_view secret) {
  const auto printable = [](char c) { return c > 0x20 && c < 0x7f; };
  // Secrets shorter than 16 bytes, or with an unprintable first or last byte, reveal nothing.
  // Longer ones show their length and end bytes, e.g. a 20-byte secret from 'a' to 'z' gives
  // "<redacted 20 bytes a...z>".
  if (secret.size() < 16 || !printable(secret.front()) || !printable(secret.back())) return "<redacted>";
  return fmt::format("<redacted {} bytes {}...{}>", secret.size(), secret.front(), secret.back());
}

std::string redact_url(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    out.append(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
    // The authority ends at the first '/', '?' or '#'. Searching for the last '@' hides everything
    // before it, including any '@' inside a password.
    const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    const auto authority = rest.substr(0, authority_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      out += "<redacted>@";
      out.append(authority.substr(at + 1));
    } else {
      out.append(authority);
    }
    rest.remove_prefix(authority_end);
  }
  const auto hash = std::min(rest.find('#'), rest.size());
  const auto before_fragment = rest.substr(0, hash);
  const auto question = before_fragment.find('?');
  if (question == std::string_view::npos) {
    out.append(before_fragment);
  } else {
    out.append(before_fragment.substr(0, question + 1));
    out += redact_params(before_fragment.substr(question + 1));
  }
  if (hash < rest.size()) {
    out += '#';
    out += redact_params(rest.substr(hash + 1));
  }
  return out;
}

std::vector<CapturedRecord> CaptureSink::records() {
  std::lock_guard lock(mutex_);
  return records_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// Formats with this sink's own formatter, then strips trailing CR and LF so the stored line is
// only the text. The record also keeps the logger name, level and raw payload.
void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  std::string line(buf.data(), buf.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  records_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                      std::string(msg.payload.data(), msg.payload.size()), std::move(line)});
}

}  // namespace zelk::core
