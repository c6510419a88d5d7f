#pragma once
// What a session asks of its preview stack: the two scrubbing-preview engines and which surface
// the user sees. The session calls every member but `destroy` with the session slot's lock held,
// so an implementation needs no lock of its own for its fields and must not wait long (the
// debug view may wait briefly per slot). `destroy` runs at teardown, outside that lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zelk/native_player_edge/error.hpp"
#include "zelk/native_player_edge/surface.hpp"

namespace zelk::native_player_edge {

namespace preview {
class PreviewStack;
struct PreviewEngineServices;
}  // namespace preview

enum class PreviewSlot { Zero = 0, One = 1 };

// A preview engine's answer to one request: code 0 presented, 1 and 2 timed out, 3 failed.
struct PreviewReply {
  std::uint8_t code = 3;
  std::uint64_t landed_ms = 0;
};

// What a dispatched request hands back; the settle waiter waits on it outside the slot lock.
struct PreviewTicket {
  // Waits at most the given time; none when nothing came or the engine dropped the request.
  std::function<std::optional<PreviewReply>(std::chrono::milliseconds)> wait;
  std::uint64_t token = 0;
  std::uint64_t preview_id = 0;
  PreviewSlot slot = PreviewSlot::Zero;
};

// What a settled request publishes.
struct PreviewSettled {
  std::uint8_t code = 3;
  std::uint64_t preview_id = 0;
  std::uint64_t landed_ms = 0;
};

class PreviewStackOps {
 public:
  virtual ~PreviewStackOps() = default;
  // The main surface a shown preview is stacked above.
  virtual void set_anchor(shell::RawWindowHandle surface) = 0;
  virtual void place_preview_surfaces(SurfaceBounds bounds) = 0;
  // A preview frame covers the main surface (a preview slot is shown or was presented).
  [[nodiscard]] virtual bool overlay_held() = 0;
  virtual void prepare_previews_for_commit(std::uint64_t target_ms) = 0;
  // None when the stack sent nothing that needs settling.
  [[nodiscard]] virtual std::optional<PreviewTicket> dispatch_preview_seek(std::uint64_t preview_id,
                                                                           std::uint64_t target_ms,
                                                                           const std::string& url,
                                                                           std::uint64_t epoch) = 0;
  // Parks the visible preview at the stack's own last target.
  virtual void park_visible_preview() = 0;
  virtual bool release_preview_overlay() = 0;
  // Both slots' tokens to 0, so answers on their way are dropped.
  virtual void cancel_requests() = 0;
  // None when the request is no longer its slot's current one.
  [[nodiscard]] virtual std::optional<PreviewSettled> on_preview_settled(PreviewSlot slot, std::uint64_t token,
                                                                         std::uint64_t preview_id,
                                                                         PreviewReply reply) = 0;
  [[nodiscard]] virtual nlohmann::ordered_json debug_json() = 0;
  // Shuts both engines down; bounded waits of its own.
  virtual void destroy() = 0;
};

// The stack a session holds while no preview engines are wired in: nothing to show, and a
// preview request sends nothing that needs settling.
[[nodiscard]] std::unique_ptr<PreviewStackOps> make_empty_preview_stack();

// The session's view of the two preview engines' stack; a ticket waits on the request's reply.
[[nodiscard]] std::unique_ptr<PreviewStackOps> adapt_preview_stack(preview::PreviewStack stack);
// Spawns both preview engines (see `PreviewStack::create`) without an anchor, which the session
// sets once its main surface exists.
[[nodiscard]] std::expected<std::unique_ptr<PreviewStackOps>, NativePlayerError> build_preview_stack(
    const preview::PreviewEngineServices& services);

}  // namespace zelk::native_player_edge
