/*
 * Provides two implementations of PreviewStackOps: one that does nothing, and one that forwards
 * each call to a preview::PreviewStack. The forwarding one converts between the session's slot,
 * reply and result types and the engine's own. build_preview_stack creates the engine stack and
 * wraps it, passing any creation error through unchanged. make_empty_preview_stack returns the
 * do-nothing version. A dispatched seek returns a ticket whose wait function blocks on the
 * engine's one-shot reply receiver, up to the limit the caller gives.
 */
#include "zelk/native_player_edge/preview_stack_ops.hpp"

#include "zelk/native_player_edge/preview_stack.hpp"

namespace zelk::native_player_edge {
namespace {

// Every call here has no effect. Queries report that no overlay is held, that no ticket was issued
// and that nothing settled. debug_json returns a fixed snapshot: the Main surface, no presented
// slot, zero ids and two null slots.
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

// Any value other than Zero maps to One, in this function and in its inverse below.
preview::PreviewSlot stack_slot(PreviewSlot slot) {
  return slot == PreviewSlot::Zero ? preview::PreviewSlot::Zero : preview::PreviewSlot::One;
}
PreviewSlot session_slot(preview::PreviewSlot slot) {
  return slot == preview::PreviewSlot::Zero ? PreviewSlot::Zero : PreviewSlot::One;
}
// Codes past 3 are no answer the engine gives; they count as failed.
preview::PreviewResultCode result_code(std::uint8_t code) {
  return code <= 3 ? static_cast<preview::PreviewResultCode>(code) : preview::PreviewResultCode::Failed;
}

class EnginePreviewStack final : public PreviewStackOps {
 public:
  explicit EnginePreviewStack(preview::PreviewStack stack) : stack_(std::move(stack)) {}

  void set_anchor(shell::RawWindowHandle surface) override { stack_.set_anchor(surface); }
  void place_preview_surfaces(SurfaceBounds bounds) override { stack_.place_preview_surfaces(bounds); }
  bool overlay_held() override {
    // The overlay counts as held when the surface has moved off Main, or when some slot is
    // presented even while the surface is on Main.
    return stack_.surface_slot() != preview::SurfaceSlot::Main || stack_.presented_slot().has_value();
  }
  void prepare_previews_for_commit(std::uint64_t target_ms) override { stack_.prepare_previews_for_commit(target_ms); }
  // The epoch is the host's; the stack orders its requests by its own tokens.
  std::optional<PreviewTicket> dispatch_preview_seek(std::uint64_t preview_id, std::uint64_t target_ms,
                                                     const std::string& url, std::uint64_t) override {
    auto ticket = stack_.dispatch_preview_seek(preview_id, target_ms, url);
    // The ticket's wait must be copyable; the receiver is not.
    auto reply = std::make_shared<core::OneShotReceiver<preview::PreviewReply>>(std::move(ticket.reply));
    // A nullopt from receive_blocking, for example when the limit passes with no reply, becomes a
    // nullopt here. The engine's result code is narrowed to a byte for the session side.
    auto wait = [reply](std::chrono::milliseconds limit) -> std::optional<PreviewReply> {
      auto received = reply->receive_blocking(limit);
      if (!received) return std::nullopt;
      return PreviewReply{static_cast<std::uint8_t>(received->code), received->landed_ms};
    };
    return PreviewTicket{std::move(wait), ticket.token, ticket.preview_id, session_slot(ticket.slot)};
  }
  // Parks at the stack's own last target time, so the caller does not pass one.
  void park_visible_preview() override { stack_.park_visible_preview(stack_.last_target_ms()); }
  bool release_preview_overlay() override { return stack_.release_preview_overlay(); }
  void cancel_requests() override { stack_.cancel_preview_requests(); }
  std::optional<PreviewSettled> on_preview_settled(PreviewSlot slot, std::uint64_t token, std::uint64_t preview_id,
                                                   PreviewReply reply) override {
    // Incoming byte codes go through result_code, so a code of 4 or more reaches the stack as
    // Failed.
    auto settled = stack_.on_preview_settled(stack_slot(slot), token, preview_id,
                                             preview::PreviewReply{result_code(reply.code), reply.landed_ms});
    if (!settled) return std::nullopt;
    return PreviewSettled{static_cast<std::uint8_t>(settled->code), settled->preview_id, settled->landed_ms};
  }
  nlohmann::ordered_json debug_json() override { return stack_.preview_stack_debug_json(); }
  void destroy() override { stack_.destroy_preview_stack(); }

 private:
  preview::PreviewStack stack_;
};

}  // namespace

std::unique_ptr<PreviewStackOps> make_empty_preview_stack() { return std::make_unique<EmptyPreviewStack>(); }

std::unique_ptr<PreviewStackOps> adapt_preview_stack(preview::PreviewStack stack) {
  return std::make_unique<EnginePreviewStack>(std::move(stack));
}

std::expected<std::unique_ptr<PreviewStackOps>, NativePlayerError> build_preview_stack(
    const preview::PreviewEngineServices& services) {
  // A creation failure is returned as the stack's own error. Only a successful stack is wrapped.
  auto stack = preview::PreviewStack::create(services, 0);
  if (!stack) return std::unexpected(stack.error());
  return adapt_preview_stack(std::move(*stack));
}

}  // namespace zelk::native_player_edge
