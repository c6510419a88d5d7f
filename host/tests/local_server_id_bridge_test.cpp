// get_local_server_id through the real program: the `zelk-server` plugin's own
// answer when that plugin is loaded, {"server_id": null} otherwise.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/plugin_fixtures.hpp"
#include "zelk/testing/bridge_process.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using nlohmann::ordered_json;

// Starts the real zelk program on fresh temporary directories for each case, copies in the fixture
// plugin libraries that case lists, and asks for get_local_server_id. The "ok" value must match
// the expected JSON text exactly: null without zelk-server, and that plugin's own object with it.
TEST(LocalServerId, AnswersThePluginsValueOnlyFromZelkServer) {
  struct Case {
    const char* name;
    std::vector<std::string> plugins;
    const char* answer;
  };
  const Case cases[] = {
      {"no plugin", {}, R"({"server_id":null})"},
      {"another plugin", {"fixture-good"}, R"({"server_id":null})"},
      {"zelk-server", {"zelk-server"}, R"({"server_id":"local-1","port":8096})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dirs = testing::TempXdgDirs::create().value();
    // Each library goes into the plugins directory under its own id, which is where the program
    // looks.
    for (const auto& id : c.plugins)
      test::copy_plugin_library(test::fixture_library(id), dirs.data_home() / "zelk" / "plugins" / id);
    std::unique_ptr<testing::BridgeProcess> zelk;
    test::start_until_ready(test::bridge_options(dirs), zelk);
    ASSERT_TRUE(zelk);
    // The request carries an empty object as its arguments.
    auto reply = zelk->request("get_local_server_id", ordered_json::object());
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(reply->contains("ok")) << reply->dump() << zelk->stderr_text();
    EXPECT_EQ((*reply)["ok"].dump(), c.answer);
  }
}

}  // namespace
}  // namespace zelk::host
