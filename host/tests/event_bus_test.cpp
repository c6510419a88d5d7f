/*
 * Tests the event bus on a real shell::App whose io_context is never run here, with a recording
 * interface sink for events forwarded to the interface and a capture sink for the bus's log lines.
 * Each emit parses the payload text, calls the handlers subscribed under that exact name in
 * subscription order, logs any handler failure and forwards the event to the interface. recorder
 * builds handlers that append their name and payload to calls_ and payloads_, so tests can compare
 * order and content. Plugin handlers carry a plugin id so they can be cleared together.
 */
#include "events/bus.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "zelk/core/logging.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/recording_interface_sink.hpp"

namespace zelk::host {
namespace {

using Json = nlohmann::ordered_json;

class EventBusTest : public ::testing::Test {
 protected:
  // The log sink is global, so TearDown removes it again to keep records from reaching later
  // tests.
  void SetUp() override {
    core::add_sink(log_);
    app_.handle().add_interface_sink(interface_);
  }
  void TearDown() override { core::remove_sink(log_); }

  // Keeps only the bus's own records at the given level.
  std::vector<core::CapturedRecord> bus_records(core::LogLevel level) {
    std::vector<core::CapturedRecord> out;
    for (auto& r : log_->records())
      if (r.target == "Zelk::events::bus" && r.level == level) out.push_back(std::move(r));
    return out;
  }

  // A handler that appends `name` to `calls` and answers `result`.
  EventBusHandler recorder(std::string name, std::expected<void, std::string> result = {}) {
    // Name and result are captured by value, so the handler stays usable after recorder returns.
    return [this, name = std::move(name), result](const Json& payload) {
      calls_.push_back(name);
      payloads_.push_back(payload);
      return result;
    };
  }

  // Declaration order matters: app_ is built from io_, and bus_ from app_'s handle.
  boost::asio::io_context io_;
  shell::App app_{io_.get_executor()};
  std::shared_ptr<shell::RecordingInterfaceSink> interface_ = std::make_shared<shell::RecordingInterfaceSink>();
  std::shared_ptr<core::CaptureSink> log_ = std::make_shared<core::CaptureSink>();
  std::shared_ptr<EventBus> bus_ = new_event_bus(app_.handle());
  std::vector<std::string> calls_;
  std::vector<Json> payloads_;
};

TEST_F(EventBusTest, HandlersRunInOrderAndAFailureDoesNotStopTheRest) {
  bus_->subscribe_plugin_handler("a", "download:session_progress", recorder("first"));
  // The host handler's error is logged and the next handler still runs.
  bus_->subscribe_host_handler("download:session_progress", recorder("second", std::unexpected("disk full")));
  bus_->subscribe_plugin_handler("b", "download:session_progress",
                                 [this](const Json&) -> std::expected<void, std::string> {
                                   calls_.push_back("throws");
                                   // The thrown exception is caught and logged like an error
                                   // result; "last" still runs.
                                   throw std::runtime_error("boom");
                                 });
  bus_->subscribe_plugin_handler("a", "download:session_progress", recorder("last"));
  // Names match exactly: a longer name sharing the prefix runs nothing.
  bus_->subscribe_host_handler("download:session_progress_extra", recorder("wrong name"));

  bus_->emit("download:session_progress", R"({"id":"s1","pct":40})");

  // Host and plugin handlers share one list in subscription order.
  EXPECT_EQ(calls_, (std::vector<std::string>{"first", "second", "throws", "last"}));
  EXPECT_EQ(payloads_.at(0), Json::parse(R"({"id":"s1","pct":40})"));
  auto errors = bus_records(core::LogLevel::err);
  // Two errors: one from the returned error and one from the exception, whose message includes
  // "boom".
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "❌ Event handler failed for download:session_progress: disk full");
  EXPECT_TRUE(errors[1].message.starts_with("❌ Event handler failed for download:session_progress: "));
  EXPECT_NE(errors[1].message.find("boom"), std::string::npos);
  auto delivered = interface_->events_named("download:session_progress");
  // The interface receives the event exactly once despite the failed handlers.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload["pct"], 40);
}

TEST_F(EventBusTest, InvalidJsonGoesOnAsNullWithOneWarning) {
  bus_->subscribe_host_handler("plugin:x:ping", recorder("h"));
  // Invalid JSON is not dropped: handlers and the interface both receive null.
  bus_->emit("plugin:x:ping", "{not json");

  ASSERT_EQ(payloads_.size(), 1u);
  EXPECT_TRUE(payloads_[0].is_null());
  auto warnings = bus_records(core::LogLevel::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.starts_with("EventBus received invalid JSON from plugin; emitting Null event=plugin:x:ping error="));
  auto delivered = interface_->events_named("plugin:x:ping");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered[0].payload.is_null());
}

TEST_F(EventBusTest, EventWithoutHandlersStillReachesTheInterface) {
  // With no handlers the event still reaches the interface, its payload parsed from the text.
  bus_->emit("download:queue_item_added", "[1,2]");
  auto delivered = interface_->events_named("download:queue_item_added");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload, Json::parse("[1,2]"));
}

