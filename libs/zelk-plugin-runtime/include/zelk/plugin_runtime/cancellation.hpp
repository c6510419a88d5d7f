#pragma once
// The one cancellation slot of the marketplace download, held as shared application state.
//
// A download takes a fresh flag with `begin_download_cancellation` (which stops the download
// that held the slot before) and polls it without a lock; when it ends it clears the slot with
// its own flag, so a first download that ends after a second one began leaves the second's flag
// in place. The slot's mutex is held only for the swap, take or clear. Any thread.

#include <atomic>
#include <memory>
#include <mutex>

namespace zelk::plugin_runtime {

// Set true to ask the download holding it to stop.
using DownloadCancelFlag = std::shared_ptr<std::atomic<bool>>;

class DownloadCancellationSlot {
 public:
  DownloadCancelFlag begin();
  void clear(const DownloadCancelFlag& own);
  bool cancel_active();

 private:
  std::mutex mutex_;  // guards flag_
  DownloadCancelFlag flag_;
};

// A new flag, false, installed in the slot; an earlier flag is set true first.
[[nodiscard]] DownloadCancelFlag begin_download_cancellation(DownloadCancellationSlot& slot);
// Removes `own` from the slot if it is still the installed flag (without setting it).
void clear_download_cancellation(DownloadCancellationSlot& slot, const DownloadCancelFlag& own);
// Takes the installed flag out and sets it; false when no download held the slot.
bool cancel_active_plugin_download(DownloadCancellationSlot& slot);

}  // namespace zelk::plugin_runtime
