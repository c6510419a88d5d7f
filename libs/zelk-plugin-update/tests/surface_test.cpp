/*
 * Tests the report reader and the broker. It checks which JSON shapes are accepted, that a report
 * reaches its waiter only once, and how replacing, cancelling or dropping a waiter behaves. It
 * also checks that a report naming another plugin is turned away.
 */
#include "zelk/plugin_update/surface.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zelk::plugin_update {
namespace {

using Json = nlohmann::ordered_json;
using core::OneShotError;

// Builds a report with deferred and restartRequired false and no error, so only tx, plugin and ok
// vary.
SurfaceActivationReport report(std::string tx, std::string plugin = "p", bool ok = true) {
  return SurfaceActivationReport{std::move(tx), std::move(plugin), ok, false, false, std::nullopt};
}

TEST(SurfaceReportReaderTest, ReadsObjectsAndShortArraysStrictly) {
  struct Case {
    const char* json;
    std::optional<SurfaceActivationReport> expected;  // none: refused
    const char* error_part = "";
  };
  // Objects may carry unknown keys such as "x", and a null error reads as none. Arrays are read by
  // position with three to six elements, so two or seven are refused, as is a bare string.
  const std::vector<Case> cases{
      {R"({"txId":"t","pluginId":"p","ok":true})", SurfaceActivationReport{"t", "p", true, false, false, std::nullopt}},
      {R"({"txId":"t","pluginId":"p","ok":false,"deferred":true,"restartRequired":true,"error":"e","x":1})",
       SurfaceActivationReport{"t", "p", false, true, true, "e"}},
      {R"({"txId":"t","pluginId":"p","ok":false,"error":null})",
       SurfaceActivationReport{"t", "p", false, false, false, std::nullopt}},
      {R"(["t","p",true])", SurfaceActivationReport{"t", "p", true, false, false, std::nullopt}},
      {R"(["t","p",false,true,false,"e"])", SurfaceActivationReport{"t", "p", false, true, false, "e"}},
      {R"({"txId":"t","pluginId":"p"})", std::nullopt, "missing field `ok`"},
      {R"({"txId":"t","pluginId":"p","ok":"yes"})", std::nullopt, "invalid type"},
      {R"(["t","p"])", std::nullopt, "struct SurfaceActivationReport"},
      {R"(["t","p",true,false,false,null,1])", std::nullopt, "invalid length"},
      {R"("t")", std::nullopt, "struct SurfaceActivationReport"},
  };
  for (const auto& c : cases) {
    auto read = read_surface_activation_report(Json::parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.json << ": " << read.error();
    }
  }
}

TEST(SurfaceBrokerTest, DeliversOnceToTheWaiterOfTheSameTransaction) {
  SurfaceActivationBroker broker;
  auto rx = broker.register_surface_activation("t1", "p");
  ASSERT_TRUE(broker.deliver_surface_activation(report("t1")));
  auto got = rx.receive_blocking(std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tx_id, "t1");
  // The first delivery erased the t1 waiter, so a repeat gets the no-pending error.
  EXPECT_EQ(broker.deliver_surface_activation(report("t1")).error(), "No pending surface activation for tx t1");
  EXPECT_EQ(broker.deliver_surface_activation(report("unknown")).error(),
            "No pending surface activation for tx unknown");
}

TEST(SurfaceBrokerTest, ReplacingAWaiterClosesTheFirst) {
  SurfaceActivationBroker broker;
  auto first = broker.register_surface_activation("t1", "p");
  auto second = broker.register_surface_activation("t1", "p");
  // Registering t1 again dropped the first sender, so the first receiver reports closed instead of
  // receiving anything.
  EXPECT_EQ(first.receive_blocking(std::chrono::seconds(5)).error(), OneShotError::closed);
  ASSERT_TRUE(broker.deliver_surface_activation(report("t1")));
  EXPECT_TRUE(second.receive_blocking(std::chrono::seconds(5)));
}

TEST(SurfaceBrokerTest, GuardCancelsAndALateReportFindsNoWaiter) {
  SurfaceActivationBroker::Receiver rx;
  auto broker = std::make_shared<SurfaceActivationBroker>();
  {
    rx = broker->register_surface_activation("t1", "p");
    // The guard is destroyed at the end of this block; the expectations below show that its
    // destruction cancels the t1 waiter.
    SurfaceWaiterGuard guard(broker, "t1");
  }
  EXPECT_EQ(rx.receive_blocking(std::chrono::seconds(5)).error(), OneShotError::closed);
  EXPECT_EQ(broker->deliver_surface_activation(report("t1")).error(), "No pending surface activation for tx t1");

  // The run stopped listening but its guard has not run yet: delivered, no effect.
  auto gone = broker->register_surface_activation("t2", "p");
  // Only the receiver is replaced and the waiter stays registered, so the delivery still succeeds;
  // the broker ignores the send result.
  gone = SurfaceActivationBroker::Receiver{};
  EXPECT_TRUE(broker->deliver_surface_activation(report("t2")));
}

TEST(SurfaceBrokerTest, AReportForAnotherPluginIsRefusedAndTheWaiterStays) {
  SurfaceActivationBroker broker;
  auto rx = broker.register_surface_activation("t1", "p");
  // The mismatched plugin id is refused without erasing the waiter, so the correct report still
  // arrives afterwards.
  EXPECT_EQ(broker.deliver_surface_activation(report("t1", "other")).error(),
            "No pending surface activation for tx t1");
  ASSERT_TRUE(broker.deliver_surface_activation(report("t1", "p")));
  auto got = rx.receive_blocking(std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->plugin_id, "p");
}

}  // namespace
}  // namespace zelk::plugin_update
