#pragma once
// The log lines of one test, kept while it runs, that a test can wait for:
// the listener logs from the runtime's threads as its sessions come and go.

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/core/logging.hpp"

namespace zelk::client::testing {

struct Line {
  std::string target;
  core::LogLevel level;
  std::string message;
  bool operator==(const Line&) const = default;
};

class LogLines {
 public:
  // Lets debug lines through for the length of the test.
  LogLines() : sink_(std::make_shared<Sink>()) {
    (void)core::set_levels("debug");
    core::add_sink(sink_, core::SinkFormat::Own);
  }
  ~LogLines() {
    core::remove_sink(sink_);
    (void)core::set_levels("info");
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  void clear() {
    std::lock_guard lock(sink_->lines_mutex);
    sink_->lines.clear();
  }
  // Lines of `target` whose message starts with `prefix`, in order.
  std::vector<Line> starting_with(std::string_view prefix, std::string_view target = "Zelk::client::websocket") const {
    std::vector<Line> found;
    for (auto& line : lines())
      if (line.target == target && line.message.starts_with(prefix)) found.push_back(line);
    return found;
  }
  std::size_t count(std::string_view prefix) const { return starting_with(prefix).size(); }
  // Whether `times` lines starting with `prefix` were logged within `limit`.
  bool wait_for(std::string_view prefix, std::size_t times = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(sink_->lines_mutex);
    return sink_->logged.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(sink_->lines.begin(), sink_->lines.end(), [&](const Line& line) {
               return line.message.starts_with(prefix);
             })) >= times;
    });
  }
  // The messages of `target` from the first one starting with `from`, in order.
  std::vector<std::string> messages_since(std::string_view from,
                                          std::string_view target = "Zelk::client::websocket") const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (line.target != target) continue;
      if (out.empty() && !line.message.starts_with(from)) continue;
      out.push_back(line.message);
    }
    return out;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      {
        std::lock_guard lock(lines_mutex);
        lines.push_back(Line{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                             std::string(msg.payload.data(), msg.payload.size())});
      }
      logged.notify_all();
    }
    void flush_() override {}

    // Lock order: base_sink's mutex_ before lines_mutex.
    mutable std::mutex lines_mutex;
    std::condition_variable logged;
    std::vector<Line> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace zelk::client::testing
