#pragma once
// The live events a media server pushes over its WebSocket, one JSON value per
// text frame, and their written form for the interface.
//
// `ServerEvent` is tagged by "type" with sixteen kinds (the order of the
// variant is the order in which an unknown tag's message lists them). The
// client relays the values unchanged: writing uses the wire's tag and keys, so
// the interface sees the server's vocabulary. Only `ShutdownEvent` means
// anything to the client itself.
//
// Reading is strict (keys exact, unknown keys skipped, a repeated key fails,
// integers in range and never written as floats) and takes an object, or an
// array whose first element is the tag and the rest the payload in
// declaration order. Members marked "optional" below may be absent or null and
// are written only with a value; "nullable" ones (only in FfmpegDownloadEvent)
// may be absent or null and are always written, null when empty; `paths` may
// be absent (not null) and is written only when not empty.
//
// Every function here is pure and may run on any thread at the same time.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelk::client {

// Wire names are the lower-case names: "downloading", ..., "cancelled".
enum class FfmpegDownloadState : std::uint8_t { Downloading, Installing, Complete, Error, Paused, Cancelled };
// "started", "sheet", "partial", "done", "error".
enum class TrickplayStatus : std::uint8_t { Started, Sheet, Partial, Done, Error };

struct LibraryUpdateEvent {
  std::string library_id;
  std::uint64_t files_added = 0;
  std::uint64_t files_removed = 0;
  std::int64_t timestamp = 0;
  bool operator==(const LibraryUpdateEvent&) const = default;
};

struct LibraryChangedEvent {
  std::string action;  // free text of the server's
  std::string library_id;
  std::optional<std::string> library_name;  // optional
  std::optional<std::string> library_path;  // optional
  std::optional<bool> enabled;              // optional
  std::int64_t timestamp = 0;
  bool operator==(const LibraryChangedEvent&) const = default;
};

struct ScanStartedEvent {
  std::string library_id;
  bool operator==(const ScanStartedEvent&) const = default;
};

struct ScanProgressEvent {
  std::string library_id;
  std::uint32_t files_scanned = 0;
  std::optional<std::uint32_t> total_files;  // optional
  std::optional<std::string> current_file;   // optional
  bool operator==(const ScanProgressEvent&) const = default;
};

struct EnrichmentStartedEvent {
  std::string library_id;
  std::uint32_t total = 0;
  bool operator==(const EnrichmentStartedEvent&) const = default;
};

struct EnrichmentBatchEvent {
  std::string library_id;
  std::uint32_t completed = 0;
  std::uint32_t total = 0;
  std::vector<std::string> paths;
  bool operator==(const EnrichmentBatchEvent&) const = default;
};

struct EnrichmentCompletedEvent {
  std::string library_id;
  std::uint32_t completed = 0;
  bool skipped = false;  // a flag, not a count
  bool operator==(const EnrichmentCompletedEvent&) const = default;
};

struct MatchingUnavailableEvent {
  std::string library_id;
  std::uint32_t completed = 0;
  std::uint32_t total = 0;
  bool operator==(const MatchingUnavailableEvent&) const = default;
};

struct AnalysisStartedEvent {
  std::uint32_t total = 0;
  bool operator==(const AnalysisStartedEvent&) const = default;
};

struct AnalysisProgressEvent {
  std::uint32_t analyzed = 0;
  std::uint32_t failed = 0;
  std::uint32_t total = 0;
  std::optional<std::string> current_file;  // optional
  bool operator==(const AnalysisProgressEvent&) const = default;
};

struct AnalysisCompletedEvent {
  std::uint32_t analyzed = 0;
  std::uint32_t failed = 0;
  std::uint32_t total = 0;
  bool operator==(const AnalysisCompletedEvent&) const = default;
};

struct FfmpegDownloadEvent {
  FfmpegDownloadState state = FfmpegDownloadState::Downloading;
  std::optional<float> progress;     // nullable; written in the float's shortest form
  std::optional<std::string> error;  // nullable
  std::optional<double> speed;       // nullable; units are the server's
  std::optional<double> eta;         // nullable
  std::int64_t timestamp = 0;
  bool operator==(const FfmpegDownloadEvent&) const = default;
};

struct StreamReadyEvent {
  std::string item_id;
  std::int64_t timestamp = 0;
  bool operator==(const StreamReadyEvent&) const = default;
};

struct TrickplayProgressEvent {
  std::string media_id;
  std::string track_id;
  std::uint32_t sealed_tiles = 0;
  std::uint32_t tile_count = 0;
  std::uint32_t sheets_sealed = 0;
  std::uint32_t sheet_count = 0;
  TrickplayStatus status = TrickplayStatus::Started;
  std::optional<std::string> error;  // optional
  bool operator==(const TrickplayProgressEvent&) const = default;
};

struct ConnectedEvent {
  bool operator==(const ConnectedEvent&) const = default;
};
struct ShutdownEvent {
  bool operator==(const ShutdownEvent&) const = default;
};

using ServerEvent =
    std::variant<LibraryUpdateEvent, LibraryChangedEvent, ScanStartedEvent, ScanProgressEvent, EnrichmentStartedEvent,
                 EnrichmentBatchEvent, EnrichmentCompletedEvent, MatchingUnavailableEvent, AnalysisStartedEvent,
                 AnalysisProgressEvent, AnalysisCompletedEvent, FfmpegDownloadEvent, StreamReadyEvent,
                 TrickplayProgressEvent, ConnectedEvent, ShutdownEvent>;

// The event's "type" value: "libraryUpdate", ..., "connected", "shutdown".
[[nodiscard]] std::string_view server_event_tag(const ServerEvent& event);

// Exactly one JSON value (white space around it allowed) read as an event, or
// the reason it is none: the parser's syntax message (with its line and
// column) or the record reader's text ("unknown variant `x`, expected one of
// `libraryUpdate`, ...", "missing field `itemId`", "invalid length 0, expected
// struct ScanStartedEvent with 1 element", ...), which carries no position.
[[nodiscard]] std::expected<ServerEvent, std::string> parse_server_event(std::string_view text);

// One WebSocket text frame: the event, or none after logging the warning
// "Unrecognized WS message (<reason>): <frame>" under Zelk::client::websocket.
// Never throws; the next frame is read afresh.
[[nodiscard]] std::optional<ServerEvent> read_server_event_frame(std::string_view frame) noexcept;

// The written form: "type" first, then the payload's keys in declaration order.
[[nodiscard]] nlohmann::ordered_json server_event_json(const ServerEvent& event);
// Appends the compact text of `server_event_json`.
void write_server_event(const ServerEvent& event, std::string& out);

// For logs: `LibraryUpdate(LibraryUpdateEvent { library_id: "l", files_added: 1, ... })`,
// `Connected` for the kinds without payload.
[[nodiscard]] std::string debug_text(const ServerEvent& event);
[[nodiscard]] std::string_view wire_name(FfmpegDownloadState state);
[[nodiscard]] std::string_view wire_name(TrickplayStatus status);
[[nodiscard]] std::string debug_text(FfmpegDownloadState state);  // "Downloading", ...
[[nodiscard]] std::string debug_text(TrickplayStatus status);     // "Started", ...

}  // namespace zelk::client
