/*
 * Tests forward_discovery_events. Each discovery variant is passed to an App handle whose
 * interface sink records events as "name payload" strings under a mutex. Log output for the client
 * commands target is captured. A second sink that always fails checks that a failed delivery is
 * logged and not propagated.
 */
#include "client/discovery_commands.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk/core/logging.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/testing/log_capture.hpp"

namespace zelk::host {
namespace {

// Records what reaches the interface; fails every delivery when told to.
class Sink final : public shell::InterfaceSink {
public:
  explicit Sink(bool fail) : fail_(fail) {}
  std::expected<void, std::string> deliver(const shell::Event& event) override {
    // A failing sink returns before locking, so nothing is recorded.
    if (fail_) return std::unexpected("window gone");
    std::lock_guard lock(mutex_);
    events_.push_back(event.name + " " + event.payload.dump());
    return {};
  }
  // A copy is returned under the lock, so callers never read events_ while a delivery appends.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

private:
  bool fail_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// runtime is declared first, so it exists when app is built from its executor and is destroyed
// after app.
struct ForwardFixture {
  std::unique_ptr<os::Runtime> runtime = os::Runtime::create({.worker_threads = 1, .blocking_threads = 1}).value();
  shell::App app{runtime->executor()};
};

// The four variants must arrive in call order. The discovered server's payload uses snake_case
// keys and writes the absent picture URL as null. The test also expects exactly one warning among
// these calls.
TEST(ForwardDiscoveryEvents, EachVariantBecomesItsInterfaceEvent) {
  ForwardFixture f;
  auto sink = std::make_shared<Sink>(false);
  f.app.handle().add_interface_sink(sink);
  testing::LogCapture logs(testing::LogCapture::Scope::default_logger);
  logs.attach(core::logger(core::target("zelk_client_commands")));

  air::DiscoveredServer server{"abc", "Den._zelkmedia._tcp.local.", "192.168.1.20", 8096, 1700000000,
                               "Ann", std::nullopt, "A", true, false};
  forward_discovery_events(f.app.handle(), air::DiscoveryStarted{});
  forward_discovery_events(f.app.handle(), air::ServerDiscovered{server});
  forward_discovery_events(f.app.handle(), air::ServerRemoved{"abc", "Den._zelkmedia._tcp.local."});
  forward_discovery_events(f.app.handle(), air::DiscoveryStopped{});

  EXPECT_EQ(sink->events(),
            (std::vector<std::string>{
                "zelk:discovery_started {}",
                R"(zelk:server_discovered {"id":"abc","name":"Den._zelkmedia._tcp.local.","host":"192.168.1.20",)"
                R"("port":8096,"discovered_at":1700000000,"user_name":"Ann","user_picture_url":null,)"
                R"("user_initials":"A","tls":true,"pairing_required":false})",
                R"(zelk:server_removed {"id":"abc","name":"Den._zelkmedia._tcp.local."})",
                "zelk:discovery_stopped {}"}));
  EXPECT_TRUE(logs.contains(
      "[trace] mDNS ServerRemoved id=abc name=Den._zelkmedia._tcp.local. — emitting zelk:server_removed"));
  EXPECT_EQ(logs.count(spdlog::level::warn), 1u);
}

// The sink's error text appears in the log line after the event name, and forward_discovery_events
// returns nothing for the caller to check.
TEST(ForwardDiscoveryEvents, AFailedEmitIsLoggedAndDropped) {
  ForwardFixture f;
  f.app.handle().add_interface_sink(std::make_shared<Sink>(true));
  testing::LogCapture logs(testing::LogCapture::Scope::default_logger);
  logs.attach(core::logger(core::target("zelk_client_commands")));
  forward_discovery_events(f.app.handle(), air::DiscoveryStopped{});
  EXPECT_TRUE(logs.contains("Failed to emit discovery event zelk:discovery_stopped: window gone"));
}

}  // namespace
}  // namespace zelk::host
