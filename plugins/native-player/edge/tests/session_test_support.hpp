#pragma once
// What the session tests share: a headless app whose main window belongs to the app's main
// thread, a log sink a test can wait on, and a factory of scripted engines.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "zelk/core/logging.hpp"
#include "zelk/media/fake_media_engine.hpp"
#include "zelk/native_player_edge/engine_thread.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/testing/io_thread.hpp"
#include "zelk/testing/virtual_clock.hpp"

namespace zelk::native_player_edge::test {

using namespace std::chrono_literals;

using Runtime = zelk::testing::IoThread;

struct Line {
  spdlog::level::level_enum level;
  std::string message;
};

// Keeps every message and wakes waiters. Any thread.
class WaitingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Line> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(lines_mutex_);
    lines_.clear();
  }
  // Messages containing `text`.
  std::vector<Line> containing(std::string_view text) {
    std::vector<Line> out;
    for (auto& l : lines())
      if (l.message.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  // Waits until `count` messages contain `text`; false after `limit`.
  bool wait_for(std::string_view text, std::size_t count = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(lines_mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (auto& l : lines_)
        if (l.message.find(text) != std::string::npos) ++n;
      return n >= count;
    });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::lock_guard lock(lines_mutex_);
      lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    changed_.notify_all();
  }
  void flush_() override {}

 private:
  // Lock order: base_sink's mutex_ before lines_mutex_.
  std::mutex lines_mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
};

class Logs {
 public:
  Logs() {
    (void)core::set_levels("trace");
    core::add_sink(sink_, core::SinkFormat::Own);
  }
  ~Logs() {
    core::remove_sink(sink_);
    (void)core::set_levels("info");
  }
  WaitingSink& operator*() { return *sink_; }
  WaitingSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<WaitingSink> sink_ = std::make_shared<WaitingSink>();
};

// Builds scripted engines and keeps a handle on the latest one; a test scripts it through
// `prepare` before the engine thread uses it. Any thread.
class FakeEngines {
 public:
  using Prepare = std::function<void(media::FakeMediaEngine&)>;
  explicit FakeEngines(Prepare prepare = {}) : prepare_(std::move(prepare)) {}

  EngineFactory factory() {
    return [this](EngineWiring wiring) -> std::expected<std::unique_ptr<media::MediaEngine>, std::string> {
      std::lock_guard lock(mutex_);
      if (refuse_) return std::unexpected(*refuse_);
      auto engine = std::make_unique<media::FakeMediaEngine>(std::move(wiring.notify));
      if (prepare_) prepare_(*engine);
      latest_ = engine.get();
      frames_ = std::move(wiring.frames);
      ++built_;
      built_changed_.notify_all();
      return engine;
    };
  }
  void refuse(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    refuse_ = std::move(text);
  }
  // Valid while the engine thread that owns it runs.
  media::FakeMediaEngine& latest() {
    std::lock_guard lock(mutex_);
    return *latest_;
  }
  media::FrameOutput frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  bool wait_built(int count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return built_changed_.wait_for(lock, limit, [&] { return built_ >= count; });
  }

 private:
  Prepare prepare_;
  std::mutex mutex_;
  std::condition_variable built_changed_;
  std::optional<std::string> refuse_;
  media::FakeMediaEngine* latest_ = nullptr;
  media::FrameOutput frames_;
  int built_ = 0;
};

// Calls of the fake named `name` (queries such as "current_time" left out unless asked).
inline std::vector<std::string> calls_named(const media::FakeMediaEngine& engine, std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (auto& call : engine.calls())
    for (auto name : names)
      if (call == name || call.starts_with(std::string(name) + "(")) out.push_back(call);
  return out;
}

// A virtual clock for watchdogs. Detached watchdog threads may still be leaving their sleep
// when a test ends, so each of them holds the clock, not the test.
class SharedClock {
 public:
  zelk::testing::VirtualClock* operator->() const { return clock_.get(); }
  zelk::testing::VirtualClock& operator*() const { return *clock_; }
  WatchdogClock watchdog_clock() const {
    return {.now = [c = clock_] { return c->now(); },
            .sleep = [c = clock_](std::chrono::nanoseconds d) { (void)c->sleep_for(d); }};
  }

 private:
  std::shared_ptr<zelk::testing::VirtualClock> clock_ = std::make_shared<zelk::testing::VirtualClock>();
};

// A headless app run by its own main thread, with the main window created there.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runner_.wait_ready());
    std::promise<shell::RawWindowHandle> made;
    ASSERT_TRUE(app().run_on_main_thread(
        [&] { made.set_value(app().windows().create({.label = "main", .inner_size = {1280, 720}}).value()); }));
    main_ = made.get_future().get();
  }
  const shell::AppHandle& app() { return runner_.handle(); }
  std::vector<shell::RawWindowHandle> children() { return app().windows().children(main_).value_or(std::vector<shell::RawWindowHandle>{}); }
  // Returns once the main thread has run everything queued before.
  void main_thread_barrier() {
    std::promise<void> done;
    ASSERT_TRUE(app().run_on_main_thread([&] { done.set_value(); }));
    done.get_future().wait();
  }

  Logs logs_;
  Runtime runtime_;
  shell::App app_{runtime_.executor(), shell::AppOptions{.windows = {}}};
  shell::HeadlessRunner runner_{app_};
  shell::RawWindowHandle main_ = 0;
};

}  // namespace zelk::native_player_edge::test
