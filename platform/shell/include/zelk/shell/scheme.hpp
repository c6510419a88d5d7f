#pragma once
// Custom URI schemes: a front end hands each request of a registered scheme to its handler
// together with a responder; the handler answers through the responder exactly once, from any
// thread and at any later time (typically from a task on the runtime).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelk::shell {

// Ordered, may repeat a name.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method = "GET";
  std::string uri{};
  HeaderList headers{};
  std::vector<std::uint8_t> body{};
};

struct SchemeResponse {
  int status = 200;
  HeaderList headers{};
  std::vector<std::uint8_t> body{};
};

// Copyable handle on one pending response; all copies share it. The first `respond` delivers;
// later calls fail with "responder already used" and deliver nothing. When the last copy goes
// away unanswered, a 500 response is delivered so that no request hangs.
class SchemeResponder {
 public:
  // `deliver` receives the one response, on the thread that answers (or drops) it.
  explicit SchemeResponder(std::function<void(SchemeResponse)> deliver);

  // Any thread.
  std::expected<void, std::string> respond(SchemeResponse response) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zelk::shell
