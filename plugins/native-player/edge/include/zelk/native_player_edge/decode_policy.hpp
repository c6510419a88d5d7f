#pragma once
// Which engine errors count as failures of the decode path.

#include <string_view>

namespace zelk::native_player_edge {

// False only for the two benign error names, compared whole; every other text is fatal.
[[nodiscard]] bool is_fatal_engine_error(std::string_view error_name);

}  // namespace zelk::native_player_edge
