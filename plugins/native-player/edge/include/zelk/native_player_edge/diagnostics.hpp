#pragma once
// Diagnostics of the engine side: media URLs made fit for the log, and the
// compositor report that tells what the engine, the preview engines and the web
// view's transparency look like at one moment.

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk/native_player_edge/error.hpp"

namespace zelk::native_player_edge {

// The URL in its normalised form with every "ApiKey" and "api_key" query pair
// removed (names compared after form decoding, case included); a query left
// empty goes with its "?". A text that is not an absolute URL comes back as it
// is, except that such pairs in what follows its first "?" are still cut out,
// so no key reaches a log. Pure; any thread.
[[nodiscard]] std::string redact_url_for_log(std::string_view url);

// What the report shows of the live session: the engine and preview parts of
// its debug snapshot.
struct CompositorSnapshot {
  nlohmann::ordered_json engine;
  nlohmann::ordered_json preview;
};

// Where the report's parts come from. Each may be left empty: no snapshot reads
// as "no active session", no status as null.
struct CompositorSources {
  // The session's debug snapshot, or its error. Called on the caller's thread; may wait.
  std::function<std::expected<CompositorSnapshot, NativePlayerError>()> debug_snapshot;
  // The web view's transparency record. Called on the caller's thread.
  std::function<nlohmann::ordered_json()> compositing_status;
};

// One per plugin. The switch is atomic; the sources are set once at construction.
class CompositorDiagnostics {
 public:
  explicit CompositorDiagnostics(CompositorSources sources);

  // The automatic-dump switch, off at first. Any thread.
  void set_auto_compositor_dumps(bool enabled) { auto_dumps_.store(enabled); }
  [[nodiscard]] bool auto_compositor_dumps() const { return auto_dumps_.load(); }

  // The on-demand report as compact JSON: trigger, engine, preview,
  // webviewTransparency; or the snapshot's error, unchanged. Any thread.
  [[nodiscard]] std::expected<std::string, NativePlayerError> debug_compositor(std::string_view trigger) const;

  // With the switch on, logs the report without webviewTransparency (a failed
  // snapshot logs a debug "skipped" line); with it off, does nothing at all.
  // Runs on the engine's notification thread; never fails.
  void auto_compositor_dump(std::string_view trigger) const;

 private:
  [[nodiscard]] std::expected<CompositorSnapshot, NativePlayerError> snapshot() const;

  // Set once at construction.
  CompositorSources sources_;
  std::atomic<bool> auto_dumps_{false};
};

}  // namespace zelk::native_player_edge
