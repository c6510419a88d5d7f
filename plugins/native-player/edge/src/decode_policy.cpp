#include "zelk/native_player_edge/decode_policy.hpp"

namespace zelk::native_player_edge {

bool is_fatal_engine_error(std::string_view error_name) {
  return error_name != "MF_MEDIA_ENGINE_ERR_NOERROR" && error_name != "MF_MEDIA_ENGINE_ERR_ABORTED";
}

}  // namespace zelk::native_player_edge
