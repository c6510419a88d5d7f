#include "session_events.hpp"

#include <cmath>

namespace zelk::downloads {

using plugin_api::DownloadInfo;
using Status = plugin_api::DownloadStatus;

std::string_view session_event_name(SessionEvent event) {
  switch (event) {
    case SessionEvent::Started: return "download:session_started";
    case SessionEvent::Progress: return "download:session_progress";
    case SessionEvent::Completed: return "download:session_completed";
    case SessionEvent::Failed: break;
  }
  return "download:session_failed";
}

bool session_changed(const DownloadInfo& previous, const DownloadInfo& next) {
  // In 32-bit floats, as the field is; a NaN difference compares false, so it is no change.
  const float moved = std::fabs(next.progress_percent - previous.progress_percent);
  return previous.downloaded_bytes != next.downloaded_bytes || moved > 0.01f || previous.status != next.status ||
         previous.download_speed != next.download_speed ||
         previous.average_download_speed != next.average_download_speed ||
         previous.upload_speed != next.upload_speed || previous.eta_seconds != next.eta_seconds;
}

std::vector<SessionEvent> session_events(const DownloadInfo* previous, bool latched, const DownloadInfo& next) {
  using enum SessionEvent;
  const auto progress_if_changed = [&] {
    return session_changed(*previous, next) ? std::vector{Progress} : std::vector<SessionEvent>{};
  };
  switch (next.status) {
    case Status::Queued:
    case Status::Verifying:
      if (previous == nullptr) return {Started, Progress};
      return progress_if_changed();
    case Status::Downloading:
      if (previous == nullptr) return {Started, Progress};
      // Coming back from a pause or a failure counts as a new start.
      if (previous->status == Status::Paused || previous->status == Status::Failed) return {Started, Progress};
      return progress_if_changed();
    case Status::Paused:
      if (previous == nullptr) return {Progress};
      return progress_if_changed();
    case Status::Completed:
      // A first report that is already complete announces nothing; it latches all the same.
      if (previous == nullptr || latched || previous->status == Status::Completed) return {};
      return {Completed};
    case Status::Failed:
      if (previous != nullptr && previous->status == Status::Failed) return {};
      return {Failed};
  }
  return {};
}

}  // namespace zelk::downloads
