#include "zelk/plugin_runtime/cancellation.hpp"

namespace zelk::plugin_runtime {

DownloadCancelFlag DownloadCancellationSlot::begin() {
  auto fresh = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  if (flag_) flag_->store(true);
  flag_ = fresh;
  return fresh;
}

void DownloadCancellationSlot::clear(const DownloadCancelFlag& own) {
  // Only the caller's own flag: a download that ends after a newer one began must not leave
  // the newer one uncancellable.
  std::lock_guard lock(mutex_);
  if (own && flag_ == own) flag_.reset();
}

bool DownloadCancellationSlot::cancel_active() {
  DownloadCancelFlag taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(flag_);
  }
  if (!taken) return false;
  taken->store(true);
  return true;
}

DownloadCancelFlag begin_download_cancellation(DownloadCancellationSlot& slot) { return slot.begin(); }

void clear_download_cancellation(DownloadCancellationSlot& slot, const DownloadCancelFlag& own) { slot.clear(own); }

bool cancel_active_plugin_download(DownloadCancellationSlot& slot) { return slot.cancel_active(); }

}  // namespace zelk::plugin_runtime
