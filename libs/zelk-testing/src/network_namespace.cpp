/*
 * Creates a throwaway Linux network namespace with the ip command, brings its loopback up with
 * multicast, adds the requested routes, and runs code inside it on a helper thread.
 */
#include "zelk/testing/network_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace zelk::testing {
namespace {

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

NetworkNamespace::NetworkNamespace(std::string tag, std::vector<std::string> routes)
    : name_(fmt::format("zelk-{}-{}", tag, ::getpid())) {
  if (!sh("ip netns add " + name_)) return;
  made_ = true;
  ok_ = sh(fmt::format("ip -n {} link set lo up", name_)) && sh(fmt::format("ip -n {} link set lo multicast on", name_));
  // ok_ turns false at the first failing step, and the && stops any later route from being tried.
  for (const auto& route : routes) ok_ = ok_ && sh(fmt::format("ip -n {} route add {}", name_, route));
}

NetworkNamespace::~NetworkNamespace() {
  if (made_) sh("ip netns delete " + name_);
}

// setns moves only the calling thread, so fn runs on a fresh thread that is joined and discarded,
// leaving the caller's namespace untouched. Returns false, without running fn, when the namespace
// cannot be opened or entered.
bool NetworkNamespace::run_inside(const std::function<void()>& fn) const {
  bool entered = false;
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

}  // namespace zelk::testing
