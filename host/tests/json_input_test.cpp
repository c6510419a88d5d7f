// JSON from outside the process nested deeper than the strict parser reads (128 levels of
// arrays/objects): settings files, the product config, deep-link payloads and command
// arguments are refused like any unreadable input, never by overflowing the stack.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "appearance/appearance.hpp"
#include "deep_link/deep_link.hpp"
#include "support/plugin_fixtures.hpp"
#include "zelk/host/entry.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/recording_interface_sink.hpp"
#include "zelk/shell/window.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::host {
namespace {

using nlohmann::ordered_json;

// `levels` arrays, one inside the other; the document around them is one level more.
std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonInput, DeeplyNestedFilesReadAsUnreadable) {
  struct Case {
    std::size_t levels;
    std::string product_name;
    AppearanceSettings appearance;
  };
  const Case cases[] = {
      {126, "Deep", {"ocean-depths", "light"}},
      {127, "Application", AppearanceSettings{}},
      {100'000, "Application", AppearanceSettings{}},
  };
  for (const Case& c : cases) {
    auto dir = testing::TempDir::create();
    ASSERT_TRUE(dir);
    // The deep member comes before the one that is read, so the object grows around it.
    test::write_text(dir->path() / kShellConfigPath, R"({"x":)" + arrays(c.levels) + R"(,"productName":"Deep"})");
    test::write_text(dir->path() / kAppearanceSettingsFile,
                     R"({"x":)" + arrays(c.levels) + R"(,"theme":"light","colorScheme":"ocean-depths"})");
    EXPECT_EQ(read_product_name(dir->path()), c.product_name) << c.levels;
    const auto appearance = read_appearance_settings(dir->path());
    EXPECT_EQ(appearance.color_scheme, c.appearance.color_scheme) << c.levels;
    EXPECT_EQ(appearance.theme, c.appearance.theme) << c.levels;
  }
}

TEST(JsonInput, ADeepLinkPayloadNestedTooDeepIsDropped) {
  auto runtime = os::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  ASSERT_TRUE(runtime) << runtime.error();
  shell::App app((*runtime)->executor());
  auto interface = std::make_shared<shell::RecordingInterfaceSink>();
  app.handle().add_interface_sink(interface);
  ASSERT_TRUE(app.handle().windows().create(shell::WindowOptions{}));

  // The object grows around its deep member: that copy is what overflowed.
  for (const std::string& text : {R"([{"a":)" + arrays(100'000) + R"(,"b":1},"zelk://deep"])", std::string(R"(["zelk://shallow"])")})
    handle_deep_link_while_running(app.handle(), shell::Event{"deep-link://new-url", ordered_json(text)});
  const auto links = interface->events_named(kDeepLinkReceivedEvent);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].payload, "zelk://shallow");
}

// A command argument handed over as a value keeps the limit of its text: its reader refuses
// it instead of recursing through it. (The shell copies arguments on their way, and nlohmann's
// copy recurses too, so a value built in process is kept to a depth such a copy survives.)
class JsonInputCommands : public test::AppCommandsTest {};

TEST_F(JsonInputCommands, AnArgumentNestedTooDeepIsRefusedByItsReader) {
  make_app({.worker_threads = 2, .blocking_threads = 1});
  run();
  ordered_json signature = ordered_json::array();
  ordered_json* inner = &signature;
  for (int i = 1; i < 2'000; ++i) inner = &inner->emplace_back(ordered_json::array());
  auto reply = call("verify_plugin_signature", {{"pluginPath", "/nowhere.zpk"}, {"signature", std::move(signature)}});
  ASSERT_FALSE(reply) << reply->dump();
  EXPECT_EQ(reply.error(), "invalid args `signature` for command `verify_plugin_signature`: recursion limit exceeded");
}

}  // namespace
}  // namespace zelk::host
