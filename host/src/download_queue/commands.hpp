#pragma once
// The download-queue commands: `enqueue_download`, `list_queue_items`,
// `list_queue_items_by_plugin`, `retry_queued_download`, `cancel_queued_download`. Thin and
// synchronous (main thread) over the queue store; its error texts pass through unchanged.

#include "zelk/shell/invoke.hpp"

namespace zelk::host {

// Main thread, while the table is built.
void add_download_queue_commands(shell::CommandSet& table);

}  // namespace zelk::host
