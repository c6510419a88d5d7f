#pragma once
// Surface activation: how the interface's acknowledgement of a freshly loaded
// plugin's web surface reaches the update transaction waiting for it.
//
// The transaction registers a one-shot waiter under its transaction id before
// it activates the plugin (so an early report is not lost) and holds a
// `SurfaceWaiterGuard` that removes the waiter whenever the run ends. The
// `report_surface_activation` command delivers the interface's report to the
// waiter with the same id. The broker's lock guards one map operation and is
// never held while sending or waiting. Every member: any thread, never blocks
// beyond that lock.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk/core/json/reader.hpp"
#include "zelk/core/oneshot.hpp"

namespace zelk::plugin_update {

struct SurfaceActivationReport {
  std::string tx_id;
  std::string plugin_id;
  bool ok = false;
  bool deferred = false;
  bool restart_required = false;
  std::optional<std::string> error;
  friend bool operator==(const SurfaceActivationReport&, const SurfaceActivationReport&) = default;
};

// Strict: an object, or an array of 3 to 6 values in field order; "struct
// SurfaceActivationReport" is the expected type in its errors.
const core::json::Reader<SurfaceActivationReport>& zelk_json_reader(std::type_identity<SurfaceActivationReport>);

[[nodiscard]] std::expected<SurfaceActivationReport, std::string> read_surface_activation_report(
    const nlohmann::ordered_json& value);

// "No pending surface activation for tx {}"
[[nodiscard]] std::string no_pending_surface_text(std::string_view tx_id);

class SurfaceActivationBroker {
 public:
  using Receiver = core::OneShotReceiver<SurfaceActivationReport>;

  // A new waiter for `tx_id`, run for `plugin_id`; one already there is
  // replaced and its receiver sees the channel closed.
  [[nodiscard]] Receiver register_surface_activation(std::string tx_id, std::string plugin_id);

  // Hands the report to its waiter (removed); success also when the receiver
  // stopped listening. No waiter for the id, or one for another plugin (which
  // stays), answers `no_pending_surface_text`.
  [[nodiscard]] std::expected<void, std::string> deliver_surface_activation(SurfaceActivationReport report);

  // Removes the waiter, if any; its receiver sees the channel closed.
  void cancel_surface_activation(std::string_view tx_id);

 private:
  struct Waiter {
    std::string plugin_id;
    core::OneShotSender<SurfaceActivationReport> sender;
  };
  std::mutex mutex_;  // guards waiters_ for one operation at a time
  std::map<std::string, Waiter, std::less<>> waiters_;
};

// Cancels the waiter of `tx_id` when dropped (a null broker does nothing).
class SurfaceWaiterGuard {
 public:
  SurfaceWaiterGuard(std::shared_ptr<SurfaceActivationBroker> broker, std::string tx_id)
      : broker_(std::move(broker)), tx_id_(std::move(tx_id)) {}
  SurfaceWaiterGuard(const SurfaceWaiterGuard&) = delete;
  SurfaceWaiterGuard& operator=(const SurfaceWaiterGuard&) = delete;
  ~SurfaceWaiterGuard() {
    if (broker_) broker_->cancel_surface_activation(tx_id_);
  }

 private:
  std::shared_ptr<SurfaceActivationBroker> broker_;
  std::string tx_id_;
};

}  // namespace zelk::plugin_update
