#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/deep_link.hpp"
#include "zelk/shell/headless.hpp"
#include "zelk/shell/recording_interface_sink.hpp"

namespace zelk::shell {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(DeepLinks, PicksTheSchemesLinksFromACommandLine) {
  DeepLinks links({.schemes = {"zelk"}, .launch_args = {"zelk://as-program-name", "--flag", "Zelk:open", "zelk"}});
  EXPECT_EQ(links.launch_urls(), (Args{"Zelk:open"})) << "the program name is not a link";
  struct Case {
    const char* arg;
    bool link;
  };
  const Case cases[] = {{"zelk://x", true}, {"ZELK:x", true}, {"zelk:", true},          {"zelkx://x", false},
                        {"https://x", false}, {":zelk", false}, {"/tmp/zelk:x", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(links.is_deep_link(c.arg), c.link) << c.arg;
}

TEST(DeepLinks, ALaterLaunchsLinksGoOutAsOneEventAndNoneWithoutLinks) {
  testing::TestRuntime rt;
  App app(rt.executor(), AppOptions{.windows = {}});
  ASSERT_TRUE(app.add_plugin(make_deep_link_plugin({.schemes = {"zelk"}, .launch_args = {"zelk"}})));
  auto recorder = std::make_shared<RecordingInterfaceSink>();
  app.handle().add_interface_sink(recorder);
  HeadlessRunner runner(app);
  ASSERT_TRUE(runner.wait_ready());
  auto links = app.handle().try_state<DeepLinks>();
  ASSERT_TRUE(links);
  EXPECT_TRUE(links->launch_urls().empty());

  ASSERT_TRUE(links->handle_cli_arguments(app.handle(), Args{"zelk", "--x"}));
  ASSERT_TRUE(links->handle_cli_arguments(app.handle(), Args{"zelk", "zelk://a", "b", "zelk:c"}));
  auto events = recorder->events_named(kDeepLinkNewUrlEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, nlohmann::ordered_json::array({"zelk://a", "zelk:c"}));
}

}  // namespace
}  // namespace zelk::shell
