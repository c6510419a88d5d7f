#pragma once

// Text from the operating system (file names, mount points, program output)
// is bytes; what goes into JSON or logs must be UTF-8. Pure functions; any
// thread.

#include <string>
#include <string_view>

namespace zelk::os {

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (the WHATWG decoder's rule).
// Well-formed input comes back unchanged.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

}  // namespace zelk::os
