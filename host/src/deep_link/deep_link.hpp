#pragma once
// Deep links reaching the host: the links of the launch command line (emitted once from
// set-up) and the ones a later launch hands over while the app runs (through the shell's
// deep-link plugin event). Each link goes to the interface as the event `deep-link-received`
// with the link's normalized text as payload; a link that arrives while the app lives in the
// tray brings the main window back first.

#include <optional>
#include <string>
#include <string_view>

#include "zelk/shell/app_handle.hpp"
#include "zelk/shell/events.hpp"

namespace zelk::host {

inline constexpr std::string_view kDeepLinkReceivedEvent = "deep-link-received";

// A URL's normalized text (the scheme in lower case), or none when it is not an absolute URL.
[[nodiscard]] std::optional<std::string> normalize_deep_link(std::string_view url);

// Listener of "deep-link://new-url"; runs on the emitting thread, leaves any window rebuild to
// the main thread.
void handle_deep_link_while_running(const shell::AppHandle& app, const shell::Event& event);

// Set-up step: emits the launch links, then registers the running-instance handler. Main
// thread; never fails (failures are logged).
void emit_launch_deep_links(const shell::AppHandle& app);

}  // namespace zelk::host
