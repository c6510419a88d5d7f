/*
 * Makes the native player's HTTP calls to its media server: seek notices, heartbeats, the keyframe
 * map and the session JSON's i-frame playlist URL. Each call first checks that the URL parses as
 * http or https, then asks the ServerTrustSlot for a prepared request, adds a compact JSON body
 * for POSTs, sends it through the request's own agent and checks that the body is UTF-8 text. The
 * heartbeat and session JSON URLs come from the seek and keyframes URLs by swapping a path suffix.
 * Failures become SeekNotifyError for seeks and NativePlayerError for the rest; seek_error_payload
 * converts the former, and run_heartbeat only logs the latter.
 */
#include "zelk/native_player/server_edge.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "zelk/core/debug_list.hpp"
#include "zelk/core/json/parser.hpp"
#include "zelk/core/json/reader.hpp"
#include "zelk/core/json/writer.hpp"
#include "zelk/http/http_client.hpp"
#include "zelk/playback/keyframes.hpp"

namespace zelk::native_player {

namespace pb = playback;
namespace json = core::json;
using Json = nlohmann::ordered_json;
using native_player_edge::TrustedRequest;

namespace {

// Wraps text as an error of the host kind; every NativePlayerError this file builds itself goes
// through here.
NativePlayerError host_error(std::string text) { return NativePlayerError::host(std::move(text)); }

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test runs first, so the substr start never goes below zero; an empty suffix always
  // matches.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Bodies are read as text: bytes that are not UTF-8 make the body unreadable.
std::expected<void, std::string> check_text(std::string_view body) {
  // Steps one whole UTF-8 sequence at a time, so the offset in the message is the start of the
  // first bad sequence; an empty body passes.
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = core::utf8_sequence_length(body, at);
    if (n == 0) return std::unexpected(fmt::format("invalid UTF-8 at byte {}", at));
    at += n;
  }
  return {};
}

// Only http and https URLs are called; the client's own parse decides.
std::expected<void, std::string> check_http_url(std::string_view url) {
  // Only the parse result is kept; the parsed parts are dropped.
  if (auto parts = http::parse_http_url(url); !parts) return std::unexpected(parts.error().message);
  return {};
}

// The answer of one request: a status and its body, or where it failed.
struct Answer {
  // Stays 0 only in a default-built Answer; exchange always fills it from a real response.
  unsigned status = 0;
  std::string body;
};
// Where a request failed: before any response arrived (send), or after the status but while the
// body was read or checked (body).
enum class Failure { send, body };
struct Failed {
  Failure stage;
  std::string text;
};

// Sends and reads the whole body as text: a failure before any answer is `send`, one while
// the body was read (or a body that is not text) is `body`.
std::expected<Answer, Failed> exchange(TrustedRequest prepared) {
  // The request is moved into the agent, so a prepared request can be sent only once.
  auto sent = prepared.agent->send(std::move(prepared.request));
  if (!sent) {
    // A failure that carries status 0 means no response began; a nonzero status means the server
    // answered and only the body was lost.
    if (sent.error().status == 0) return std::unexpected(Failed{Failure::send, sent.error().message});
    return std::unexpected(Failed{Failure::body, sent.error().message});
  }
  // A response that arrived but is not UTF-8 counts as a body failure, not as an answer with a
  // status.
  if (auto text = check_text(sent->body); !text) return std::unexpected(Failed{Failure::body, text.error()});
  return Answer{sent->status, std::move(sent->body)};
}

void put_json_body(TrustedRequest& prepared, const Json& body) {
  // Replaces any body the trust slot prepared; the Content-Type header is appended to the prepared
  // headers.
  prepared.request.body = json::write_compact(body);
  prepared.request.headers.emplace_back("Content-Type", "application/json");
}

// ----- wire records -----

const json::Reader<SeekResponse>& seek_response_reader() {
  // Built once, on the first call, and shared afterwards. Unlike the keyframe and session readers,
  // this one refuses unknown fields, so a 200 reply with an extra key fails to read.
  static const auto reader = json::RecordSpec<SeekResponse>("SeekResponse")
                                 .field("epoch", &SeekResponse::epoch)
                                 .field("quantizedTMs", &SeekResponse::quantized_t_ms)
                                 .field("segmentIndex", &SeekResponse::segment_index)
                                 .field("splice", &SeekResponse::splice)
                                 .field("keyframeGeneration", &SeekResponse::keyframe_generation)
                                 .deny_unknown_fields()
                                 .without_array_form()
                                 .build();
  return reader;
}

// The keyframe map as the server sends it; get_keyframes turns it into a playback KeyframeIndex.
struct KeyframeMap {
  std::vector<std::uint64_t> times_ms;
  bool complete = false;
  std::uint64_t generation = 0;
  std::uint64_t content_start_ms = 0;  // read, not used
};

// Unknown fields are accepted here, so the server may add keys to the keyframe map.
const json::Reader<KeyframeMap>& keyframe_map_reader() {
  static const auto reader = json::RecordSpec<KeyframeMap>("KeyframeMap")
                                 .field("timesMs", &KeyframeMap::times_ms)
                                 .field("complete", &KeyframeMap::complete)
                                 .field("generation", &KeyframeMap::generation)
                                 .field("contentStartMs", &KeyframeMap::content_start_ms)
                                 .without_array_form()
                                 .build();
  return reader;
}

// The session JSON may spell the key either way; get_session_iframe_url prefers the upper
// spelling.
struct SessionJsonIframeWire {
  std::optional<std::string> upper;  // "iFramePlaylistUrl"
  std::optional<std::string> lower;  // "iframePlaylistUrl"
};

// Both fields are optional, so a session JSON with neither key reads as two empty optionals rather
// than failing.
const json::Reader<SessionJsonIframeWire>& session_json_reader() {
  static const auto reader = json::RecordSpec<SessionJsonIframeWire>("SessionJsonIframeWire")
                                 .field("iFramePlaylistUrl", &SessionJsonIframeWire::upper)
                                 .optional()
                                 .field("iframePlaylistUrl", &SessionJsonIframeWire::lower)
                                 .optional()
                                 .without_array_form()
                                 .build();
  return reader;
}

// The i-frame playlist URL a session JSON names, made absolute against the session JSON's
// own URL as a browser would (a plain join could name another host or a broken URL); none
// when the result is not an http or https URL.
std::optional<std::string> resolve_playlist_url(std::string_view session_url, std::string_view value) {
  // The prefix test is case-sensitive; any other value, including other schemes, goes through
  // resolution and the final scheme check below.
  if (value.starts_with("http://") || value.starts_with("https://")) {
    if (!check_http_url(value)) return std::nullopt;
    return std::string(value);
  }
  // The session URL is the base and the value a reference, resolved by URI reference rules: a base
  // ending in /s/1/session.json with value iframes.m3u8 gives a URL ending in /s/1/iframes.m3u8,
  // and a value starting with / keeps only the base's scheme and host.
  auto base = boost::urls::parse_uri(session_url);
  auto reference = boost::urls::parse_uri_reference(value);
  if (!base || !reference) return std::nullopt;
  boost::urls::url resolved;
  if (auto done = boost::urls::resolve(*base, *reference, resolved); !done) return std::nullopt;
  std::string out(resolved.buffer());
  if (!check_http_url(out)) return std::nullopt;
  return out;
}

}  // namespace

