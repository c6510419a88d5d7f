#pragma once
// The `zelk-pin` scheme: a page's fetch to the trusted media server, carried by
// the host over a client pinned to that server's certificate, with the stored
// token added. It answers only the application's own pages: a request whose
// Origin is not one of `kOwnOrigins` is refused, and answers name that origin
// in "access-control-allow-origin" rather than "*". Request bodies above
// `kPinBodyCap` are refused (413); the pinned client caps answers the same way.

#include <array>
#include <cstddef>
#include <string_view>

#include "zelk/shell/app_handle.hpp"
#include "zelk/shell/scheme.hpp"

namespace zelk::host {

inline constexpr std::string_view kPinScheme = "zelk-pin";
// The origins the interface's pages load from.
inline constexpr std::array<std::string_view, 3> kOwnOrigins = {"zelk://localhost", "http://zelk.localhost",
                                                                "https://zelk.localhost"};
inline constexpr std::size_t kPinBodyCap = std::size_t{64} << 20;

// The scheme's handler. Main thread; answers from a task on the runtime.
void handle_pin_protocol(const shell::AppHandle& app, shell::SchemeRequest request, shell::SchemeResponder responder);

}  // namespace zelk::host
