// The catalogue client and the enrichment commands through the real program: the pipeline
// fixture installed as "zelk-server", the catalogue a loopback GraphQL server named by
// VITE_VENDURE_API_URL, the interface side the stdio bridge.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/plugin_fixtures.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/http_server.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Each test gets a fixture that copies the pipeline-server fixture library into the plugins
// directory as zelk-server and starts a loopback HTTP server for the catalogue. A test adds its
// routes, calls start, and ends with stop.
class CatalogueBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The destination folder name, not the fixture's name, is the plugin id that plugin() sends as
    // pluginId.
    test::copy_plugin_library(test::fixture_library("pipeline-server"),
                              dirs_.data_home() / "zelk" / "plugins" / "zelk-server");
    // value() throws if the server cannot start, which fails SetUp.
    catalogue_ = testing::LoopbackHttpServer::start().value();
  }

  // Extra environment entries go first and the catalogue URL is always appended, so every run
  // points the program at this test's catalogue. start_until_ready fills zelk_.
  void start(std::vector<std::string> env = {}) {
    env.push_back("VITE_VENDURE_API_URL=" + catalogue_->url());
    test::start_until_ready(test::bridge_options(dirs_, env), zelk_);
  }

  // A hang longer than 30 seconds or a non-zero exit fails the test, with the program's stderr
  // attached.
  void stop() {
    zelk_->close_stdin();
    auto code = zelk_->wait_exit(30s);
    ASSERT_TRUE(code) << code.error() << "\n" << zelk_->stderr_text();
    EXPECT_EQ(*code, 0) << zelk_->stderr_text();
  }

  // A transport failure is recorded as a test failure and becomes an empty object, so callers can
  // chain value() without checking.
  ordered_json request(std::string_view cmd, ordered_json args = ordered_json::object()) {
    auto reply = zelk_->request(cmd, std::move(args), 20s);
    EXPECT_TRUE(reply) << reply.error() << "\n" << zelk_->stderr_text();
    return reply.value_or(ordered_json::object());
  }
  // Sends the command to zelk-server through invoke_plugin_command and unwraps the host's ok; what
  // comes back is the plugin's own reply, which may itself hold ok or err.
  ordered_json plugin(std::string command, ordered_json args) {
    auto reply = request("invoke_plugin_command",
                         {{"pluginId", "zelk-server"}, {"command", std::move(command)}, {"args", std::move(args)}});
    EXPECT_TRUE(reply.contains("ok")) << reply.dump() << "\n" << zelk_->stderr_text();
    return reply.value("ok", ordered_json());
  }

  // Initialised at construction, before SetUp runs, so SetUp can already use its data_home.
  testing::TempXdgDirs dirs_ = testing::TempXdgDirs::create().value();
  std::unique_ptr<testing::LoopbackHttpServer> catalogue_;
  std::unique_ptr<testing::BridgeProcess> zelk_;
};

TEST_F(CatalogueBridge, APluginGuessReachesTheCatalogueAtItsShopAddress) {
  // The catalogue answers the GraphQL POST with a 500 when the query variable is 'nothing', and
  // with a guessContent record otherwise.
  catalogue_->route("POST", "/api", [](const testing::HttpRequest& r) {
    const auto body = ordered_json::parse(r.body);
    if (body["variables"]["query"] == "nothing") return testing::HttpResponse::text(500, "down");
    return testing::HttpResponse::json(
        {{"data", {{"guessContent", {{"id", "c1"}, {"contentType", "MOVIE"}, {"createdAt", "2024"}}}}}});
  });
  start();

  const auto found = plugin("guess", {{"query", "Dune"}});
  ASSERT_TRUE(found.contains("ok")) << found.dump();
  EXPECT_EQ(found["ok"]["id"], "c1");
  EXPECT_EQ(found["ok"]["contentType"], "MOVIE");
  // createdAt is in the catalogue's answer but missing from the plugin's result, so only some
  // fields are kept.
  EXPECT_FALSE(found["ok"].contains("createdAt"));
  const auto seen = catalogue_->requests();
  // Exactly one request: the first guess makes a single call to the catalogue at /api.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api");
  EXPECT_EQ(ordered_json::parse(seen[0].body)["variables"].dump(), R"({"query":"Dune"})");

  // The plugin sees a failure as a plugin error, and the host logs it twice.
  const auto failed = plugin("guess", {{"query", "nothing"}});
  EXPECT_EQ(failed.value("err", ""), "GraphQL request failed with status 500: down") << failed.dump();
  EXPECT_EQ(failed.value("plugin_error", false), true);
  EXPECT_TRUE(test::wait_for_log(*zelk_, "Plugin GraphQL client failed for 'nothing': GraphQL request failed with status 500: down"))
      << zelk_->stderr_text();
  // Checked without waiting, so this host line must already be written once the waited-for line
  // has appeared.
  EXPECT_TRUE(zelk_->stderr_text().find("GraphQL guess_content failed for 'nothing'") != std::string::npos);
  stop();
}

