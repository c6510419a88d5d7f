#pragma once
// The stdio bridge: the app driven line by line over a pair of file descriptors.
//
// Input, one JSON request a line:  {"id":1,"cmd":"name","args":{...}}   (args optional)
// Output, one line each:           {"id":1,"ok":VALUE} | {"id":1,"err":TEXT}
//                                  {"event":"name","payload":VALUE}
// A line that is not JSON, or lacks a text `cmd`, is answered {"id":<id or null>,"err":
// "invalid request: ..."}; so is JSON nested 128 levels deep ("invalid request: recursion limit
// exceeded"). A line longer than `kMaxRequestLine` bytes is answered {"id":null,"err":"invalid
// request: line longer than 16777216 bytes"} as soon as it passes the cap; the rest of it is
// dropped unread and the next line is read as usual. With `kMaxRequestsInFlight` requests
// unanswered no further input is read until one is answered. Requests go through `AppHandle::invoke`
// like any front end's. At end of input the bridge waits for the replies still owed, then asks
// the app to exit with code 0. Lines are written whole under one mutex, each with a single write.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "zelk/shell/app_handle.hpp"

namespace zelk::shell {

// The longest request line read, in bytes, its newline not counted.
inline constexpr std::size_t kMaxRequestLine = 16 * 1024 * 1024;
// Back-pressure: with this many requests unanswered the bridge reads no further input until
// one is answered, so a client that pipelines without bound holds its own data, not ours.
inline constexpr std::size_t kMaxRequestsInFlight = 256;

class StdioBridge {
 public:
  // Registers the bridge as an interface sink and starts reading `input_fd` on its own thread.
  // The descriptors stay owned by the caller.
  static std::expected<std::unique_ptr<StdioBridge>, std::string> start(AppHandle app, int input_fd = 0,
                                                                         int output_fd = 1);
  // Stops reading and joins the reader; replies still owed are written when they arrive.
  ~StdioBridge();
  StdioBridge(const StdioBridge&) = delete;
  StdioBridge& operator=(const StdioBridge&) = delete;

  struct Core;

 private:
  explicit StdioBridge(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace zelk::shell
