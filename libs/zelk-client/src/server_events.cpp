/*
 * Reads, writes and renders the server's push events, with one variant alternative per kind. Each
 * kind has a tag in kTags at its variant index and, unless it carries no payload, a record table.
 * event_reader folds tags and tables into one tagged reader, built once. server_event_json writes
 * the tag under "type", followed by the payload's members in the same object, and debug_text
 * renders the capitalised tag with the record. The two enumerations are read and written through
 * their name arrays, where an array position equals the enumerator's value.
 */
#include "zelk/client/server_events.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <utility>

#include "record_table.hpp"
#include "zelk/core/logging.hpp"

namespace zelk::client {

namespace {

using detail::field;
using detail::table;

// In the variant's order; each kind's name is its tag with a capital first letter.
constexpr std::array<std::string_view, std::variant_size_v<ServerEvent>> kTags = {"libraryUpdate",
                                                                                  "libraryChanged",
                                                                                  "scanStarted",
                                                                                  "scanProgress",
                                                                                  "enrichmentStarted",
                                                                                  "enrichmentBatch",
                                                                                  "enrichmentCompleted",
                                                                                  "matchingUnavailable",
                                                                                  "analysisStarted",
                                                                                  "analysisProgress",
                                                                                  "analysisCompleted",
                                                                                  "ffmpegDownload",
                                                                                  "streamReady",
                                                                                  "trickplayProgress",
                                                                                  "connected",
                                                                                  "shutdown"};

// Position is the enumerator's value: names_reader maps names[i] to E(i) and wire_name indexes by
// the value, so the order must follow the enumerator values. A value past the end makes wire_name
// throw std::out_of_range.
constexpr std::array<std::string_view, 6> kDownloadStates = {
    "downloading", "installing", "complete", "error", "paused", "cancelled"};
// Same rule here: "sheet" at position 1 reads as the TrickplayStatus with value 1.
constexpr std::array<std::string_view, 5> kTrickplayStatuses = {"started", "sheet", "partial", "done", "error"};

// The two u64 counters name their expectation "usize", as the server's texts do.
json::Reader<std::uint64_t> usize() {
  // Built once on the first call. Each call returns a copy, because read_with takes a function
  // that returns a Reader by value.
  static const auto r = json::u64_reader("usize");
  return r;
}

// Registers each name as a unit variant of E whose value is its array position, so names[0] reads
// as E(0).
template <class E, std::size_t N>
json::Reader<E> names_reader(std::string type_name, const std::array<std::string_view, N>& names) {
  json::EnumSpec<E> spec(std::move(type_name));
  for (std::size_t i = 0; i < N; ++i) spec.unit(std::string(names[i]), static_cast<E>(i));
  return spec.build();
}

// Only an ASCII lowercase first byte changes: "scanStarted" becomes "ScanStarted". An empty
// string, or one starting with a digit or a non-ASCII byte, comes back unchanged.
std::string capitalised(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

// Found by the kit's reader lookup for the enumeration members.
const json::Reader<FfmpegDownloadState>& zelk_json_reader(std::type_identity<FfmpegDownloadState>) {
  // Static local, so the reader is built once on first use and the returned reference stays valid
  // afterwards.
  static const auto r = names_reader<FfmpegDownloadState>("FfmpegDownloadState", kDownloadStates);
  return r;
}
// Same pattern for the trickplay status names.
const json::Reader<TrickplayStatus>& zelk_json_reader(std::type_identity<TrickplayStatus>) {
  static const auto r = names_reader<TrickplayStatus>("TrickplayStatus", kTrickplayStatuses);
  return r;
}

namespace {

// "optional" members: absent, null or left off the array form are none; written only when set.
template <class Rec, class M>
constexpr auto optional_member(std::string_view key, M Rec::*member, std::string_view name) {
  // Combines defaulted reading with when_set writing. Unlike the optional() members of
  // kFfmpegDownload, an empty member produces no key at all rather than a null.
  return field(key, member).named(name).defaulted().when_set();
}

// Keys are the camelCase wire names, and named() supplies the snake_case member names for debug
// text. Both file counters read through usize instead of the default reader.
constexpr auto kLibraryUpdate = table<LibraryUpdateEvent>("LibraryUpdateEvent",
    field("libraryId", &LibraryUpdateEvent::library_id).named("library_id"),
    field("filesAdded", &LibraryUpdateEvent::files_added).named("files_added").read_with(usize),
    field("filesRemoved", &LibraryUpdateEvent::files_removed).named("files_removed").read_with(usize),
    field("timestamp", &LibraryUpdateEvent::timestamp));

// action, libraryId and timestamp are required. The name, path and enabled flag may be missing,
// and are then left out when written back.
constexpr auto kLibraryChanged = table<LibraryChangedEvent>("LibraryChangedEvent",
    field("action", &LibraryChangedEvent::action),
    field("libraryId", &LibraryChangedEvent::library_id).named("library_id"),
    optional_member("libraryName", &LibraryChangedEvent::library_name, "library_name"),
    optional_member("libraryPath", &LibraryChangedEvent::library_path, "library_path"),
    optional_member("enabled", &LibraryChangedEvent::enabled, "enabled"),
    field("timestamp", &LibraryChangedEvent::timestamp));

constexpr auto kScanStarted = table<ScanStartedEvent>("ScanStartedEvent",
    field("libraryId", &ScanStartedEvent::library_id).named("library_id"));

constexpr auto kScanProgress = table<ScanProgressEvent>("ScanProgressEvent",
    field("libraryId", &ScanProgressEvent::library_id).named("library_id"),
    field("filesScanned", &ScanProgressEvent::files_scanned).named("files_scanned"),
    optional_member("totalFiles", &ScanProgressEvent::total_files, "total_files"),
    optional_member("currentFile", &ScanProgressEvent::current_file, "current_file"));

constexpr auto kEnrichmentStarted = table<EnrichmentStartedEvent>("EnrichmentStartedEvent",
    field("libraryId", &EnrichmentStartedEvent::library_id).named("library_id"),
    field("total", &EnrichmentStartedEvent::total));

// paths is the only member that may be missing; the counts are required.
constexpr auto kEnrichmentBatch = table<EnrichmentBatchEvent>("EnrichmentBatchEvent",
    field("libraryId", &EnrichmentBatchEvent::library_id).named("library_id"),
    field("completed", &EnrichmentBatchEvent::completed),
    field("total", &EnrichmentBatchEvent::total),
    optional_member("paths", &EnrichmentBatchEvent::paths, "paths"));

constexpr auto kEnrichmentCompleted = table<EnrichmentCompletedEvent>("EnrichmentCompletedEvent",
    field("libraryId", &EnrichmentCompletedEvent::library_id).named("library_id"),
    field("completed", &EnrichmentCompletedEvent::completed),
    field("skipped", &EnrichmentCompletedEvent::skipped));

constexpr auto kMatchingUnavailable = table<MatchingUnavailableEvent>("MatchingUnavailableEvent",
    field("libraryId", &MatchingUnavailableEvent::library_id).named("library_id"),
    field("completed", &MatchingUnavailableEvent::completed),
    field("total", &MatchingUnavailableEvent::total));

constexpr auto kAnalysisStarted = table<AnalysisStartedEvent>("AnalysisStartedEvent",
    field("total", &AnalysisStartedEvent::total));

constexpr auto kAnalysisProgress = table<AnalysisProgressEvent>("AnalysisProgressEvent",
    field("analyzed", &AnalysisProgressEvent::analyzed),
    field("failed", &AnalysisProgressEvent::failed),
    field("total", &AnalysisProgressEvent::total),
    optional_member("currentFile", &AnalysisProgressEvent::current_file, "current_file"));

constexpr auto kAnalysisCompleted = table<AnalysisCompletedEvent>("AnalysisCompletedEvent",
    field("analyzed", &AnalysisCompletedEvent::analyzed),
    field("failed", &AnalysisCompletedEvent::failed),
    field("total", &AnalysisCompletedEvent::total));

// The one record whose empty members are written as null.
constexpr auto kFfmpegDownload = table<FfmpegDownloadEvent>("FfmpegDownloadEvent",
    field("state", &FfmpegDownloadEvent::state),
    field("progress", &FfmpegDownloadEvent::progress).optional(),
    field("error", &FfmpegDownloadEvent::error).optional(),
    field("speed", &FfmpegDownloadEvent::speed).optional(),
    field("eta", &FfmpegDownloadEvent::eta).optional(),
    field("timestamp", &FfmpegDownloadEvent::timestamp));

constexpr auto kStreamReady = table<StreamReadyEvent>("StreamReadyEvent",
    field("itemId", &StreamReadyEvent::item_id).named("item_id"),
    field("timestamp", &StreamReadyEvent::timestamp));

// Eight members in wire order, and only error is left out when empty. status reads through the
// TrickplayStatus reader defined above.
constexpr auto kTrickplayProgress = table<TrickplayProgressEvent>("TrickplayProgressEvent",
    field("mediaId", &TrickplayProgressEvent::media_id).named("media_id"),
    field("trackId", &TrickplayProgressEvent::track_id).named("track_id"),
    field("sealedTiles", &TrickplayProgressEvent::sealed_tiles).named("sealed_tiles"),
    field("tileCount", &TrickplayProgressEvent::tile_count).named("tile_count"),
    field("sheetsSealed", &TrickplayProgressEvent::sheets_sealed).named("sheets_sealed"),
    field("sheetCount", &TrickplayProgressEvent::sheet_count).named("sheet_count"),
    field("status", &TrickplayProgressEvent::status),
    optional_member("error", &TrickplayProgressEvent::error, "error"));

// Which table describes each payload record; the kinds without payload have none.
constexpr const auto& table_of(std::type_identity<LibraryUpdateEvent>) { return kLibraryUpdate; }
// Overloads chosen by std::type_identity, so a template can ask for a payload's table by type.
// build_event_reader, server_event_json and debug_text all go through them, so one table serves
// reading, writing and debug output.
constexpr const auto& table_of(std::type_identity<LibraryChangedEvent>) { return kLibraryChanged; }
constexpr const auto& table_of(std::type_identity<ScanStartedEvent>) { return kScanStarted; }
constexpr const auto& table_of(std::type_identity<ScanProgressEvent>) { return kScanProgress; }
constexpr const auto& table_of(std::type_identity<EnrichmentStartedEvent>) { return kEnrichmentStarted; }
constexpr const auto& table_of(std::type_identity<EnrichmentBatchEvent>) { return kEnrichmentBatch; }
constexpr const auto& table_of(std::type_identity<EnrichmentCompletedEvent>) { return kEnrichmentCompleted; }
constexpr const auto& table_of(std::type_identity<MatchingUnavailableEvent>) { return kMatchingUnavailable; }
constexpr const auto& table_of(std::type_identity<AnalysisStartedEvent>) { return kAnalysisStarted; }
constexpr const auto& table_of(std::type_identity<AnalysisProgressEvent>) { return kAnalysisProgress; }
constexpr const auto& table_of(std::type_identity<AnalysisCompletedEvent>) { return kAnalysisCompleted; }
constexpr const auto& table_of(std::type_identity<FfmpegDownloadEvent>) { return kFfmpegDownload; }
constexpr const auto& table_of(std::type_identity<StreamReadyEvent>) { return kStreamReady; }
constexpr const auto& table_of(std::type_identity<TrickplayProgressEvent>) { return kTrickplayProgress; }

// The two unit kinds have no table_of overload. Every other alternative needs one, or the if
// constexpr branches that call table_of fail to compile.
template <class P>
constexpr bool has_payload = !std::is_same_v<P, ConnectedEvent> && !std::is_same_v<P, ShutdownEvent>;

// The fold runs add once per variant index, in index order, so tags are registered in kTags order.
template <std::size_t... I>
json::Reader<ServerEvent> build_event_reader(std::index_sequence<I...>) {
  json::TaggedSpec<ServerEvent> spec("ServerEvent");
  auto add = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using P = std::variant_alternative_t<K, ServerEvent>;
    if constexpr (has_payload<P>) {
      // Payload kinds read their record with the table's reader and wrap the result by index.
      // std::in_place_index selects exactly alternative K, whatever the record type.
      spec.variant(std::string(kTags[K]), detail::build_reader(table_of(std::type_identity<P>{})), [](P&& p) {
        return ServerEvent(std::in_place_index<K>, std::move(p));
      });
    } else {
      // Unit kinds carry only the tag and always yield the same default-constructed alternative.
      spec.unit(std::string(kTags[K]), ServerEvent(std::in_place_index<K>));
    }
  };
  (add(std::integral_constant<std::size_t, I>{}), ...);
  return spec.build();
}

// Built once, on the first call, from every variant index from 0 to variant_size - 1. Later calls
// share it.
const json::Reader<ServerEvent>& event_reader() {
  static const auto r = build_event_reader(std::make_index_sequence<std::variant_size_v<ServerEvent>>{});
  return r;
}

}  // namespace

// Indexes the name array by the enumerator value; .at throws std::out_of_range for a value outside
// it.
std::string_view wire_name(FfmpegDownloadState state) { return kDownloadStates.at(static_cast<std::size_t>(state)); }
std::string_view wire_name(TrickplayStatus status) { return kTrickplayStatuses.at(static_cast<std::size_t>(status)); }
// Debug text is the wire name capitalised: "downloading" becomes "Downloading".
std::string debug_text(FfmpegDownloadState state) { return capitalised(wire_name(state)); }
std::string debug_text(TrickplayStatus status) { return capitalised(wire_name(status)); }

// The variant index picks the tag, so the order of kTags must match the alternatives.
std::string_view server_event_tag(const ServerEvent& event) { return kTags.at(event.index()); }

// Parses the whole text into a tree, then reads it with the shared tagged reader. Either failure
// comes back as the error string.
std::expected<ServerEvent, std::string> parse_server_event(std::string_view text) {
  return detail::read_document(text, event_reader());
}

// Returns none for a frame that fails to read, logging the reason together with the raw frame, so
// one bad message does not stop the caller's receive loop.
std::optional<ServerEvent> read_server_event_frame(std::string_view frame) noexcept {
  try {
    auto event = parse_server_event(frame);
    if (event) return std::move(*event);
    static const core::Logger log = core::logger("Zelk::client::websocket");
    log->warn("Unrecognized WS message ({}): {}", event.error(), frame);
  } catch (const std::exception&) {
    // Only allocation can fail here; the listener must go on with the next frame.
  }
  return std::nullopt;
}

// Builds one flat object with "type" first, since the JSON type is ordered. For example, a
// scanStarted event writes as {"type":"scanStarted","libraryId":...}, and connected writes just
// {"type":"connected"}.
Json server_event_json(const ServerEvent& event) {
  Json out = Json::object();
  out["type"] = std::string(server_event_tag(event));
  std::visit(
      [&]<class P>(const P& payload) {
        if constexpr (has_payload<P>) detail::write_fields(payload, table_of(std::type_identity<P>{}), out);
      },
      event);
  return out;
}

// Appends the compact text to out rather than replacing its contents.
void write_server_event(const ServerEvent& event, std::string& out) {
  json::append_compact(out, server_event_json(event));
}

// Produces, for example, ScanStarted(ScanStartedEvent { library_id: ... }) for payload kinds, and
// just Shutdown or Connected for the unit kinds.
std::string debug_text(const ServerEvent& event) {
  return std::visit(
      [&]<class P>(const P& payload) {
        std::string kind = capitalised(server_event_tag(event));
        if constexpr (has_payload<P>) {
          kind += '(' + detail::debug_record(payload, table_of(std::type_identity<P>{})) + ')';
        }
        return kind;
      },
      event);
}

}  // namespace zelk::client
