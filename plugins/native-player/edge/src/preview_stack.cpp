/*
 * Runs two preview engines as a double buffer in front of the main video. Each seek goes to the
 * slot that is not showing and carries a fresh token. When its reply returns with a matching
 * token, a presented frame shows that slot and hides the other, so stale replies never change the
 * display. surface_slot_ and presented_slot_ together record what is visible, with Main meaning no
 * preview. Commit and release park, pause and forget sources, and resetting tokens to 0 drops
 * replies still in flight.
 */
#include "zelk/native_player_edge/preview_stack.hpp"

#include "log.hpp"

// Its own namespace: the session names its view of a preview stack with the same words.
namespace zelk::native_player_edge::preview {

// Any value other than Zero is named One.
std::string_view slot_name(PreviewSlot slot) { return slot == PreviewSlot::Zero ? "Zero" : "One"; }

std::string_view slot_name(SurfaceSlot slot) {
  switch (slot) {
    case SurfaceSlot::Main: return "Main";
    case SurfaceSlot::Zero: return "Zero";
    case SurfaceSlot::One: return "One";
  }
  return "Main";
}

namespace {

PreviewSlot other(PreviewSlot slot) { return slot == PreviewSlot::Zero ? PreviewSlot::One : PreviewSlot::Zero; }
SurfaceSlot surface_of(PreviewSlot slot) { return slot == PreviewSlot::Zero ? SurfaceSlot::Zero : SurfaceSlot::One; }

}  // namespace

std::expected<PreviewStack, NativePlayerError> PreviewStack::create(const PreviewEngineServices& services,
                                                                   shell::RawWindowHandle anchor) {
  // Both engines or neither: if the second spawn fails, the first is shut down.
  auto zero = spawn_preview_engine(services);
  if (!zero) return std::unexpected(zero.error());
  auto one = spawn_preview_engine(services);
  if (!one) {
    shutdown_preview_engine(std::move(*zero));
    return std::unexpected(one.error());
  }
  return PreviewStack(services, std::move(*zero), std::move(*one), anchor);
}

PreviewStack::PreviewStack(const PreviewEngineServices& services, PreviewEngine zero, PreviewEngine one,
                           shell::RawWindowHandle anchor)
    : surfaces_(services.surfaces),
      windows_(services.windows),
      query_wait_(services.timings.query_wait),
      slots_{PreviewStackSlot{std::move(zero)}, PreviewStackSlot{std::move(one)}},
      anchor_(anchor) {
  // Surfaces are copied out of the engines so they can be shown or hidden without a round trip to
  // an engine thread.
  for (auto& s : slots_) s.surface = s.engine.surface();
}

std::optional<PreviewSlot> PreviewStack::visible_slot() const {
  // presented_slot_ takes precedence; otherwise a surface slot other than Main names the visible
  // preview.
  if (presented_slot_) return presented_slot_;
  switch (surface_slot_) {
    case SurfaceSlot::Zero: return PreviewSlot::Zero;
    case SurfaceSlot::One: return PreviewSlot::One;
    case SurfaceSlot::Main: break;
  }
  return std::nullopt;
}

void PreviewStack::send(PreviewSlot slot, PreviewCommand command) {
  // An engine thread that has ended is ignored here; a request to it fails through its ticket.
  (void)send_preview_command(slots_[index(slot)].engine, std::move(command));
}

void PreviewStack::hide(PreviewSlot slot) {
  // A slot without a surface is skipped, and the visibility result is ignored.
  if (const auto surface = slots_[index(slot)].surface; surface != 0) (void)windows_->set_child_visible(surface, false);
}

void PreviewStack::place_preview_surfaces(SurfaceBounds bounds) {
  for (PreviewSlot s : {PreviewSlot::Zero, PreviewSlot::One})
    surfaces_->apply_surface_bounds(slots_[index(s)].surface, bounds, presented_slot_ != s);
  if (presented_slot_) surfaces_->place_overlay_above_main(slots_[index(*presented_slot_)].surface, anchor_);
}

void PreviewStack::park_visible_preview(std::uint64_t target_ms) {
  // Only the visible slot is parked; with no visible preview nothing is sent.
  if (const auto visible = visible_slot()) send(*visible, PreviewPark{target_ms});
}

PreviewTicket PreviewStack::dispatch_preview_seek(std::uint64_t preview_id, std::uint64_t target_ms, std::string url) {
  last_preview_id_ = preview_id;
  last_target_ms_ = target_ms;
  park_visible_preview(target_ms);
  // Tokens count up from 1, and 0 marks a cancelled slot.
  const std::uint64_t token = ++request_counter_;
  PreviewSlot chosen = PreviewSlot::Zero;
  // While a preview shows, the hidden slot takes the seek. With none showing, the slot with the
  // smaller token takes it, Zero on ties; e.g. Zero=5 and One=0 choose One.
  if (const auto visible = visible_slot()) {
    chosen = other(*visible);
  } else if (slots_[1].token < slots_[0].token) {
    chosen = PreviewSlot::One;
  }
  edge_log()->info("[native-player] linux preview {} dispatch target={}ms slot={}", preview_id, target_ms,
                   slot_name(chosen));
  // The caller waits on the receiver and hands the reply, token and slot back to
  // on_preview_settled.
  auto [reply, receiver] = core::make_oneshot<PreviewReply>();
  auto& slot = slots_[index(chosen)];
  slot.token = token;
  slot.url = url;
  send(chosen, PreviewSeek{std::move(reply), std::move(url), target_ms});
  return PreviewTicket{std::move(receiver), token, preview_id, chosen};
}

std::optional<PreviewSettled> PreviewStack::on_preview_settled(PreviewSlot s, std::uint64_t token,
                                                               std::uint64_t preview_id, PreviewReply reply) {
  auto& slot = slots_[index(s)];
  // A token that no longer matches, because of a newer dispatch or a cancel to 0, drops the reply
  // without touching the display.
  if (token != slot.token) {
    edge_log()->debug("[native-player] linux preview {} reply dropped — slot {} moved from tick {} to {}", preview_id,
                      slot_name(s), token, slot.token);
    return std::nullopt;
  }
  switch (reply.code) {
    case PreviewResultCode::Presented:
      surfaces_->show_video_surface(slot.surface, anchor_);
      hide(other(s));
      presented_slot_ = s;
      surface_slot_ = surface_of(s);
      break;
    case PreviewResultCode::NotReady:
    case PreviewResultCode::NoFrame: break;  // the former picture stays
    // Only a failure forgets the slot's url; timeouts keep it.
    case PreviewResultCode::Failed: slot.url.reset(); break;
  }
  const std::uint64_t landed = reply.code == PreviewResultCode::Presented ? reply.landed_ms : 0;
  const bool overlay_visible = surface_slot_ != SurfaceSlot::Main || presented_slot_.has_value();
  edge_log()->info("[native-player] linux preview {} {} slot={} landed={}ms overlay_visible={}", preview_id,
                   preview_outcome_name(reply.code), slot_name(s), landed, overlay_visible);
  return PreviewSettled{reply.code, preview_id, landed};
}

void PreviewStack::prepare_previews_for_commit(std::uint64_t target_ms) {
  last_target_ms_ = target_ms;
  // Outstanding replies are cancelled first, so a seek finishing during the commit cannot show its
  // slot. Every slot except the visible one is then paused and forgets its url.
  cancel_preview_requests();
  park_visible_preview(target_ms);
  const auto visible = visible_slot();
  for (PreviewSlot s : {PreviewSlot::Zero, PreviewSlot::One}) {
    if (visible == s) continue;
    send(s, PreviewPause{});
    slots_[index(s)].url.reset();
  }
}

bool PreviewStack::release_preview_overlay() {
  // Returns false when no preview is showing. Otherwise the display goes back to Main, the shown
  // slot is hidden and both engines are paused.
  if (surface_slot_ == SurfaceSlot::Main && !presented_slot_) return false;
  cancel_preview_requests();
  const SurfaceSlot former = surface_slot_;
  surface_slot_ = SurfaceSlot::Main;
  presented_slot_.reset();
  if (former == SurfaceSlot::Zero) hide(PreviewSlot::Zero);
  if (former == SurfaceSlot::One) hide(PreviewSlot::One);
  for (PreviewSlot s : {PreviewSlot::Zero, PreviewSlot::One}) {
    send(s, PreviewPause{});
    slots_[index(s)].url.reset();
  }
  return true;
}

void PreviewStack::cancel_preview_requests() {
  for (auto& s : slots_) s.token = 0;
}

void PreviewStack::destroy_preview_stack() {
  for (auto& s : slots_) {
    // Each slot keeps a moved-from engine, so later sends to it fail instead of reaching a thread.
    shutdown_preview_engine(std::move(s.engine));
    s.url.reset();
    s.surface = 0;
  }
}

nlohmann::ordered_json PreviewStack::preview_slot_debug_json(PreviewSlot which) {
  auto& slot = slots_[index(which)];
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["url"] = slot.url ? nlohmann::ordered_json(*slot.url) : nlohmann::ordered_json(nullptr);
  std::optional<PreviewState> state;
  auto [tx, rx] = core::make_oneshot<PreviewState>();
  if (send_preview_command(slot.engine, PreviewQuery{std::move(tx)})) {
    // Waits at most query_wait_; a gone thread or a timeout leaves position and readiness null.
    if (auto answered = rx.receive_blocking(query_wait_)) state = *answered;
  }
  out["positionMs"] = state ? nlohmann::ordered_json(state->position_ms) : nlohmann::ordered_json(nullptr);
  out["isReady"] = state ? nlohmann::ordered_json(state->ready) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json PreviewStack::preview_stack_debug_json() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["surfaceSlot"] = std::string(slot_name(surface_slot_));
  out["presentedSlot"] =
      presented_slot_ ? nlohmann::ordered_json(std::string(slot_name(*presented_slot_))) : nlohmann::ordered_json(nullptr);
  out["lastPreviewId"] = last_preview_id_;
  out["lastTargetMs"] = last_target_ms_;
  // Queries both engines in turn, each bounded by query_wait_.
  out["slots"] = nlohmann::ordered_json::array(
      {preview_slot_debug_json(PreviewSlot::Zero), preview_slot_debug_json(PreviewSlot::One)});
  return out;
}

}  // namespace zelk::native_player_edge::preview
