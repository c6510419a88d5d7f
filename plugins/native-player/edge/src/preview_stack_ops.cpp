#include "zelk/native_player_edge/preview_stack_ops.hpp"

namespace zelk::native_player_edge {
namespace {

class EmptyPreviewStack final : public PreviewStackOps {
 public:
  void set_anchor(shell::RawWindowHandle) override {}
  void place_preview_surfaces(SurfaceBounds) override {}
  bool overlay_held() override { return false; }
  void prepare_previews_for_commit(std::uint64_t) override {}
  std::optional<PreviewTicket> dispatch_preview_seek(std::uint64_t, std::uint64_t, const std::string&,
                                                     std::uint64_t) override {
    return std::nullopt;
  }
  void park_visible_preview() override {}
  bool release_preview_overlay() override { return false; }
  void cancel_requests() override {}
  std::optional<PreviewSettled> on_preview_settled(PreviewSlot, std::uint64_t, std::uint64_t, PreviewReply) override {
    return std::nullopt;
  }
  nlohmann::ordered_json debug_json() override {
    return {{"surfaceSlot", "Main"}, {"presentedSlot", nullptr}, {"lastPreviewId", 0}, {"lastTargetMs", 0},
            {"slots", nlohmann::ordered_json::array({nullptr, nullptr})}};
  }
  void destroy() override {}
};

}  // namespace

std::unique_ptr<PreviewStackOps> make_empty_preview_stack() { return std::make_unique<EmptyPreviewStack>(); }

}  // namespace zelk::native_player_edge
