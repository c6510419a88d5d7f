#pragma once
// The interface's plugin extension commands: `get_plugin_extension_manifests`
// (one manifest per loaded plugin, on the runtime, under the registry's lock)
// and, on the main thread, `read_plugin_extension_code` and
// `read_plugin_translation` (file texts confined to the plugin's folder: no
// absolute path, no "..", no link leading out) and `cancel_plugin_download`
// (stops the marketplace download in progress; shared state "state").
//
// Translations are looked up in the source tree's `plugins/<id>/` first only
// in development builds (built without NDEBUG); a release build reads the
// installed plugin alone.

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

void add_extension_commands(shell::CommandSet& table);

}  // namespace zelk::host
