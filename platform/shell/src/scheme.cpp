/*
 * Wraps the callback that answers a custom-scheme request so the first answer goes through and
 * later ones are refused. Copies of a responder share one State. An atomic flag lets only the
 * first respond deliver. If the last copy is destroyed unanswered, the State's destructor sends a
 * 500 plain-text response instead.
 */
#include "zelk/shell/scheme.hpp"

#include <atomic>
#include <exception>

#include "log.hpp"

namespace zelk::shell {

struct SchemeResponder::State {
  explicit State(std::function<void(SchemeResponse)> d) : deliver(std::move(d)) {}
  // The last copy went away unanswered: answer for it so the request does not hang.
  ~State() {
    if (used.exchange(true)) return;
    std::string text = "scheme handler dropped the request without answering";
    send(SchemeResponse{500, {{"Content-Type", "text/plain"}}, {text.begin(), text.end()}});
  }
  // Exceptions from the callback are logged and swallowed; in the destructor an escaping exception
  // would end the process.
  void send(SchemeResponse response) {
    try {
      if (deliver) deliver(std::move(response));
    } catch (const std::exception& e) {
      shell_log()->error("scheme response delivery threw: {}", e.what());
    } catch (...) {
      shell_log()->error("scheme response delivery threw");
    }
  }
  std::function<void(SchemeResponse)> deliver;
  std::atomic<bool> used{false};
};

SchemeResponder::SchemeResponder(std::function<void(SchemeResponse)> deliver)
    : state_(std::make_shared<State>(std::move(deliver))) {}

std::expected<void, std::string> SchemeResponder::respond(SchemeResponse response) const {
  // Only the caller that flips the flag from false delivers; any later or concurrent call gets an
  // error.
  if (state_->used.exchange(true)) return std::unexpected(std::string("responder already used"));
  state_->send(std::move(response));
  return {};
}

// True once an answer was claimed, even if its delivery then threw.
bool SchemeResponder::answered() const { return state_->used.load(); }

}  // namespace zelk::shell
