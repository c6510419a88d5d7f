#pragma once
// Offering a missing video codec for installation: the store product page of the codec's
// extension. Any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "zelk/native_player_edge/error.hpp"

namespace zelk::native_player_edge {

// The store product id of the extension for "hevc", "av1" or "vp9" (exact, case-sensitive).
[[nodiscard]] std::optional<std::string_view> codec_store_product_id(std::string_view codec);

// Opens a store deep link and answers the shell's value: 32 or less is a failure code.
using StoreLinkOpener = std::function<std::uintptr_t(std::string_view deep_link)>;

// This platform has no store: logs the link at debug level and answers success.
[[nodiscard]] std::uintptr_t open_store_link_noop(std::string_view deep_link);

// Fails only for a codec with no product id, and then opens nothing; a failing shell is logged
// at warning level and the call still succeeds.
[[nodiscard]] std::expected<void, NativePlayerError> open_codec_store_page(
    std::string_view codec, const StoreLinkOpener& open_link = open_store_link_noop);

}  // namespace zelk::native_player_edge