TEST_F(CatalogueBridge, EnrichmentCommandsReachThePipelineAndTheListenerNotesItself) {
  start();
  ASSERT_TRUE(test::wait_for_log(*zelk_, "✅ Enrichment listener initialized")) << zelk_->stderr_text();
  const auto log = zelk_->stderr_text();
  // Offsets in the log let the test check order: start notice, then the note, then initialized.
  const auto starting = log.find("📡 Starting enrichment listener (enabled=true)");
  const auto note = log.find("📡 Host enrichment listener disabled — zelk-server MediaPipeline owns match/analyze");
  const auto initialized = log.find("✅ Enrichment listener initialized");
  ASSERT_NE(starting, std::string::npos) << log;
  ASSERT_NE(note, std::string::npos) << log;
  ASSERT_NE(initialized, std::string::npos) << log;
  EXPECT_LT(starting, note);
  EXPECT_LT(note, initialized);

  auto caught_up = request("trigger_enrichment_catchup", {{"libraryId", "lib-1"}});
  // The camelCase libraryId reaches the pipeline as library_id; a null libraryId yields an empty
  // received object, the same as if it were absent.
  EXPECT_EQ(caught_up.value("ok", ordered_json()).dump(), R"({"received":{"library_id":"lib-1"}})") << caught_up.dump();
  caught_up = request("trigger_enrichment_catchup", {{"libraryId", nullptr}});
  EXPECT_EQ(caught_up.value("ok", ordered_json()).dump(), R"({"received":{}})") << caught_up.dump();
  const auto refused = request("trigger_enrichment_catchup", {{"libraryId", 5}});
  EXPECT_EQ(refused.value("err", ""),
            "invalid args `libraryId` for command `trigger_enrichment_catchup`: invalid type: integer `5`, expected a "
            "string")
      << refused.dump();

  // Scripts the fixture's reply to status. From pending 4 of total 10 the host reports completed
  // 6, total minus pending, ignoring the plugin's completed 1; active and total are copied.
  plugin("behave", {{"command", "status"},
                    {"mode", "reply"},
                    {"reply", R"({"pipeline":{"matching":{"active":false,"pending":4,"completed":1,"total":10}}})"}});
  const auto status = request("get_enrichment_status");
  EXPECT_EQ(status.value("ok", ordered_json()).dump(), R"({"active":false,"completed":6,"total":10})") << status.dump();
  // In fail mode the host turns the plugin's failure into an err prefixed with Plugin error.
  plugin("behave", {{"command", "status"}, {"mode", "fail"}});
  EXPECT_EQ(request("get_enrichment_status").value("err", ""), "Plugin error: pipeline broke");
  stop();
}

TEST_F(CatalogueBridge, WithHostEnrichmentOffTheListenerWritesNoNote) {
  // With host enrichment off the listener still starts and initialises, but with enabled=false and
  // without the note about the pipeline.
  start({"ZELK_HOST_ENRICHMENT_ENABLED=0"});
  ASSERT_TRUE(test::wait_for_log(*zelk_, "✅ Enrichment listener initialized")) << zelk_->stderr_text();
  const auto log = zelk_->stderr_text();
  EXPECT_NE(log.find("📡 Starting enrichment listener (enabled=false)"), std::string::npos) << log;
  EXPECT_NE(log.find("✅ Enrichment listener initialized"), std::string::npos) << log;
  EXPECT_EQ(log.find("MediaPipeline owns match/analyze"), std::string::npos) << log;
  stop();
}

}  // namespace
}  // namespace zelk::host
