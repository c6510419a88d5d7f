// The client core in the real program over the stdio bridge: registered at
// set-up, its discovery off in a headless run unless the setting turns the
// real querier on (tested only inside a network namespace of the test's own),
// and the web-trust command.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/plugin_fixtures.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/network_namespace.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// A plain headless run must log the core's start and the discovery-off message, and never start
// discovery.
TEST(ClientCoreBridge, HeadlessRunRegistersTheCoreWithoutBrowsing) {
  auto dirs = testing::TempXdgDirs::create().value();
  std::unique_ptr<testing::BridgeProcess> zelk;
  test::start_until_ready(test::bridge_options(dirs), zelk);
  ASSERT_TRUE(zelk);
  const auto log = zelk->stderr_text();
  EXPECT_NE(log.find("📦 Initializing zelk-client core..."), std::string::npos) << log;
  EXPECT_NE(log.find("✅ Zelk-client core initialized"), std::string::npos) << log;
  EXPECT_NE(log.find("mDNS discovery off in this headless run"), std::string::npos) << log;
  EXPECT_EQ(log.find("Starting mDNS server discovery"), std::string::npos) << log;

  // Sets trust with a token and a 64-character pin; after exit the log must show the origin
  // without its trailing slash and authenticated=true, and contain neither the token nor the pin.
  const std::string token = "bridge-s3cret-token";
  auto set = zelk->request("set_web_server_trust",
                           {{"origin", "https://127.0.0.2:8443/"}, {"certSha256", std::string(64, 'a')}, {"token", token}});
  ASSERT_TRUE(set) << set.error();
  // Reply ids count up from 1 with each request, and success carries ok null.
  EXPECT_EQ(set->dump(), R"({"id":1,"ok":null})");
  // A null origin clears the trust and also replies ok null.
  auto cleared = zelk->request("set_web_server_trust", {{"origin", nullptr}});
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(cleared->dump(), R"({"id":2,"ok":null})");
  auto wrong = zelk->request("set_web_server_trust", {{"origin", 7}});
  ASSERT_TRUE(wrong) << wrong.error();
  EXPECT_EQ((*wrong)["err"], "invalid args `origin` for command `set_web_server_trust`: invalid type: integer `7`, "
                             "expected a string");

  // Read after exit so the whole log has been written.
  zelk->close_stdin();
  EXPECT_EQ(zelk->wait_exit(10s).value_or(-1), 0);
  const auto after = zelk->stderr_text();
  EXPECT_NE(after.find("[web-trust] pin set origin=https://127.0.0.2:8443 authenticated=true"), std::string::npos)
      << after;
  EXPECT_EQ(after.find(token), std::string::npos);
  EXPECT_EQ(after.find(std::string(64, 'a')), std::string::npos);
  // No discovery_started event ever reached the interface.
  for (const auto& event : zelk->events()) EXPECT_NE(event.name, "zelk:discovery_started");
}

TEST(ClientCoreBridge, TheSettingTurnsTheRealQuerierOnInsideANamespace) {
  testing::NetworkNamespace ns("client", {"224.0.0.0/4 dev lo"});
  if (!ns.ok()) GTEST_SKIP() << "no network namespace (needs root)";
  auto dirs = testing::TempXdgDirs::create().value();
  std::unique_ptr<testing::BridgeProcess> zelk;
  // Spawned from a thread inside the namespace, the program's sockets live there.
  ASSERT_TRUE(ns.run_inside([&] { test::start_until_ready(test::bridge_options(dirs, {"ZELK_MDNS_DISCOVERY=1"}), zelk); }));
  ASSERT_TRUE(zelk);
  EXPECT_TRUE(zelk->wait_event("zelk:discovery_started", 10s)) << zelk->stderr_text();
  const auto log = zelk->stderr_text();
  EXPECT_NE(log.find("✅ Server discovery started"), std::string::npos) << log;
  EXPECT_NE(log.find("✅ Zelk-client core initialized"), std::string::npos) << log;
  zelk->close_stdin();
  EXPECT_EQ(zelk->wait_exit(10s).value_or(-1), 0);
}

}  // namespace
}  // namespace zelk::host
