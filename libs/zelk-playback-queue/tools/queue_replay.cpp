// queue-replay: feeds queue events, one JSON line each, from standard input
// through a fresh queue core and prints one line per step (see replay.hpp).

#include <iostream>
#include <string>

#include "zelk/playback_queue/replay.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  zelk::playback_queue::QueueReplay replay;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (auto out = replay.feed(line)) std::cout << *out << '\n';
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
