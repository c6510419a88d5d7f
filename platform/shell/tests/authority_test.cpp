#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "test_runtime.hpp"
#include "zelk/shell/app.hpp"
#include "zelk/shell/authority.hpp"
#include "zelk/shell/headless.hpp"

namespace zelk::shell {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

const LocalOrigins kDev{.dev_url = "http://127.0.0.1:1420/"};

TEST(CallOrigins, OnlyTheApplicationsOwnPagesAreLocal) {
  struct Case {
    const char* url;
    bool local_in_dev;
    bool local_in_release;
  };
  const Case cases[] = {
      {"zelk://localhost/index.html", true, true},
      {"ZELK://LOCALHOST/settings", true, true},  // scheme and host fold case
      {"zelk://localhost:99/", true, true},
      {"zelk://evil.example/index.html", false, false},
      {"zelk:index.html", false, false},
      {"zelk-pin://127.0.0.1/media/1", false, false},  // a network server's content
      {"http://127.0.0.1:1420/", true, false},
      {"http://127.0.0.1:1420/player?x=1", true, false},
      {"http://127.0.0.1:1421/", false, false},
      {"https://127.0.0.1:1420/", false, false},
      {"http://localhost:1420/", false, false},
      {"http://127.0.0.1:1420@evil.example/", false, false},  // user info, not the host
      {"https://zelk.localhost/", false, false},
      {"about:blank", false, false},
      {"", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_origin(c.url, kDev).local, c.local_in_dev) << c.url;
    EXPECT_EQ(classify_origin(c.url, LocalOrigins{}).local, c.local_in_release) << c.url;
  }
  EXPECT_EQ(classify_origin("https://evil.example/x", kDev), (CallOrigin{false, "https://evil.example/x"}));
}

acl::GrantEntry entry(std::optional<std::uint64_t> scope, const char* window = "main",
                      acl::OriginRule origin = acl::OriginRule::local_pages()) {
  return acl::GrantEntry{scope, {acl::WindowPattern::compile(window).value()}, {}, std::move(origin)};
}

AuthorityTables tables() {
  AuthorityTables t;
  auto& a = t.access;
  a.granted["plugin:opener|open_url"] = {entry(std::nullopt), entry(2)};
  a.granted["plugin:opener|open_path"] = {entry(1)};
  a.granted["plugin:window|title"] = {entry(std::nullopt)};
  a.granted["plugin:dialog|message"] = {entry(std::nullopt)};
  a.refused["plugin:dialog|message"] = {entry(std::nullopt)};
  a.granted["plugin:embed|show"] = {entry(std::nullopt, "*", acl::OriginRule::remote("https://embed.example/*"))};
  a.granted["plugin:tools|*"] = {entry(3, "tools-*")};
  a.scopes[1] = {{ordered_json{{"path", "$HOME/**"}}}, {}};
  a.scopes[2] = {{ordered_json{{"url", "https://*"}}, ordered_json{{"url", "zelk.qorvi://*"}}}, {ordered_json{{"url", "https://ads.*"}}}};
  a.scopes[3] = {{ordered_json("tool")}, {}};
  return t;
}

TEST(CommandAuthority, DecidesByKeyWindowAndOrigin) {
  auto authority = RuntimeAuthority::start(tables, kDev).value();
  const std::string app_page(kAppPageUrl);
  struct Case {
    const char* what;
    const char* cmd;
    const char* window;
    std::string url;
    std::optional<std::string> refusal;
    std::size_t grants;
  };
  const auto acl = [](const char* cmd) { return std::optional<std::string>(not_allowed_by_acl_text(cmd)); };
  const Case cases[] = {
      {"app command, local page", "invoke_plugin_command", "main", app_page, std::nullopt, 0},
      {"app command, unknown name, local page", "nope", "main", app_page, std::nullopt, 0},
      {"app command, remote page", "invoke_plugin_command", "main", "https://evil.example/", acl("invoke_plugin_command"), 0},
      {"app command, pinned page", "invoke_plugin_command", "main", "zelk-pin://10.0.0.2/x", acl("invoke_plugin_command"), 0},
      {"granted twice", "plugin:opener|open_url", "main", app_page, std::nullopt, 2},
      {"not granted", "plugin:window|set_title", "main", app_page, acl("plugin:window|set_title"), 0},
      {"granted, other window", "plugin:window|title", "settings", app_page, acl("plugin:window|title"), 0},
      {"granted, remote page", "plugin:window|title", "main", "https://evil.example/", acl("plugin:window|title"), 0},
      {"refused beats granted", "plugin:dialog|message", "main", app_page, acl("plugin:dialog|message"), 0},
      {"remote rule, matching page", "plugin:embed|show", "any", "https://embed.example/a", std::nullopt, 1},
      {"remote rule, local page", "plugin:embed|show", "main", app_page, acl("plugin:embed|show"), 0},
      {"remote rule, other page", "plugin:embed|show", "any", "https://else.example/a", acl("plugin:embed|show"), 0},
      {"wildcard key", "plugin:tools|anything", "tools-1", app_page, std::nullopt, 1},
      {"wildcard key, other window", "plugin:tools|anything", "main", app_page, acl("plugin:tools|anything"), 0},
      {"plugin name without a bar", "plugin:window", "main", app_page, acl("plugin:window"), 0},
  };
  for (const auto& c : cases) {
    auto d = authority->decide(c.cmd, c.window, "", c.url);
    EXPECT_EQ(d.refusal, c.refusal) << c.what;
    EXPECT_EQ(d.permissions.grants.size(), c.grants) << c.what;
  }

  // Scope entries of the scoped grants only, in entry order.
  auto open = authority->decide("plugin:opener|open_url", "main", "main", app_page);
  EXPECT_EQ(open.permissions.scope, tables().access.scopes.at(2));
  const std::vector<acl::ScopeValue> home{ordered_json{{"path", "$HOME/**"}}};
  EXPECT_EQ(authority->decide("plugin:opener|open_path", "main", "main", app_page).permissions.scope.allow, home);
  EXPECT_TRUE(authority->decide("plugin:window|title", "main", "main", app_page).permissions.scope.allow.empty());
}

TEST(CommandAuthority, WebViewPatternAdmitsInAnyWindow) {
  auto t = tables();
  t.access.granted["plugin:panel|ping"] = {
      acl::GrantEntry{std::nullopt, {acl::WindowPattern::compile("main").value()},
                      {acl::WindowPattern::compile("panel").value()}, acl::OriginRule::local_pages()}};
  CommandAuthority authority(std::move(t));
  EXPECT_TRUE(authority.check_command("plugin:panel|ping", "other", "panel", CallOrigin{}));
  EXPECT_TRUE(authority.check_command("plugin:panel|ping", "main", "x", CallOrigin{}));
  EXPECT_FALSE(authority.check_command("plugin:panel|ping", "other", "x", CallOrigin{}));
}

TEST(CommandAuthority, FirstCheckWaitsForTheBuilderAndConcurrentChecksAllAnswer) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> building;
  auto authority = RuntimeAuthority::start(
                       [&] {
                         building.set_value();
                         released.wait();
                         return tables();
                       },
                       kDev)
                       .value();
  building.get_future().wait();

