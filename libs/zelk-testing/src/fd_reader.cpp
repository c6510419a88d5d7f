/*
 * Reads a descriptor until EOF, a read or poll error, or an overall deadline, and returns whatever
 * bytes arrived. The limit bounds the whole call, not each read, and time left under one whole
 * millisecond ends the loop.
 */
#include "zelk/testing/fd_reader.hpp"

#include <poll.h>
#include <unistd.h>

namespace zelk::testing {

std::string read_until_eof(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace zelk::testing
