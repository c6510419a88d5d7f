#pragma once
// Which download session events one report sends: the transition rules of the registry.
// Pure functions; any thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "zelk/plugin_api/download.hpp"

namespace zelk::downloads {

enum class SessionEvent : std::uint8_t { Started, Progress, Completed, Failed };

// "download:session_started", "download:session_progress", ...
[[nodiscard]] std::string_view session_event_name(SessionEvent event);

// Whether `next` differs from `previous` in a field the interface shows as progress: the byte
// count, the status, the speeds, the remaining time, or the percentage by more than 0.01
// (name, sizes, creation time, custom data and plugin id do not count).
[[nodiscard]] bool session_changed(const plugin_api::DownloadInfo& previous, const plugin_api::DownloadInfo& next);

// The events of reporting `next`, in sending order. `previous` is the stored record (null for
// a first report); `latched` says the session's completion was announced already.
[[nodiscard]] std::vector<SessionEvent> session_events(const plugin_api::DownloadInfo* previous, bool latched,
                                                       const plugin_api::DownloadInfo& next);

}  // namespace zelk::downloads
