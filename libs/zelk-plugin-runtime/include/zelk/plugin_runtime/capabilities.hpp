#pragma once
// The capability list every plugin context shares, and the dispatcher slot.
//
// Capabilities: records that plugins offer each other, matched by (`plugin_id`, `kind`). The
// host never interprets the kinds or the paths; it stores, matches and copies them. The list
// keeps registration order and at most one record per (plugin_id, kind); lookups answer with
// the first record of a kind, so the plugin that registered it first keeps answering until it
// unloads or registers the kind again.
//
// Both objects are shared (std::shared_ptr) by every context; all entries are callable from any
// thread. Each holds its own lock only for the copy, scan or swap; neither lock is taken while
// the other is held.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/plugin_runtime/host_services.hpp"

namespace zelk::plugin_runtime {

struct PluginCapabilityInfo {
  std::string plugin_id;  // the offering plugin; registration and removal match on it
  std::optional<std::filesystem::path> primary_path;
  std::optional<std::filesystem::path> secondary_path;
  std::uint8_t kind = 0;
  bool operator==(const PluginCapabilityInfo&) const = default;
};

class CapabilityRegistry {
 public:
  // Replaces the record of the same (plugin_id, kind), moving it to the end.
  void register_capability(PluginCapabilityInfo info);
  // A copy of the first record of `kind`.
  [[nodiscard]] std::optional<PluginCapabilityInfo> find_capability(std::uint8_t kind) const;
  // Drops every record of `plugin_id`, keeping the others in order.
  void remove_plugin_capabilities(std::string_view plugin_id);
  // A copy of the whole list in order.
  [[nodiscard]] std::vector<PluginCapabilityInfo> snapshot() const;

 private:
  mutable std::mutex mutex_;  // guards records_
  std::vector<PluginCapabilityInfo> records_;
};

// Free-function form used by the unload path.
void remove_plugin_capabilities(CapabilityRegistry& registry, std::string_view plugin_id);

// The shared optional dispatcher behind a read-write lock.
class DispatcherSlot {
 public:
  // The installed dispatcher, or nullptr.
  [[nodiscard]] std::shared_ptr<PluginDispatcher> current() const;
  // Installs or replaces (nullptr empties the slot); returns the previous one.
  std::shared_ptr<PluginDispatcher> install(std::shared_ptr<PluginDispatcher> dispatcher);

 private:
  mutable std::shared_mutex mutex_;  // guards dispatcher_
  std::shared_ptr<PluginDispatcher> dispatcher_;
};

}  // namespace zelk::plugin_runtime
