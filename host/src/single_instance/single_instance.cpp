/*
 * Handles a later launch: focus_existing_instance brings the window labelled main forward when it
 * exists and otherwise calls restore_main_window, and the single-instance plugin runs it with the
 * later launch's arguments before handing those arguments to the deep-link handler when DeepLinks
 * state is registered.
 */
#include "single_instance/single_instance.hpp"

#include "server_mode/server_mode.hpp"
#include "zelk/core/json/parser.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/shell/deep_link.hpp"
#include "zelk/shell/single_instance.hpp"
#include "zelk/shell/window.hpp"

namespace zelk::host {

void focus_existing_instance(const shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  app.assert_main_thread("focus_existing_instance");
  auto log = core::logger(core::target("app_builder"));
  auto& windows = app.windows();
  // Focus, unminimize and show are each tried and their results ignored, so one failing step stops
  // neither the others nor the log line.
  if (windows.exists("main")) {
    (void)windows.focus("main");
    (void)windows.unminimize("main");
    (void)windows.show("main");
    log->info("🪟 Brought existing Zelk window to focus (single instance)");
    return;
  }
  restore_main_window(app);
  log->info("🪟 Restored Zelk window from server mode (single instance)");
}

shell::Plugin make_host_single_instance_plugin(std::vector<std::string> args) {
  return shell::make_single_instance_plugin(
      std::move(args), [](const shell::AppHandle& app, std::vector<std::string> later, std::string cwd) {
        focus_existing_instance(app, later, cwd);
        if (auto links = app.try_state<shell::DeepLinks>()) (void)links->handle_cli_arguments(app, later);
      },
      // Whoever reaches the socket writes the text: the strict reader bounds its nesting.
      [](std::string_view text) { return core::json::parse_ordered(text); });
}

}  // namespace zelk::host
