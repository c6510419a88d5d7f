/*
 * Pairs an update run that waits for a surface's activation acknowledgement with the report that
 * later arrives. A run registers a one-shot channel under its tx_id. deliver_surface_activation
 * hands a matching report to that channel and forgets the waiter, while cancel_surface_activation
 * forgets the waiter without sending a report. All three share waiters_ under mutex_, and each
 * displaced sender is dropped only after the lock is released.
 */
#include "zelk/plugin_update/surface.hpp"

#include <fmt/format.h>

namespace zelk::plugin_update {

// Maps the camelCase JSON keys onto the report. deferred, restartRequired and error are marked
// defaulted, so only txId, pluginId and ok must be present.
const core::json::Reader<SurfaceActivationReport>& zelk_json_reader(std::type_identity<SurfaceActivationReport>) {
  static const auto reader = core::json::RecordSpec<SurfaceActivationReport>("SurfaceActivationReport")
                                 .field("txId", &SurfaceActivationReport::tx_id)
                                 .field("pluginId", &SurfaceActivationReport::plugin_id)
                                 .field("ok", &SurfaceActivationReport::ok)
                                 .field("deferred", &SurfaceActivationReport::deferred)
                                 .defaulted()
                                 .field("restartRequired", &SurfaceActivationReport::restart_required)
                                 .defaulted()
                                 .field("error", &SurfaceActivationReport::error)
                                 .defaulted()
                                 .build();
  return reader;
}

std::expected<SurfaceActivationReport, std::string> read_surface_activation_report(const nlohmann::ordered_json& value) {
  return core::json::read_value<SurfaceActivationReport>(value, core::json::reader_of<SurfaceActivationReport>());
}

std::string no_pending_surface_text(std::string_view tx_id) {
  return fmt::format("No pending surface activation for tx {}", tx_id);
}

// A second registration for the same tx_id replaces the first waiter. The displaced sender is
// destroyed when replaced goes out of scope, and the first receiver then sees the channel closed.
SurfaceActivationBroker::Receiver SurfaceActivationBroker::register_surface_activation(std::string tx_id,
                                                                                       std::string plugin_id) {
  auto [sender, receiver] = core::make_oneshot<SurfaceActivationReport>();
  std::optional<Waiter> replaced;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = waiters_.try_emplace(std::move(tx_id));
    if (!inserted) replaced.emplace(std::move(it->second));
    it->second = Waiter{std::move(plugin_id), std::move(sender)};
  }
  return std::move(receiver);  // `replaced` drops its sender outside the lock
}

std::expected<void, std::string> SurfaceActivationBroker::deliver_surface_activation(SurfaceActivationReport report) {
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    // The lookup is by tx_id, and the report's plugin_id must also match the registered one.
    auto found = waiters_.find(report.tx_id);
    // A report naming another plugin is not this run's acknowledgement; the run keeps waiting.
    if (found == waiters_.end() || found->second.plugin_id != report.plugin_id)
      return std::unexpected(no_pending_surface_text(report.tx_id));
    // The waiter is erased under the lock, so a report can reach a given registration only once; a
    // repeated delivery gets the no-pending error.
    waiter.emplace(std::move(found->second));
    waiters_.erase(found);
  }
  (void)waiter->sender.send(std::move(report));  // a receiver that stopped listening drops it
  return {};
}

// removed is declared before the lock guard, so it is destroyed after the guard unlocks and its
// sender is dropped outside the lock. An unknown tx_id does nothing.
void SurfaceActivationBroker::cancel_surface_activation(std::string_view tx_id) {
  std::optional<Waiter> removed;
  std::lock_guard lock(mutex_);
  auto found = waiters_.find(tx_id);
  if (found == waiters_.end()) return;
  removed.emplace(std::move(found->second));
  waiters_.erase(found);
}

}  // namespace zelk::plugin_update
