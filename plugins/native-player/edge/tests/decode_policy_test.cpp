#include <gtest/gtest.h>

#include "zelk/native_player_edge/decode_policy.hpp"

namespace zelk::native_player_edge {
namespace {

TEST(IsFatalEngineError, OnlyTheTwoBenignNamesWholeAreBenign) {
  EXPECT_FALSE(is_fatal_engine_error("MF_MEDIA_ENGINE_ERR_NOERROR"));
  EXPECT_FALSE(is_fatal_engine_error("MF_MEDIA_ENGINE_ERR_ABORTED"));
  for (const char* name : {"MF_MEDIA_ENGINE_ERR_DECODE", "MF_MEDIA_ENGINE_ERR_ABORTED ", "mf_media_engine_err_noerror",
                           "MF_MEDIA_ENGINE_ERR_NOERRORS", "", "GPU_DEVICE_LOST"})
    EXPECT_TRUE(is_fatal_engine_error(name)) << name;
}

}  // namespace
}  // namespace zelk::native_player_edge
