/*
 * Defines the JSON reader for each request record, mapping camelCase keys onto struct members.
 * Each overload is picked by its std::type_identity tag, so generic code can reach a type's reader
 * from the type alone. Each reader is built once as a function-local static from a RecordSpec
 * chain and returned by reference, so later lookups reuse it. In a chain, defaulted(...) and
 * optional() qualify the field call just before them, and a field with neither is required.
 * Because records may also arrive as arrays, the order of the field calls is part of the format.
 */
#include "zelk/native_player/requests.hpp"

namespace zelk::native_player {

namespace json = core::json;

// Six fields are required and everything after mode is defaulted, so the required ones must stay
// first in the chain. A six-value array fills playbackUrl through mode and leaves epochSeed 0, the
// three URLs as std::nullopt, and audioOnly and slowSource false; a five-value array is missing
// mode. Moving a field call shifts which array slot it reads.
const json::Reader<PlaybackSessionStartRequest>& zelk_json_reader(std::type_identity<PlaybackSessionStartRequest>) {
  using R = PlaybackSessionStartRequest;
  // The optional URLs are defaulted rather than optional so that the array
  // form may end after the six required fields.
  static const auto reader = json::RecordSpec<R>("PlaybackSessionStartRequest")
                                 .field("playbackUrl", &R::playback_url)
                                 .field("startMs", &R::start_ms)
                                 .field("autoplay", &R::autoplay)
                                 .field("timeline", &R::timeline)
                                 .field("delivery", &R::delivery)
                                 .field("mode", &R::mode)
                                 .field("epochSeed", &R::epoch_seed)
                                 .defaulted(0)
                                 .field("keyframesUrl", &R::keyframes_url)
                                 .defaulted(std::nullopt)
                                 .field("seekNotifyUrl", &R::seek_notify_url)
                                 .defaulted(std::nullopt)
                                 .field("iframePlaylistBase", &R::iframe_playlist_base)
                                 .defaulted(std::nullopt)
                                 .field("audioOnly", &R::audio_only)
                                 .defaulted(false)
                                 .field("slowSource", &R::slow_source)
                                 .defaulted(false)
                                 .build();
  return reader;
}

// Bounds carry no defaults: x, y, width and height must all be present.
const json::Reader<NativePlayerBounds>& zelk_json_reader(std::type_identity<NativePlayerBounds>) {
  using R = NativePlayerBounds;
  static const auto reader = json::RecordSpec<R>("NativePlayerBounds")
                                 .field("x", &R::x)
                                 .field("y", &R::y)
                                 .field("width", &R::width)
                                 .field("height", &R::height)
                                 .build();
  return reader;
}

// Both keys are required, so a request must restate muted even when it only changes volume.
const json::Reader<NativePlayerVolumeRequest>& zelk_json_reader(std::type_identity<NativePlayerVolumeRequest>) {
  using R = NativePlayerVolumeRequest;
  static const auto reader = json::RecordSpec<R>("NativePlayerVolumeRequest")
                                 .field("volume", &R::volume)
                                 .field("muted", &R::muted)
                                 .build();
  return reader;
}

const json::Reader<NativePlayerRateRequest>& zelk_json_reader(std::type_identity<NativePlayerRateRequest>) {
  using R = NativePlayerRateRequest;
  static const auto reader = json::RecordSpec<R>("NativePlayerRateRequest").field("rate", &R::rate).build();
  return reader;
}

const json::Reader<NativePlayerAudioTrackRequest>& zelk_json_reader(
    std::type_identity<NativePlayerAudioTrackRequest>) {
  using R = NativePlayerAudioTrackRequest;
  static const auto reader = json::RecordSpec<R>("NativePlayerAudioTrackRequest").field("index", &R::index).build();
  return reader;
}

// An absent restoreWebViewShell reads as true: {} yields restore_web_view_shell true, and only an
// explicit false turns it off.
const json::Reader<NativePlayerDestroyRequest>& zelk_json_reader(std::type_identity<NativePlayerDestroyRequest>) {
  using R = NativePlayerDestroyRequest;
  static const auto reader = json::RecordSpec<R>("NativePlayerDestroyRequest")
                                 .field("restoreWebViewShell", &R::restore_web_view_shell)
                                 .defaulted(true)
                                 .build();
  return reader;
}

// None of the three fields has a fallback value, unlike the defaulted fields of the start request.
const json::Reader<NativePlayerServerTrustRequest>& zelk_json_reader(
    std::type_identity<NativePlayerServerTrustRequest>) {
  using R = NativePlayerServerTrustRequest;
  // Optional, not defaulted: the array form carries all three, each may be null.
  static const auto reader = json::RecordSpec<R>("NativePlayerServerTrustRequest")
                                 .field("origin", &R::origin)
                                 .optional()
                                 .field("certSha256", &R::cert_sha256)
                                 .optional()
                                 .field("token", &R::token)
                                 .optional()
                                 .build();
  return reader;
}

// autoCompositorDumps has no default, so a request without it is missing a required field.
const json::Reader<NativePlayerDiagnosticsRequest>& zelk_json_reader(
    std::type_identity<NativePlayerDiagnosticsRequest>) {
  using R = NativePlayerDiagnosticsRequest;
  static const auto reader = json::RecordSpec<R>("NativePlayerDiagnosticsRequest")
                                 .field("autoCompositorDumps", &R::auto_compositor_dumps)
                                 .build();
  return reader;
}

// Only planJson may be left out, and it then reads as std::nullopt; a request with just mediaId
// and filePath is complete.
const json::Reader<NativeThumbnailRequest>& zelk_json_reader(std::type_identity<NativeThumbnailRequest>) {
  using R = NativeThumbnailRequest;
  static const auto reader = json::RecordSpec<R>("NativeThumbnailRequest")
                                 .field("mediaId", &R::media_id)
                                 .field("filePath", &R::file_path)
                                 .field("planJson", &R::plan_json)
                                 .defaulted(std::nullopt)
                                 .build();
  return reader;
}

// mediaId is the only field, and it is required.
const json::Reader<NativeThumbnailCancelRequest>& zelk_json_reader(std::type_identity<NativeThumbnailCancelRequest>) {
  using R = NativeThumbnailCancelRequest;
  static const auto reader = json::RecordSpec<R>("NativeThumbnailCancelRequest").field("mediaId", &R::media_id).build();
  return reader;
}

// Each reader from here to the end takes a single required field with no default.
const json::Reader<NativePlayerZoomRequest>& zelk_json_reader(std::type_identity<NativePlayerZoomRequest>) {
  using R = NativePlayerZoomRequest;
  static const auto reader = json::RecordSpec<R>("NativePlayerZoomRequest").field("fill", &R::fill).build();
  return reader;
}

const json::Reader<NativePlayerZoomPreviewRequest>& zelk_json_reader(
    std::type_identity<NativePlayerZoomPreviewRequest>) {
  using R = NativePlayerZoomPreviewRequest;
  static const auto reader = json::RecordSpec<R>("NativePlayerZoomPreviewRequest").field("scale", &R::scale).build();
  return reader;
}

const json::Reader<NativePlayerAmbientGlowRequest>& zelk_json_reader(
    std::type_identity<NativePlayerAmbientGlowRequest>) {
  using R = NativePlayerAmbientGlowRequest;
  static const auto reader = json::RecordSpec<R>("NativePlayerAmbientGlowRequest").field("enabled", &R::enabled).build();
  return reader;
}

const json::Reader<NativePlayerPipAutoRequest>& zelk_json_reader(std::type_identity<NativePlayerPipAutoRequest>) {
  using R = NativePlayerPipAutoRequest;
  static const auto reader = json::RecordSpec<R>("NativePlayerPipAutoRequest").field("enabled", &R::enabled).build();
  return reader;
}

const json::Reader<NativePlayerHapticRequest>& zelk_json_reader(std::type_identity<NativePlayerHapticRequest>) {
  using R = NativePlayerHapticRequest;
  static const auto reader = json::RecordSpec<R>("NativePlayerHapticRequest").field("style", &R::style).build();
  return reader;
}

}  // namespace zelk::native_player
