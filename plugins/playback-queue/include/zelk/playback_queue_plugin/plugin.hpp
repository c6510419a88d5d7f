#pragma once
// The "playback-queue" shell plugin: the queue host actor and its three
// commands, "plugin:playback-queue|queue_dispatch" (argument "event"),
// "|queue_snapshot" and "|queue_restore" (argument "snapshot").
//
// Set-up (main thread) starts the actor, which loads `playback-queue.json`
// from the data directory first, registers its handle as `QueueHostState` and
// feeds "plugin:native-player:playlist-advanced" notices with a string
// "mediaId" into the queue. The actor keeps the native player's repeat-one in
// step (`sync_repeat_one`) after a loaded or restored queue, on every
// repeatChanged delta and every emitted snapshot. On an exit request the hook sends Flush and waits
// for it at most `Timings::exit_flush_wait`, so a normal exit keeps the last
// change, also when the app then stays in the tray.

#include <memory>

#include "zelk/playback_queue_plugin/queue_host.hpp"
#include "zelk/shell/app_handle.hpp"
#include "zelk/shell/plugin.hpp"

namespace zelk::playback_queue_plugin {

// The registered state the commands use.
struct QueueHostState {
  QueueHost host;
};

inline constexpr std::string_view kPlaylistAdvancedEvent = "plugin:native-player:playlist-advanced";

struct PluginOptions {
  Timings timings{};
  // Test hooks of the document kit (stop a save part-way).
  core::DocumentOptions document{};
  // Warms the next entry's address; empty: the GET of `make_preload`.
  std::function<void(const std::string& url)> preload;
};

[[nodiscard]] shell::Plugin build_playback_queue_plugin(PluginOptions options = {});

// Tells the native player host whether the queue repeats one item (SetRepeatOne); nothing while
// the player host is not registered. Any thread; never waits.
void sync_repeat_one(const shell::AppHandle& app, Repeat repeat);

}  // namespace zelk::playback_queue_plugin
