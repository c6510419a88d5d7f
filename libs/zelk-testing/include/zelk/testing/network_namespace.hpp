#pragma once
// A network namespace of the test's own, so tests that multicast or broadcast never reach the
// machine's network: made with `ip netns add` (root), loopback up with multicast, and the routes
// asked for; deleted again when it goes. Tests skip (never fake) when it cannot be made.

#include <functional>
#include <string>
#include <vector>

namespace zelk::testing {

class NetworkNamespace {
 public:
  // `routes` are `ip route add` arguments inside the namespace, e.g. "224.0.0.0/4 dev lo".
  explicit NetworkNamespace(std::string tag, std::vector<std::string> routes);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  // Whether the namespace and every route were made.
  [[nodiscard]] bool ok() const { return ok_; }
  // Runs `fn` on a thread that has entered the namespace (sockets it makes live there) and
  // joins it. False when the thread could not enter.
  bool run_inside(const std::function<void()>& fn) const;

 private:
  std::string name_;
  bool made_ = false;
  bool ok_ = false;
};

}  // namespace zelk::testing
