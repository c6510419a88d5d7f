/*
 * Runs an App on its own thread so a caller can drive it and wait on it. Two shared futures carry
 * results out. `ready_` turns true on the first Ready event, or false if run returns without one,
 * and `outcome_` holds what run returned. The destructor asks a still-running app to exit with
 * code 0 and then joins.
 */
#include "zelk/shell/headless.hpp"

#include <fmt/format.h>

namespace zelk::shell {

HeadlessRunner::HeadlessRunner(App& app, RunEventHandler handler) : handle_(app.handle()) {
  ready_future_ = ready_.get_future().share();
  std::promise<std::expected<RunOutcome, std::string>> done;
  outcome_ = done.get_future().share();
  // The thread uses `this` and `app` by reference, so both must outlive it; the destructor's join
  // covers `this`.
  thread_ = std::thread([this, &app, handler = std::move(handler), done = std::move(done)]() mutable {
    auto result = app.run([this, &handler](const AppHandle& h, const RunEvent& event) {
      if (handler) handler(h, event);
      // The exchange lets the ready promise be set only once: by the first Ready, or by the
      // fallback after run returns.
      if (std::holds_alternative<Ready>(event) && !ready_sent_.exchange(true)) ready_.set_value(true);
    });
    if (!ready_sent_.exchange(true)) ready_.set_value(false);
    done.set_value(std::move(result));
  });
}

HeadlessRunner::~HeadlessRunner() {
  if (!thread_.joinable()) return;
  // The outcome is polled with a zero timeout; exit is requested only while run has not finished.
  if (outcome_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) handle_.exit(0);
  thread_.join();
}

bool HeadlessRunner::wait_ready(std::chrono::milliseconds timeout) {
  // False both on timeout and when run ended without a Ready event; a shared future can be read
  // repeatedly.
  return ready_future_.wait_for(timeout) == std::future_status::ready && ready_future_.get();
}

std::optional<std::expected<RunOutcome, std::string>> HeadlessRunner::wait_exit(std::chrono::milliseconds timeout) {
  if (outcome_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return outcome_.get();
}

CommandResult HeadlessRunner::invoke(InvokeRequest request, std::chrono::milliseconds timeout) const {
  // The promise is shared so a reply arriving after a timeout still has a live promise to set. The
  // command name is copied first because the request is moved away.
  auto reply = std::make_shared<std::promise<CommandResult>>();
  auto future = reply->get_future();
  std::string cmd = request.cmd;
  handle_.invoke(std::move(request), [reply](CommandResult result) { reply->set_value(std::move(result)); });
  if (future.wait_for(timeout) != std::future_status::ready)
    return std::unexpected(fmt::format("timed out waiting for {}", cmd));
  return future.get();
}

}  // namespace zelk::shell
