/*
 * Maps a codec name to a store product ID and asks an injectable opener to open that store page;
 * on this platform the default opener only logs and reports success.
 */
#include "zelk/native_player_edge/codec_provisioning.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "log.hpp"

namespace zelk::native_player_edge {

// Matching is exact and case-sensitive, so any name other than the three listed gives no ID.
std::optional<std::string_view> codec_store_product_id(std::string_view codec) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"hevc", "9n4wgh0z6vhq"},
      {"av1", "9mvzqvxjbq9v"},
      {"vp9", "9n4d0msmp0pt"},
  };
  for (const auto& [name, id] : table)
    if (name == codec) return id;
  return std::nullopt;
}

std::uintptr_t open_store_link_noop(std::string_view deep_link) {
  edge_log()->debug("[native-player] linux has no store to open {}; skipped", deep_link);
  return 42;  // any value above 32 is the shell's success
}

std::expected<void, NativePlayerError> open_codec_store_page(std::string_view codec,
                                                              const StoreLinkOpener& open_link) {
  const auto product_id = codec_store_product_id(codec);
  // An unknown codec is the only error this function returns; the opener's result is logged when
  // it signals failure, never returned.
  if (!product_id)
    return std::unexpected(NativePlayerError::engine(fmt::format("no Store product ID known for codec '{}'", codec)));
  const std::string deep_link = fmt::format("ms-windows-store://pdp/?productid={}", *product_id);
  const std::uintptr_t value = open_link ? open_link(deep_link) : open_store_link_noop(deep_link);
  // The interface is not told when the store did not open: the line is all that remains.
  if (value <= 32) {
    edge_log()->warn(
        "[native-player] ShellExecuteW for Store deep link (codec={}, productId={}) returned {:#x} (<=32 indicates "
        "failure)",
        codec, *product_id, value);
  }
  return {};
}

}  // namespace zelk::native_player_edge
