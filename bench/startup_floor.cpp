// The floor of the start-up bench: a program that starts an Asio runtime and
// prints the line the bench waits for, then exits at end of input.

#include <cstdio>
#include <iostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

int main() {
  boost::asio::io_context io;
  boost::asio::post(io, [] {
    std::fputs("{\"event\":\"plugin-system-ready\",\"payload\":null}\n", stdout);
    std::fflush(stdout);
  });
  io.run();
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
