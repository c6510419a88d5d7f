/*
 * Test double for MdnsBrowser with one mutex over all state. browse() records each requested type,
 * even when fail_browse has set an error for it to return, and keeps each channel's sender so
 * push() can fan notices out and stop() can close them all.
 */
#include "zelk/air/scripted_browser.hpp"

namespace zelk::air {

void ScriptedMdnsBrowser::fail_browse(std::string error) {
  std::lock_guard lock(mutex_);
  browse_error_ = std::move(error);
}

bool ScriptedMdnsBrowser::push(const BrowseNotice& notice) {
  std::lock_guard lock(mutex_);
  bool sent = false;
  // send runs before the ||, so every sender gets the notice even after one has accepted it.
  for (const auto& tx : senders_) sent = tx.send(notice) || sent;
  return sent;
}

std::vector<std::string> ScriptedMdnsBrowser::browsed() const {
  std::lock_guard lock(mutex_);
  return browsed_;
}

std::expected<NoticeReceiver, std::string> ScriptedMdnsBrowser::browse(std::string_view service_type) {
  std::lock_guard lock(mutex_);
  browsed_.emplace_back(service_type);
  if (browse_error_) return std::unexpected(*browse_error_);
  auto [tx, rx] = core::make_channel<BrowseNotice>();
  senders_.push_back(tx);
  return rx;
}

void ScriptedMdnsBrowser::stop() {
  std::lock_guard lock(mutex_);
  for (const auto& tx : senders_) tx.close();
  senders_.clear();
}

}  // namespace zelk::air
