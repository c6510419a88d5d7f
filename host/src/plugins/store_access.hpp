#pragma once
// The plugin store as the runtime reaches it (invocation, dispatch, strikes):
// `PluginStoreAccess` over the shared store ("registryState").
//
// The start-up registers the store as `plugin_store::SharedPluginStore` once
// plugins are loaded; before that (and for a whole run whose start-up failed)
// `store_access_from_app` answers null. Every call takes the store's mutex for
// its own step only and releases it before returning. Any thread; blocking.

#include <memory>

#include "zelk/plugin_store/plugin_store.hpp"
#include "zelk/plugin_runtime/invoke.hpp"
#include "zelk/shell/app_handle.hpp"

namespace zelk::host {

class SharedStoreAccess final : public plugin_runtime::PluginStoreAccess {
 public:
  explicit SharedStoreAccess(std::shared_ptr<plugin_store::SharedPluginStore> store) : store_(std::move(store)) {}

  std::expected<std::optional<plugin_runtime::InvocationRefusal>, std::string> invocation_block(
      std::string_view plugin_id) override;
  std::optional<std::expected<std::optional<plugin_runtime::InvocationRefusal>, std::string>> try_invocation_block(
      std::string_view plugin_id) override;
  std::optional<std::expected<void, std::string>> quarantine(std::string_view plugin_id,
                                                            plugin_runtime::QuarantineCause cause,
                                                            std::string last_error) override;

 private:
  std::shared_ptr<plugin_store::SharedPluginStore> store_;
};

// The registered store's access, or null when no store is registered.
[[nodiscard]] std::shared_ptr<plugin_runtime::PluginStoreAccess> store_access_from_app(const shell::AppHandle& app);

}  // namespace zelk::host
