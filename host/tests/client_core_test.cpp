// The client core at set-up, in process: registered with discovery wired to
// the interface, or not registered at all when discovery cannot start; the
// discovery of a run; the web-trust command.

#include "client/setup.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk/air/scripted_browser.hpp"
#include "zelk/client/session_forwarding.hpp"
#include "zelk/client/web_trust.hpp"
#include "zelk/os/runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/invoke.hpp"
#include "zelk/shell/recording_interface_sink.hpp"

namespace zelk::host {
namespace {

// One worker and one blocking thread; members initialise in declaration order, so the runtime
// exists before the app takes its executor and outlives it on destruction.
struct CoreFixture {
  std::unique_ptr<os::Runtime> runtime = os::Runtime::create({.worker_threads = 1, .blocking_threads = 1}).value();
  shell::App app{runtime->executor()};
};

// Wraps a scripted browser as the discovery factory, so a test can push browse events by hand or
// make browsing fail.
client::DiscoveryFactory scripted(std::shared_ptr<air::ScriptedMdnsBrowser> browser) {
  return [browser]() -> std::expected<std::shared_ptr<air::DiscoveryClient>, std::string> {
    return air::make_discovery_client(browser);
  };
}

TEST(ClientCore, RegistersTheFacadeWithDiscoveryForwardedToTheInterface) {
  CoreFixture f;
  auto sink = std::make_shared<shell::RecordingInterfaceSink>();
  f.app.handle().add_interface_sink(sink);
  auto browser = std::make_shared<air::ScriptedMdnsBrowser>();
  // After init the facade is stored as app state, with no connection and forwarding not running.
  ASSERT_TRUE(init_client_core(f.app.handle(), ClientCoreOptions{scripted(browser)}));
  auto facade = f.app.handle().try_state<client::ClientFacade>();
  ASSERT_NE(facade, nullptr);
  EXPECT_EQ(facade->client->current_connection().error(), "Not connected to a server");
  EXPECT_FALSE(facade->forwarding->running());

  // init has already asked the browser for _zelkmedia._tcp.local.; pushing SearchStarted then
  // reaches the sink as zelk:discovery_started.
  ASSERT_EQ(browser->browsed(), std::vector<std::string>{"_zelkmedia._tcp.local."});
  ASSERT_TRUE(browser->push(air::SearchStarted{"_zelkmedia._tcp.local."}));
  EXPECT_TRUE(sink->wait_for("zelk:discovery_started", std::chrono::seconds(5)));
}

TEST(ClientCore, AFailingBrowserRegistersNothing) {
  CoreFixture f;
  auto browser = std::make_shared<air::ScriptedMdnsBrowser>();
  browser->fail_browse("socket refused");
  // When browsing fails, init returns an error carrying the browser's reason and stores no facade.
  auto done = init_client_core(f.app.handle(), ClientCoreOptions{scripted(browser)});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Failed to initialize ZelkClient: socket refused");
  EXPECT_EQ(f.app.handle().try_state<client::ClientFacade>(), nullptr);
}

// With the first argument true, only the setting 1 yields a factory, while none, 0 and yes give
// null; with it false, a factory comes even with no setting.
TEST(ClientCore, OnlyADesktopRunOrTheSettingBrowsesTheNetwork) {
  EXPECT_EQ(discovery_for_run(true, nullptr), nullptr);
  EXPECT_EQ(discovery_for_run(true, "0"), nullptr);
  EXPECT_EQ(discovery_for_run(true, "yes"), nullptr);
  EXPECT_NE(discovery_for_run(true, "1"), nullptr);
  EXPECT_NE(discovery_for_run(false, nullptr), nullptr);
}

}  // namespace
}  // namespace zelk::host
