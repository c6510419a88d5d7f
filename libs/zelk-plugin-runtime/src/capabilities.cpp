/*
 * Keeps the process's capability records and its current dispatcher, each behind its own lock,
 * held only for one copy, lookup or swap.
 */
#include "zelk/plugin_runtime/capabilities.hpp"

#include <algorithm>

// Neither lock here can be observed poisoned (C++ locks release on unwind), so the lookups have
// no poisoned branch.

namespace zelk::plugin_runtime {

void CapabilityRegistry::register_capability(PluginCapabilityInfo info) {
  std::lock_guard lock(mutex_);
  // Each plugin keeps one record per kind: the old record is dropped and the new one is appended
  // at the end.
  std::erase_if(records_, [&](const PluginCapabilityInfo& r) { return r.plugin_id == info.plugin_id && r.kind == info.kind; });
  records_.push_back(std::move(info));
}

std::optional<PluginCapabilityInfo> CapabilityRegistry::find_capability(std::uint8_t kind) const {
  std::lock_guard lock(mutex_);
  // The first record of the kind wins. For example, if A and then B register kind 1 and A
  // registers again, the order becomes B, A and B is found.
  auto it = std::ranges::find(records_, kind, &PluginCapabilityInfo::kind);
  if (it == records_.end()) return std::nullopt;
  return *it;
}

void CapabilityRegistry::remove_plugin_capabilities(std::string_view plugin_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(records_, [&](const PluginCapabilityInfo& r) { return r.plugin_id == plugin_id; });
}

std::vector<PluginCapabilityInfo> CapabilityRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void remove_plugin_capabilities(CapabilityRegistry& registry, std::string_view plugin_id) {
  registry.remove_plugin_capabilities(plugin_id);
}

std::shared_ptr<PluginDispatcher> DispatcherSlot::current() const {
  std::shared_lock lock(mutex_);
  return dispatcher_;
}

std::shared_ptr<PluginDispatcher> DispatcherSlot::install(std::shared_ptr<PluginDispatcher> dispatcher) {
  std::unique_lock lock(mutex_);
  // Returns the dispatcher it replaced.
  std::swap(dispatcher_, dispatcher);
  return dispatcher;
}

}  // namespace zelk::plugin_runtime
