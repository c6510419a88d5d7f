#pragma once
// The "auth-session" shell plugin: the interface's request for an in-app authentication
// session. Only Apple and Android platforms have one, so its single command `start` checks
// its arguments (`authUrl`, `callbackUrlScheme`, optional `ephemeral`) and then always
// refuses with kAuthSessionUnavailable. No set-up, no state, no events.

#include <string_view>

#include "zelk/shell/plugin.hpp"

namespace zelk::host {

inline constexpr std::string_view kAuthSessionUnavailable =
    "In-app auth sessions are only available on Apple and Android platforms";

// The plugin, to be registered by the builder after "process" and before "store".
[[nodiscard]] shell::Plugin build_auth_session_plugin();

}  // namespace zelk::host