  constexpr int kCallers = 8;
  std::latch ready(kCallers);
  std::vector<std::future<GateDecision>> calls;
  for (int i = 0; i < kCallers; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      ready.count_down();
      return authority->decide(i % 2 ? "plugin:window|title" : "plugin:window|set_title", "main", "main",
                               std::string(kAppPageUrl));
    }));
  ready.wait();
  for (auto& c : calls) EXPECT_EQ(c.wait_for(0ms), std::future_status::timeout) << "answered before the tables exist";
  release.set_value();
  for (int i = 0; i < kCallers; ++i) {
    auto d = calls[i].get();
    if (i % 2)
      EXPECT_FALSE(d.refusal);
    else
      EXPECT_EQ(d.refusal, not_allowed_by_acl_text("plugin:window|set_title"));
  }
}

TEST(CommandAuthorityDeathTest, AFailedBuilderEndsTheProgramAtTheFirstCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto authority =
            RuntimeAuthority::start([]() -> AuthorityTables { throw std::runtime_error("bad table"); }, kDev).value();
        (void)authority->decide("anything", "main", "main", std::string(kAppPageUrl));
      },
      "runtime authority builder thread panicked");
}

// Through the app: every call meets the authority, texts past the gate name the plugin and
// the bare command, and a passing call carries its scope entries to the command.
TEST(CommandAuthority, AppCallsPassTheAuthority) {
  testing::TestRuntime rt;
  AppOptions options{.windows = {}};
  options.authority_builder = [] {
    auto t = tables();
    t.access.granted["plugin:opener|missing"] = {entry(std::nullopt)};
    t.access.granted["plugin:ghost|cmd"] = {entry(std::nullopt)};
    return t;
  };
  options.local_origins = kDev;
  App app(rt.executor(), std::move(options));
  CommandSet opener;
  opener.add_sync("open_url", [](const Invoke& c) -> CommandResult {
    ordered_json allow = ordered_json::array();
    for (const auto& v : c.scope().allow) allow.push_back(v);
    return ordered_json{{"grants", c.grants().size()}, {"allow", allow}};
  });
  ASSERT_TRUE(app.add_plugin(PluginBuilder("opener").commands(std::move(opener)).build()));
  CommandSet own;
  own.add_sync("hello", [](const Invoke&) -> CommandResult { return ordered_json("hi"); });
  ASSERT_TRUE(app.add_commands(std::move(own)));
  HeadlessRunner runner(app);

  EXPECT_EQ(runner.invoke({"hello"}).value(), "hi");
  EXPECT_EQ(runner.invoke({"hello", {}, "main", "main", "https://evil.example/"}).error(),
            "Command hello not allowed by ACL");
  EXPECT_EQ(runner.invoke({"nope"}).error(), "Command nope not found");
  auto open = runner.invoke({"plugin:opener|open_url"});
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(open->dump(), R"({"grants":2,"allow":[{"url":"https://*"},{"url":"zelk.qorvi://*"}]})");
  EXPECT_EQ(runner.invoke({"plugin:opener|open_url", {}, "other"}).error(),
            "Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(runner.invoke({"plugin:opener|missing"}).error(), "Command missing not found");
  EXPECT_EQ(runner.invoke({"plugin:ghost|cmd"}).error(), "plugin ghost not found");
}

}  // namespace
}  // namespace zelk::shell