// Gives message [code reason] when a reason is present, else message [code].
std::string SeekNotifyError::text() const {
  if (reason) return fmt::format("{} [{} {}]", message, code, *reason);
  return fmt::format("{} [{}]", message, code);
}

// Only an exact trailing /seek is swapped: a URL ending in /api/p/seek gives one ending in
// /api/p/heartbeat, while a trailing slash or a query gives none.
std::optional<std::string> heartbeat_url(std::string_view seek_notify_url) {
  constexpr std::string_view seek = "/seek";
  if (!ends_with(seek_notify_url, seek)) return std::nullopt;
  return std::string(seek_notify_url.substr(0, seek_notify_url.size() - seek.size())) + "/heartbeat";
}

// Same suffix swap for the keyframes URL: a trailing /keyframes becomes /session.json, anything
// else gives none.
std::optional<std::string> session_json_url(std::string_view keyframes_url) {
  constexpr std::string_view keyframes = "/keyframes";
  if (!ends_with(keyframes_url, keyframes)) return std::nullopt;
  return std::string(keyframes_url.substr(0, keyframes_url.size() - keyframes.size())) + "/session.json";
}

Json seek_notify_body(pb::SeekEpoch epoch, pb::SeekIntent intent, pb::SourceMs t, pb::SeekingMode mode) {
  // An ordered JSON object, so the keys go out in the order they are set here.
  Json body = Json::object();
  body["epoch"] = epoch;
  body["intent"] = std::string(pb::json_name(intent));
  body["tMs"] = t.ms;
  body["mode"] = std::string(pb::json_name(mode));
  return body;
}

