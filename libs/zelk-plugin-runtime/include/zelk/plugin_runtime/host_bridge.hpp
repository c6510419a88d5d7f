#pragma once
// The C host table a plugin receives at `initialize`, over a PluginContext.
//
// `make_plugin_host` moves a (scoped) context into a heap handle and returns
// the contract's `PluginHost`: the handle's address and the table of its 21
// operations, each forwarding to the context. The plugin owns the handle and
// releases it once. Every entry may be called from any thread and catches
// whatever the host side throws: an entry with a result reports it as the
// panicked outcome, the others log it. Service views (event bus, downloads,
// catalogue, dispatcher, slot) are owned handles of their own that keep the
// service alive until released. Asynchronous host services (guess_content,
// dispatch_command) run on the application's runtime and complete the
// plugin's completion from there.

#include "zelk/plugin_api/abi.h"
#include "zelk/plugin_runtime/context.hpp"

namespace zelk::plugin_runtime {

// Owned by the caller until handed to a plugin; release with
// `host.table->release(host.self)`.
[[nodiscard]] plugin_api::PluginHost make_plugin_host(PluginContext context);

// The context behind a handle made here (for host-side code and tests).
[[nodiscard]] const PluginContext& plugin_host_context(const plugin_api::PluginHost& host);

}  // namespace zelk::plugin_runtime
