/*
 * Checks that plugin_install_dir builds the path from the app's data directory plus
 * "zelk/plugins/<id>" without creating it on disk, rejects ids such as "../x", and validates the
 * id before it asks for the data directory, so a bad id is reported even when no data directory
 * can be found.
 */
#include "zelk/plugin_runtime/install_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "zelk/shell/app.hpp"

namespace zelk::plugin_runtime {
namespace {

// The environment answers only XDG_DATA_HOME, so the data directory depends on data_home alone;
// passing nullopt leaves the app with no variable from which to build one.
shell::AppOptions with_data_home(std::optional<std::string> data_home) {
  shell::AppOptions o;
  o.windows.clear();
  o.environment = [data_home](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return data_home;
    return std::nullopt;
  };
  return o;
}

TEST(PluginInstallDir, PathAndErrorOrder) {
  boost::asio::io_context io;
  shell::App app(io.get_executor(), with_data_home("/xdg"));
  auto dir = plugin_install_dir(app.handle(), "media-srv");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, std::filesystem::path("/xdg/zelk/plugins/media-srv"));
  EXPECT_FALSE(std::filesystem::exists("/xdg")) << "computed only";

  auto bad = plugin_install_dir(app.handle(), "../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid plugin id: '../x'");

  shell::App homeless(io.get_executor(), with_data_home(std::nullopt));
  auto reason = homeless.handle().paths().app_data_dir();
  // With no variable answered, the app cannot name a data directory; its error text is kept so the
  // wrapped message below can be compared exactly.
  ASSERT_FALSE(reason);
  // The id check comes first, then the data directory.
  EXPECT_EQ(plugin_install_dir(homeless.handle(), "UP").error(), "Invalid plugin id: 'UP'");
  // The app's own reason is passed through unchanged after the "Failed to get app data directory:
  // " prefix.
  EXPECT_EQ(plugin_install_dir(homeless.handle(), "ok").error(), "Failed to get app data directory: " + reason.error());
}

}  // namespace
}  // namespace zelk::plugin_runtime