TEST_F(EventBusTest, ClearRemovesOnlyThatPluginsHandlers) {
  bus_->subscribe_plugin_handler("a", "x", recorder("a1"));
  bus_->subscribe_plugin_handler("b", "x", recorder("b1"));
  bus_->subscribe_host_handler("x", recorder("host"));
  bus_->subscribe_plugin_handler("a", "x", recorder("a2"));
  bus_->subscribe_plugin_handler("a", "y", recorder("a3"));
  bus_->subscribe_plugin_handler("b", "x", recorder("b2"));

  // Removes a1, a2 and a3 across both event names and answers the count; the host handler and b's
  // handlers stay.
  EXPECT_EQ(bus_->clear_plugin_handlers("a"), 3u);
  auto info = bus_records(core::LogLevel::info);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].message, "🗑️ Cleared EventBus handlers for unloaded plugin plugin_id=a removed=3");

  log_->clear();
  // A second clear, or an unknown plugin, removes nothing and logs no info line.
  EXPECT_EQ(bus_->clear_plugin_handlers("a"), 0u);
  EXPECT_EQ(bus_->clear_plugin_handlers("nobody"), 0u);
  EXPECT_TRUE(bus_records(core::LogLevel::info).empty());

  bus_->emit("x", "null");
  bus_->emit("y", "null");
  EXPECT_EQ(calls_, (std::vector<std::string>{"b1", "host", "b2"}));
  // The emptied list is still there, just empty.
  EXPECT_TRUE(bus_->handlers_for("y").empty());
}

TEST_F(EventBusTest, HandlerMayEmitSubscribeAndClearOnTheSameBus) {
  // Subscribing, emitting and clearing from inside a handler all re-enter the bus while the outer
  // emit is still running.
  bus_->subscribe_plugin_handler("a", "outer", [this](const Json&) -> std::expected<void, std::string> {
    calls_.push_back("outer");
    bus_->subscribe_plugin_handler("a", "inner", recorder("inner"));
    bus_->emit("inner", R"("from outer")");
    bus_->clear_plugin_handlers("a");
    return {};
  });

  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The emit runs on a detached thread so the main thread can time out; bus and done are held by
  // shared pointer so they stay alive if the test gives up.
  std::thread([bus = bus_, done] {
    bus->emit("outer", "{}");
    done->set_value();
  }).detach();
  // A deadlock leaves the thread stuck; the test fails instead of hanging.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  // The nested emit runs "inner" at once, inside "outer".
  EXPECT_EQ(calls_, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(payloads_.back(), "from outer");
  EXPECT_EQ(interface_->events_named("inner").size(), 1u);
  EXPECT_EQ(interface_->events_named("outer").size(), 1u);
  // Clearing "a" inside its own handler empties "outer" afterwards, while the running call still
  // completes.
  EXPECT_TRUE(bus_->handlers_for("outer").empty());
}

TEST_F(EventBusTest, LibraryUpdatedEventsGetTheDebugLines) {
  // Debug is enabled only for the bus target; the closing set_levels restores info so later tests
  // are unaffected.
  ASSERT_TRUE(core::set_levels("info,Zelk::events::bus=debug"));
  struct Case {
    std::string event;
    std::size_t debug_lines;
  };
  // The two names ending in library_updated get both debug lines; "library_update", one letter
  // short, gets none.
  for (const Case& c : {Case{"plugin:media:library_updated", 2}, Case{"library_update", 0}, Case{"library_updated", 2}}) {
    SCOPED_TRACE(c.event);
    log_->clear();
    bus_->emit(c.event, R"({"n":1})");
    auto debug = bus_records(core::LogLevel::debug);
    ASSERT_EQ(debug.size(), c.debug_lines);
    if (c.debug_lines == 2) {
      EXPECT_TRUE(debug[0].message.starts_with("📡 EventBus emitting library_updated event=" + c.event + " payload="));
      EXPECT_EQ(debug[1].message, "📡 EventBus emit result event=" + c.event + " result=Ok(())");
    }
  }
  ASSERT_TRUE(core::set_levels("info"));
}

TEST_F(EventBusTest, SinkViewDowncastsToTheBus) {
  // The bus converts to its HostEventSink view, and an emit through the sink reaches the interface
  // like a direct emit.
  std::shared_ptr<HostEventSink> sink = bus_;
  EXPECT_EQ(as_event_bus(*sink), bus_.get());
  sink->emit("via:sink", "true");
  EXPECT_EQ(interface_->events_named("via:sink").size(), 1u);

  class OtherSink final : public HostEventSink {
   public:
    void emit(std::string_view, std::string_view) override {}
    // as_any answers a pointer to another type, so as_event_bus finds no bus and answers null.
    std::any as_any() override { return std::any(this); }
  } other;
  EXPECT_EQ(as_event_bus(other), nullptr);
}

}  // namespace
}  // namespace zelk::host
