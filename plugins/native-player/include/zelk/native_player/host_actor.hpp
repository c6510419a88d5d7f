#pragma once
// The playback host actor: what it does with each `HostMessage`.
//
// The actor owns one playback session: it steps the playback core, carries out the core's
// effects in order (engine calls, timers, interface events, the media server's seek notify,
// heartbeat and keyframe map), loads and tears the engine session down, and asks the
// interface for a new session when the queue moves to another item. Every engine operation
// and every blocking server call runs on the app's blocking pool (`core::BlockingPool` in the
// app's state; without one it runs inline) while the actor waits, so messages are handled
// strictly one at a time. Seek notifies and heartbeats are the exceptions: they run beside
// the actor and come back, if at all, as messages.
//
// Threading: everything here runs on the actor's strand, except the `HostEngine` members,
// which run on blocking-pool threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelk/native_player/host_handle.hpp"
#include "zelk/native_player_edge/server_trust.hpp"
#include "zelk/playback/records.hpp"

namespace zelk::native_player_edge {
class EngineSessions;
}

namespace zelk::native_player {

// The engine operations the actor runs. Called on blocking-pool threads, one at a time.
class HostEngine {
 public:
  virtual ~HostEngine() = default;
  // Creates the engine session for the URL (replacing a running one).
  virtual HostReply load(const std::string& url, std::uint64_t start_ms) = 0;
  // Shuts the session down (if any) and removes the crash marker; never fails.
  virtual HostReply destroy_player(bool restore_shell) = 0;
  virtual HostReply play() = 0;
  virtual HostReply pause() = 0;
  virtual HostReply set_playback_rate(float rate) = 0;
  virtual HostReply set_audio_track(std::int32_t index) = 0;
  // `tolerance` is "tolerant" or "exact".
  virtual HostReply commit_seek(std::uint64_t target_ms, std::uint64_t seek_id, std::uint64_t epoch,
                                std::string_view tolerance) = 0;
  virtual HostReply hold_preview_frame() = 0;
  virtual HostReply release_preview_frame() = 0;
  virtual HostReply cancel_previews() = 0;
  // By route: the preview stack over `iframe_url`, or the main engine tolerantly or exactly;
  // none does nothing. An i-frame route without a URL seeks the main engine tolerantly.
  virtual HostReply preview_seek(const std::optional<std::string>& iframe_url, std::uint64_t preview_id,
                                 std::uint64_t epoch, std::uint64_t target_ms, playback::PreviewRoute route) = 0;
  // Whether the session the next load creates is audio-only.
  virtual void set_audio_only(bool audio_only) = 0;
};

// The process's engine sessions as the actor's engine.
[[nodiscard]] std::shared_ptr<HostEngine> host_engine_over(
    std::shared_ptr<native_player_edge::EngineSessions> sessions);

// The engine here has no in-place item switch, no repeat-one setting and no next-item
// enqueue: the switch and the enqueue answer the unavailable error, repeat-one succeeds.
[[nodiscard]] HostReply engine_switch_item(std::string media_id);
[[nodiscard]] HostReply engine_set_repeat_one(bool repeat_one);
[[nodiscard]] HostReply engine_enqueue_next(std::string first, std::string second);

struct HostServices {
  std::shared_ptr<HostEngine> engine;
  // The media server's trust for the seek notify, heartbeat, keyframe and session JSON calls.
  std::shared_ptr<native_player_edge::ServerTrustSlot> trust;
};

// The body `spawn_playback_host` runs for each message.
[[nodiscard]] HostActorBody playback_host_actor(HostServices services);

// ----- the pieces, for tests -----

// One core event: journal, load-failure report, core step at the host's now, effects, then a
// held next-item enqueue after a successful load.
[[nodiscard]] boost::asio::awaitable<HostReply> host_dispatch_event(HostActor& actor, const HostServices& services,
                                                                   playback::Event event);
// The effects in order, follow-ups at the back; the first failure ends the list.
[[nodiscard]] boost::asio::awaitable<HostReply> apply_host_effects(HostActor& actor, const HostServices& services,
                                                                  std::vector<playback::Effect> effects);
[[nodiscard]] boost::asio::awaitable<HostReply> host_enqueue_pending(HostActor& actor, const HostServices& services,
                                                                    std::pair<std::string, std::string> request);

}  // namespace zelk::native_player
