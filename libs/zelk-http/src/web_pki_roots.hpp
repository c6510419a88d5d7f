#pragma once
// The web-PKI roots compiled into the program: one PEM certificate per entry,
// generated at build time from Debian's CA bundle (see CMakeLists.txt).

#include <cstddef>

namespace zelk::http::detail {

extern const char* const kWebPkiRootsPem[];
extern const std::size_t kWebPkiRootsPemCount;

}  // namespace zelk::http::detail
