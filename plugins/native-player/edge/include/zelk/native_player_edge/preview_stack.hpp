#pragma once
// A session's two preview engines, the slots Zero and One, and which surface the user sees: the
// main video or one of the two previews laid over it. A request goes to the slot that is not on
// screen, so the picture on screen stays until the other slot has landed its frame.
//
// Threads: every member but `destroy_preview_stack` is called with the session's lock held, so
// the stack has no lock of its own; none of them waits, except the diagnostics (at most the
// query wait per slot). Results come back through each request's ticket; the caller's settle
// waiter hands them to `on_preview_settled` under the same lock.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk/native_player_edge/preview_engine.hpp"

// Its own namespace: the session names its view of a preview stack with the same words.
namespace zelk::native_player_edge::preview {

enum class PreviewSlot : std::uint8_t { Zero = 0, One = 1 };
enum class SurfaceSlot : std::uint8_t { Main, Zero, One };
// "Zero", "One" ("Main" for the surface slot).
[[nodiscard]] std::string_view slot_name(PreviewSlot slot);
[[nodiscard]] std::string_view slot_name(SurfaceSlot slot);

struct PreviewStackSlot {
  PreviewEngine engine;
  std::optional<std::string> url{};  // the URL last sent; cleared when it failed, on commit and release
  std::uint64_t token = 0;           // the current request's token; 0: none
  shell::RawWindowHandle surface = 0;
};

// What a request hands its caller, who waits on `reply` and settles the result.
struct PreviewTicket {
  core::OneShotReceiver<PreviewReply> reply;
  std::uint64_t token = 0;
  std::uint64_t preview_id = 0;
  PreviewSlot slot = PreviewSlot::Zero;
};

// A result that still counts, to publish.
struct PreviewSettled {
  PreviewResultCode code = PreviewResultCode::Failed;
  std::uint64_t preview_id = 0;
  std::uint64_t landed_ms = 0;  // 0 unless presented
  friend bool operator==(const PreviewSettled&, const PreviewSettled&) = default;
};

class PreviewStack {
 public:
  // Spawns both engines; when the second fails the first is shut down and the error returned.
  // `anchor` is the main video surface (0 while there is none).
  [[nodiscard]] static std::expected<PreviewStack, NativePlayerError> create(const PreviewEngineServices& services,
                                                                            shell::RawWindowHandle anchor);
  PreviewStack(PreviewStack&&) noexcept = default;
  PreviewStack& operator=(PreviewStack&&) noexcept = default;

  void place_preview_surfaces(SurfaceBounds bounds);
  void park_visible_preview(std::uint64_t target_ms);
  [[nodiscard]] PreviewTicket dispatch_preview_seek(std::uint64_t preview_id, std::uint64_t target_ms, std::string url);
  // None for a result that no longer counts (its slot moved on).
  [[nodiscard]] std::optional<PreviewSettled> on_preview_settled(PreviewSlot slot, std::uint64_t token,
                                                                 std::uint64_t preview_id, PreviewReply reply);
  void prepare_previews_for_commit(std::uint64_t target_ms);
  // Back to the main surface; false when it already showed and nothing was sent.
  bool release_preview_overlay();
  // Drops every request in flight: their late results no longer count.
  void cancel_preview_requests();
  // Shuts both engines down, each waiting at most the join bound; may run without the lock.
  void destroy_preview_stack();

  [[nodiscard]] nlohmann::ordered_json preview_stack_debug_json();
  [[nodiscard]] nlohmann::ordered_json preview_slot_debug_json(PreviewSlot slot);

  void set_anchor(shell::RawWindowHandle anchor) { anchor_ = anchor; }
  [[nodiscard]] shell::RawWindowHandle anchor() const { return anchor_; }
  [[nodiscard]] SurfaceSlot surface_slot() const { return surface_slot_; }
  [[nodiscard]] std::optional<PreviewSlot> presented_slot() const { return presented_slot_; }
  // The slot on screen: the presented one, else the one the surface slot names.
  [[nodiscard]] std::optional<PreviewSlot> visible_slot() const;
  [[nodiscard]] const PreviewStackSlot& slot(PreviewSlot which) const { return slots_[index(which)]; }
  [[nodiscard]] std::uint64_t last_target_ms() const { return last_target_ms_; }
  [[nodiscard]] std::uint64_t last_preview_id() const { return last_preview_id_; }

 private:
  PreviewStack(const PreviewEngineServices& services, PreviewEngine zero, PreviewEngine one,
               shell::RawWindowHandle anchor);
  static std::size_t index(PreviewSlot slot) { return slot == PreviewSlot::Zero ? 0 : 1; }
  void send(PreviewSlot slot, PreviewCommand command);
  void hide(PreviewSlot slot);

  // --- Set once.
  VideoSurfaces* surfaces_;
  shell::WindowManager* windows_;
  std::chrono::milliseconds query_wait_;
  // --- Under the session's lock.
  std::array<PreviewStackSlot, 2> slots_;
  shell::RawWindowHandle anchor_ = 0;
  std::uint64_t last_target_ms_ = 0;
  std::uint64_t last_preview_id_ = 0;
  std::uint64_t request_counter_ = 0;
  SurfaceSlot surface_slot_ = SurfaceSlot::Main;
  std::optional<PreviewSlot> presented_slot_;
};

}  // namespace zelk::native_player_edge::preview
