/*
 * Serialises engine events into compact JSON and delivers them through one process-wide
 * EventSinkCell. Each emit_* function builds an object tagged with a "type" and sends it under
 * kEngineEventName. emit_engine_error_report also sends a NativePlayerErrorPayload under
 * kErrorEventName. Events emitted before a sink is installed are dropped.
 */
#include "zelk/native_player_edge/engine_events.hpp"

#include "zelk/core/json/writer.hpp"
#include "zelk/media/hresult.hpp"
#include "zelk/native_player_edge/records.hpp"

namespace zelk::native_player_edge {

using Json = nlohmann::ordered_json;

// Only the first non-empty sink is installed; later calls return false and leave it in place. The
// mutex serialises installers, and the release store makes the fully built sink visible to the
// acquire load in emit.
bool EventSinkCell::install(EventSink sink) {
  if (!sink) return false;
  std::lock_guard lock(install_mutex_);
  if (owned_) return false;
  owned_ = std::make_unique<const EventSink>(std::move(sink));
  sink_.store(owned_.get(), std::memory_order_release);
  return true;
}

void EventSinkCell::emit(std::string_view name, std::string_view payload) const {
  // Emitting takes no lock. A null pointer, meaning no sink yet, drops the event.
  if (const EventSink* sink = sink_.load(std::memory_order_acquire)) (*sink)(name, payload);
}

EventSinkCell& event_sink() {
  static EventSinkCell* const cell = new EventSinkCell;  // leaked on purpose: see the header
  return *cell;
}

void send_engine_event(const Json& event) { event_sink().emit(kEngineEventName, core::json::write_compact(event)); }

namespace {

Json tagged(std::string_view type) {
  Json event = Json::object();
  event["type"] = type;
  return event;
}

}  // namespace

void emit_engine_tick(std::uint64_t position_ms, const std::vector<BufferedMs>& buffered, bool is_playing,
                      bool is_buffering, std::uint16_t ready_state, bool is_presenting, double playback_rate) {
  Json ranges = Json::array();
  // Each buffered range becomes a two-element array [start, end], in the order given.
  for (const auto& [start, end] : buffered) ranges.push_back(Json::array({start, end}));
  Json snapshot = Json::object();
  snapshot["position"] = position_ms;
  snapshot["buffered"] = std::move(ranges);
  snapshot["isPlaying"] = is_playing;
  snapshot["isBuffering"] = is_buffering;
  snapshot["readyState"] = ready_state;
  snapshot["isPresenting"] = is_presenting;
  // playbackRate goes through core::json::write_f64 rather than being stored as a raw double.
  snapshot["playbackRate"] = core::json::write_f64(playback_rate);
  Json event = tagged("engineTick");
  event["snapshot"] = std::move(snapshot);
  send_engine_event(event);
}

void emit_engine_ended() { send_engine_event(tagged("engineEnded")); }

namespace {

Json engine_error(bool recoverable, std::string_view code, std::string_view message) {
  Json event = tagged("engineError");
  event["recoverable"] = recoverable;
  event["code"] = code;
  event["message"] = message;
  return event;
}

}  // namespace

void emit_engine_error(bool recoverable, std::string_view code, std::string_view message) {
  send_engine_event(engine_error(recoverable, code, message));
}

// Sends two events: engineError with the HRESULT as eight hex digits on the engine channel, then
// the error payload, without hr, on the error channel.
void emit_engine_error_report(bool recoverable, std::string_view code, std::string_view message, std::uint32_t hr) {
  Json event = engine_error(recoverable, code, message);
  event["hr"] = media::hresult_hex8(media::HResult{hr});
  send_engine_event(event);
  const NativePlayerErrorPayload report{
      .code = std::string(code), .message = std::string(message), .recoverable = recoverable};
  event_sink().emit(kErrorEventName, write_json(report));
}

void emit_seek_settled(std::uint64_t seek_id, std::uint64_t epoch, std::uint64_t landed_ms, std::string_view mode,
                       bool success) {
  Json event = tagged("engineSeekSettled");
  event["seekId"] = seek_id;
  event["epoch"] = epoch;
  event["landed"] = landed_ms;
  event["mode"] = mode;
  event["success"] = success;
  send_engine_event(event);
}

void emit_load_complete(bool success, std::optional<std::uint64_t> load_ms, std::optional<std::uint64_t> prepare_ms,
                        std::optional<std::uint64_t> first_frame_ms) {
  Json event = tagged("engineLoadComplete");
  event["success"] = success;
  if (load_ms) event["loadMs"] = *load_ms;
  if (prepare_ms) event["prepareMs"] = *prepare_ms;
  if (first_frame_ms) event["firstFrameMs"] = *first_frame_ms;
  send_engine_event(event);
}

void emit_preview_settled(std::uint64_t preview_id, std::uint64_t landed_ms, std::string_view outcome) {
  Json event = tagged("enginePreviewSettled");
  event["previewId"] = preview_id;
  event["landed"] = landed_ms;
  event["outcome"] = outcome;
  send_engine_event(event);
}

void emit_capabilities_reported(bool hls_source) {
  Json caps = Json::object();
  // Preview support depends only on whether the source is HLS; the tolerance and the 150 ms
  // interval are fixed.
  caps["preview"] = hls_source ? "iframe-concurrent" : "none";
  caps["hlsCommitTolerance"] = "exact";
  caps["previewMinIntervalMs"] = 150;
  Json event = tagged("engineCapabilitiesReported");
  event["caps"] = std::move(caps);
  send_engine_event(event);
}

}  // namespace zelk::native_player_edge