Json heartbeat_body(std::string_view playback_state, double playhead_seconds, std::string_view client_instance_id,
                    std::optional<pb::SeekEpoch> epoch) {
  Json body = Json::object();
  body["playbackState"] = std::string(playback_state);
  body["playheadSeconds"] = json::write_f64(playhead_seconds);
  body["clientInstanceId"] = std::string(client_instance_id);
  // The epoch key is written only when the caller has one.
  if (epoch) body["epoch"] = *epoch;
  return body;
}

// Every failure before a readable reply becomes kSeekNotConfirmed with reason unreachable and
// status 0; a 409 becomes kStaleEpoch; any other status keeps the server's own error fields where
// it sent them.
std::expected<SeekResponse, SeekNotifyError> post_seek(ServerTrustSlot& trust, std::string url, pb::SeekEpoch epoch,
                                                       pb::SeekIntent intent, pb::SourceMs t, pb::SeekingMode mode) {
  auto unconfirmed = [](std::string message) {
    return std::unexpected(SeekNotifyError{std::string(kSeekNotConfirmed), std::move(message), "unreachable", 0});
  };
  // A bad URL is reported before the trust slot is consulted, so no request is prepared for it.
  if (auto checked = check_http_url(url); !checked) return unconfirmed("seek POST failed: " + checked.error());
  auto prepared = trust.trusted_seek_post(url);
  if (!prepared) return unconfirmed("seek POST failed: " + prepared.error().display());
  put_json_body(*prepared, seek_notify_body(epoch, intent, t, mode));

  auto answer = exchange(std::move(*prepared));
  // The message prefix tells a send failure from a body failure, matching the stage exchange
  // reports.
  if (!answer)
    return unconfirmed((answer.error().stage == Failure::send ? "seek POST failed: " : "seek body: ") +
                       answer.error().text);
  // A 200 whose body does not read as a SeekResponse is reported like an unreachable server, with
  // the reader's message after seek json.
  if (answer->status == 200) {
    auto response = json::read_text<SeekResponse>(answer->body, seek_response_reader());
    if (!response) return unconfirmed("seek json: " + response.error());
    return *response;
  }
  // A 409 carries no reason and its body is not read; the status is kept in the error.
  if (answer->status == 409)
    return std::unexpected(SeekNotifyError{std::string(kStaleEpoch), "seek stale epoch (409)", std::nullopt, 409});

  // Any other refusal: the server's own error object where it sent one.
  SeekNotifyError error{std::string(kSeekNotConfirmed), fmt::format("seek HTTP {}: {}", answer->status, answer->body),
                        std::nullopt, static_cast<std::uint16_t>(answer->status)};
  // Each of error, reason and message replaces its default only when the body is a JSON object and
  // that key holds a string: a 500 with {"error":"x"} keeps the default message and reason but
  // takes code x.
  if (auto parsed = json::parse(answer->body); parsed && parsed->is_object()) {
    if (const auto* code = parsed->find("error"); code && code->is_string()) error.code = code->text;
    if (const auto* reason = parsed->find("reason"); reason && reason->is_string()) error.reason = reason->text;
    if (const auto* message = parsed->find("message"); message && message->is_string()) error.message = message->text;
  }
  return std::unexpected(std::move(error));
}

std::expected<void, NativePlayerError> post_heartbeat(ServerTrustSlot& trust, std::string url,
                                                      std::string_view playback_state, double playhead_seconds,
                                                      std::string_view client_instance_id,
                                                      std::optional<pb::SeekEpoch> epoch) {
  // Uses the general trusted_post rather than the seek one; a refusal from the trust slot is
  // passed on as it came.
  if (auto checked = check_http_url(url); !checked)
    return std::unexpected(host_error("heartbeat POST failed: " + checked.error()));
  auto prepared = trust.trusted_post(url);
  if (!prepared) return std::unexpected(prepared.error());
  put_json_body(*prepared, heartbeat_body(playback_state, playhead_seconds, client_instance_id, epoch));

  // Sent directly rather than through exchange, so a body that is unreadable or not UTF-8 only
  // empties the error text instead of failing the call.
  auto sent = prepared->agent->send(std::move(prepared->request));
  unsigned status = 0;
  std::string body;  // empty when it could not be read
  if (sent) {
    status = sent->status;
    // A body that fails the UTF-8 check is left out, so the message below ends with an empty body.
    if (check_text(sent->body)) body = std::move(sent->body);
  } else if (sent.error().status != 0) {
    // The status still decides the outcome here, so a 200 whose body was cut off still counts as a
    // delivered heartbeat.
    status = sent.error().status;  // the answer began; its body did not arrive
  } else {
    // Only a failure with no status at all is reported as a failed send.
    return std::unexpected(host_error("heartbeat POST failed: " + sent.error().message));
  }
  if (status == 200) return {};
  // A 409 or 410 is reported as a session error without the body.
  if (status == 409 || status == 410) return std::unexpected(host_error(fmt::format("heartbeat session error ({})", status)));
  return std::unexpected(host_error(fmt::format("heartbeat HTTP {}: {}", status, body)));
}

