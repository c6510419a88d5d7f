#pragma once
// Reading a pipe to its end in tests, with a time limit so a child that never
// closes its end cannot hang the test.

#include <chrono>
#include <string>

namespace zelk::testing {

// Everything `fd` yields until end of file, or what came before `limit` ran out.
// Blocks the calling thread; any thread.
[[nodiscard]] std::string read_until_eof(int fd, std::chrono::milliseconds limit);

}  // namespace zelk::testing
