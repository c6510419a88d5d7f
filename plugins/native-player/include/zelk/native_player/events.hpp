#pragma once
// Engine events on their way to the host actor and the interface, and the
// decoding of the playback core's `Event` that the host and the
// playback_dispatch command share.
//
// Forwarding: every event the engine side sends (engine-event, error,
// surface-presented, tracks-changed, audio-sink-changed) goes first to the
// host, unchanged and whatever it holds, then, parsed, to the interface.
// {"type":"engineEnded"} reaches the host only; a payload that is not JSON
// reaches the host only and logs a warning.
//
// Decoding: a JSON object tagged by its "type" string (members in any order)
// or an array of the tag and then the fields; bodies and the records inside
// them by the core's readers in the wording of records decoded from events.
// From text, nesting stops at 128 levels and only white space may follow.
//
// Threads: `emit_engine_event` runs on the caller's thread (engine threads,
// engine callbacks, the route watcher), several at once, and never waits for
// the host. The decoders are pure.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk/core/expected.hpp"
#include "zelk/playback/records.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::native_player {

inline constexpr std::string_view engine_event_name = "plugin:native-player:engine-event";
inline constexpr std::string_view playlist_advanced_event_name = "plugin:native-player:playlist-advanced";

// Hands one event to the host actor when the application has one (the
// playback host state is managed); does nothing otherwise. Called on the
// emitting thread; must not block. The payload is the text as sent.
using HostEventReceiver =
    std::function<void(const shell::AppHandle& app, std::string_view name, std::string_view payload)>;

// The body of the sink's callable: the host first (when `host` is set), then
// the interface through `app`.
void emit_engine_event(const shell::AppHandle& app, const HostEventReceiver& host, std::string_view name,
                       std::string_view payload);

// One `Event` from JSON text (the engine's payloads) or from a JSON value
// (playback_dispatch's `event` argument); the error is the decoder's message.
[[nodiscard]] core::expected<playback::Event, std::string> decode_event(std::string_view text);
[[nodiscard]] core::expected<playback::Event, std::string> decode_event(const nlohmann::ordered_json& value);

// What the host actor feeds the core for an ingested native event: the
// engine-event payload decoded, adoptEngineClock for playlist-advanced
// whatever its payload, none for any other name or a payload that does not
// decode.
[[nodiscard]] std::optional<playback::Event> event_from_native(std::string_view name, std::string_view payload);

}  // namespace zelk::native_player
