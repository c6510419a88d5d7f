#pragma once
// The single-instance callback: a later launch of the program brings the running instance's
// main window to the front, or rebuilds it when the app lives in the tray. Links on that
// launch's command line go on to the deep-link handling.

#include <string>
#include <vector>

#include "zelk/shell/app_handle.hpp"
#include "zelk/shell/plugin.hpp"

namespace zelk::host {

// Main thread. The arguments and working directory do not change what it does.
void focus_existing_instance(const shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// The "single-instance" shell plugin for this process's command line: `focus_existing_instance`
// and then the later launch's deep links.
[[nodiscard]] shell::Plugin make_host_single_instance_plugin(std::vector<std::string> args);

}  // namespace zelk::host