namespace {

// The three steps the two GETs share: request, answer read as text, status 200.
std::expected<std::string, NativePlayerError> get_text(ServerTrustSlot& trust, const std::string& url,
                                                       std::string_view what) {
  // Every message starts with the what label, for example keyframes GET failed, keyframes body or
  // keyframes HTTP 404 followed by the body.
  if (auto checked = check_http_url(url); !checked)
    return std::unexpected(host_error(fmt::format("{} GET failed: {}", what, checked.error())));
  auto prepared = trust.trusted_get(url);
  if (!prepared) return std::unexpected(prepared.error());
  auto answer = exchange(std::move(*prepared));
  if (!answer)
    return std::unexpected(host_error(fmt::format(
        "{} {}: {}", what, answer.error().stage == Failure::send ? "GET failed" : "body", answer.error().text)));
  // Any status other than 200 fails, and the body text is kept in the message.
  if (answer->status != 200)
    return std::unexpected(host_error(fmt::format("{} HTTP {}: {}", what, answer->status, answer->body)));
  return std::move(answer->body);
}

}  // namespace

std::expected<pb::KeyframeIndex, NativePlayerError> get_keyframes(ServerTrustSlot& trust, std::string url) {
  auto body = get_text(trust, url, "keyframes");
  if (!body) return std::unexpected(body.error());
  // The JSON is read only after the whole body was fetched and checked as text.
  auto map = json::read_text<KeyframeMap>(*body, keyframe_map_reader());
  if (!map) return std::unexpected(host_error("keyframes json: " + map.error()));
  std::vector<pb::SourceMs> times;
  times.reserve(map->times_ms.size());
  // Each time is wrapped as a SourceMs in the order the server sent them; content_start_ms is left
  // behind.
  for (std::uint64_t t : map->times_ms) times.push_back(pb::SourceMs{t});
  return pb::keyframe_index_new(std::move(times), map->complete, map->generation);
}

std::expected<std::optional<std::string>, NativePlayerError> get_session_iframe_url(ServerTrustSlot& trust,
                                                                                     std::string url) {
  auto body = get_text(trust, url, "session.json");
  if (!body) return std::unexpected(body.error());
  auto wire = json::read_text<SessionJsonIframeWire>(*body, session_json_reader());
  if (!wire) return std::unexpected(host_error("session.json iframe parse: " + wire.error()));
  // The upper spelling wins whenever it is present, even as an empty string, in which case the
  // lower key is not consulted.
  const std::optional<std::string>& chosen = wire->upper ? wire->upper : wire->lower;
  // A missing or empty URL is a successful answer with no value, not an error.
  if (!chosen || chosen->empty()) return std::optional<std::string>();
  // A value that cannot be resolved to an http or https URL is also a success with no value.
  return resolve_playlist_url(url, *chosen);
}

// Each seek failure is marked recoverable; the HTTP status is set only when a response was
// received (nonzero), and the reason is copied as it stands, possibly empty.
native_player_edge::NativePlayerErrorPayload seek_error_payload(const SeekNotifyError& error) {
  native_player_edge::NativePlayerErrorPayload payload;
  payload.code = error.code;
  payload.message = error.message;
  payload.recoverable = true;
  if (error.http_status != 0) payload.http_status = error.http_status;
  payload.reason = error.reason;
  return payload;
}

void run_heartbeat(ServerTrustSlot& trust, std::string url, std::string_view playback_state, double playhead_seconds,
                   std::string_view client_instance_id, pb::SeekEpoch epoch) {
  // A failed heartbeat only writes a warning; the caller never sees the error.
  if (auto sent = post_heartbeat(trust, std::move(url), playback_state, playhead_seconds, client_instance_id, epoch);
      !sent)
    host_log()->warn("[playback-host] heartbeat failed: {}", sent.error().display());
}

}  // namespace zelk::native_player
