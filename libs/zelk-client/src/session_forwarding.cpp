/*
 * Forwards a connection's session events to an emit callback, with one forwarder running at a
 * time. start_session_event_forwarding aborts the previous forwarder, subscribes to the current
 * connection, spawns a coroutine on a fresh strand of the client's runtime, and records its
 * ForwarderTask in the facade's ForwardingSlot. The coroutine wraps each event in the session
 * payload. It stops on a receive error, on an abort, or after forwarding a disconnect. Aborting
 * sets a flag and cancels the pending receive through a cancellation signal emitted on the task's
 * strand.
 */
#include "zelk/client/session_forwarding.hpp"

#include <atomic>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelk/core/logging.hpp"

namespace zelk::client {
namespace {

namespace asio = boost::asio;

const core::Logger& log() {
  static const core::Logger l = core::logger("Zelk::client::forwarding");
  return l;
}

}  // namespace

// One forwarder's abort: a flag read after every wait, and a cancellation of
// the wait in progress (emitted on the task's strand, where its slot lives).
class ForwarderTask {
 public:
  explicit ForwarderTask(asio::strand<asio::any_io_executor> strand) : strand_(std::move(strand)) {}

  void abort() {
    aborted_ = true;
    // The lambda holds its own copy of the shared signal, so it can still emit after the task
    // object is released. Posting to the strand runs emit where the slot is used.
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
  }
  [[nodiscard]] bool aborted() const { return aborted_; }
  [[nodiscard]] const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  [[nodiscard]] asio::cancellation_slot slot() const { return signal_->slot(); }

 private:
  // Set once at construction.
  asio::strand<asio::any_io_executor> strand_;
  // Shared, so the posted cancellation keeps the signal alive independently of the task.
  std::shared_ptr<asio::cancellation_signal> signal_ = std::make_shared<asio::cancellation_signal>();
  // Any thread.
  std::atomic<bool> aborted_{false};
};

namespace {

asio::awaitable<void> forward_session_events(EmitEvent emit, core::BroadcastReceiver<SessionEvent> events,
                                             std::string source, std::shared_ptr<ForwarderTask> task) {
  for (;;) {
    auto [ec, next] = co_await events.async_receive(asio::as_tuple(asio::use_awaitable));
    // Checked after every wait, so an abort that lands while an event is arriving still ends the
    // loop before that event is emitted.
    if (ec || task->aborted()) co_return;
    if (!next) {
      // A lagged receiver has lost messages but stays usable, so forwarding continues. Any other
      // receive error ends it.
      if (!next.error().is_lagged()) co_return;
      log()->warn("zelk:session_event forwarding lagged by {} messages", next.error().missed);
      continue;
    }
    // A failed emit is only logged; the loop goes on with the next event.
    if (auto sent = emit(kSessionEventName, session_event_payload(source, *next)); !sent)
      log()->warn("Failed to emit zelk:session_event: {}", sent.error());
    // The disconnect is emitted first, and then the coroutine returns.
    if (std::holds_alternative<SessionDisconnected>(*next)) co_return;
  }
}

}  // namespace

// Takes the task out under the lock and aborts it after unlocking, which leaves the slot empty.
void ForwardingSlot::abort_running() {
  std::shared_ptr<ForwarderTask> running;
  {
    std::lock_guard lock(mutex_);
    running = std::move(task_);
  }
  if (running) running->abort();
}

void ForwardingSlot::store(std::shared_ptr<ForwarderTask> task) {
  std::shared_ptr<ForwarderTask> replaced;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock and aborting outside it means a store aborts only the task it
    // replaced, never the new one.
    replaced = std::exchange(task_, std::move(task));
  }
  if (replaced) replaced->abort();
}

bool ForwardingSlot::running() const {
  std::lock_guard lock(mutex_);
  return task_ != nullptr;
}

void start_session_event_forwarding(const EmitEvent& emit, const ClientFacade& facade, std::string source) {
  // The previous forwarder is aborted even when the checks below return early. Afterwards the slot
  // is either empty or holds the new task.
  facade.forwarding->abort_running();
  if (source.empty()) {
    log()->warn("session event forwarding skipped: empty source");
    return;
  }
  auto connection = facade.client->peek_current_connection();
  auto runtime = facade.client->runtime();
  // With no current connection or no runtime, nothing starts and nothing is logged.
  if (!connection || !runtime) return;
  auto events = connection->subscribe_events();
  auto task = std::make_shared<ForwarderTask>(asio::make_strand(*runtime));
  // The spawned coroutine is bound to the task's cancellation slot, so the emit posted by abort
  // cancels a pending receive.
  asio::co_spawn(task->strand(), forward_session_events(emit, std::move(events), std::move(source), task),
                 asio::bind_cancellation_slot(task->slot(), asio::detached));
  // Stored only after spawning. If another start stores in between, this store aborts whichever
  // task it replaces.
  facade.forwarding->store(std::move(task));
}

}  // namespace zelk::client
