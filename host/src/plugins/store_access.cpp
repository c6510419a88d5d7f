/*
 * Answers the runtime's store questions by locking the shared plugin store for a single step each
 * time: whether a plugin's invocation is blocked (waiting or not waiting for the lock), and
 * quarantining a plugin. A store block becomes an `InvocationRefusal` with the block's reason and
 * message. No block becomes an empty optional, and a lock error becomes the error text.
 */
#include "plugins/store_access.hpp"

namespace zelk::host {

namespace {

using Asked = std::expected<std::optional<plugin_runtime::InvocationRefusal>, std::string>;

// Shared by the waiting and non-waiting paths; the caller passes a store it has already locked.
Asked block_of(const plugin_store::PluginStore& store, std::string_view plugin_id) {
  auto block = plugin_store::plugin_invocation_block(store, plugin_id);
  if (!block) return std::optional<plugin_runtime::InvocationRefusal>{};
  return plugin_runtime::InvocationRefusal{block->reason, std::move(block->message)};
}

}  // namespace

Asked SharedStoreAccess::invocation_block(std::string_view plugin_id) {
  auto store = plugin_store::lock_plugin_store(*store_);
  if (!store) return std::unexpected(std::move(store).error());
  return block_of(**store, plugin_id);
}

// Three answers: nullopt when the lock is not free at once, the lock's error text when locking
// fails, otherwise the block answer.
std::optional<Asked> SharedStoreAccess::try_invocation_block(std::string_view plugin_id) {
  auto store = plugin_store::try_lock_plugin_store(*store_);
  if (!store) return std::nullopt;
  if (!*store) return Asked(std::unexpected(std::move(*store).error()));
  return block_of(***store, plugin_id);
}

std::optional<std::expected<void, std::string>> SharedStoreAccess::quarantine(std::string_view plugin_id,
                                                                               plugin_runtime::QuarantineCause cause,
                                                                               std::string last_error) {
  // When the lock cannot be had, the caller gets nullopt (no answer) rather than an error.
  auto store = store_->lock();
  if (!store) return std::nullopt;
  // Every cause other than Timeout is stored as RuntimePanic.
  const auto reason = cause == plugin_runtime::QuarantineCause::Timeout ? plugin_store::QuarantineReason::Timeout
                                                                 : plugin_store::QuarantineReason::RuntimePanic;
  return plugin_store::quarantine_plugin_in_store(**store, plugin_id, reason, std::move(last_error));
}

std::shared_ptr<plugin_runtime::PluginStoreAccess> store_access_from_app(const shell::AppHandle& app) {
  auto store = app.try_state<plugin_store::SharedPluginStore>();
  if (!store) return nullptr;
  return std::make_shared<SharedStoreAccess>(std::move(store));
}

}  // namespace zelk::host
