// playback-replay: recorded playback steps on standard input, one effect list
// a line on standard output (see zelk/playback/replay.hpp).

#include <iostream>

#include "zelk/playback/replay.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  return zelk::playback::replay_stream(std::cin, std::cout);
}
