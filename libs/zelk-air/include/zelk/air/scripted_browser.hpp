#pragma once

// ScriptedMdnsBrowser: an MdnsBrowser for tests that delivers the notices a test
// pushes. Any thread.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelk/air/browser.hpp"

namespace zelk::air {

class ScriptedMdnsBrowser final : public MdnsBrowser {
public:
  // Every later browse() fails with `error`.
  void fail_browse(std::string error);

  // Sends to every open browse; false when none is open.
  bool push(const BrowseNotice& notice);

  // The service types browsed so far, in call order.
  std::vector<std::string> browsed() const;

  std::expected<NoticeReceiver, std::string> browse(std::string_view service_type) override;
  // Closes the channels without a SearchStopped, as a test scripts that notice itself.
  void stop() override;

private:
  // Guarded by `mutex_`.
  mutable std::mutex mutex_;
  std::optional<std::string> browse_error_;
  std::vector<std::string> browsed_;
  std::vector<core::Sender<BrowseNotice>> senders_;
};

}  // namespace zelk::air
