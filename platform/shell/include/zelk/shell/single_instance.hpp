#pragma once
// One running instance per user.
//
// The first launch takes an exclusive lock on `instance.lock` in a private per-user directory
// (`PathResolver::app_instance_dir`, inside the data directory; mode 0700, refused when it is a
// symlink, not a directory or owned by someone else) and listens on the Unix socket `instance.sock` beside it. A later launch
// finds the lock taken, connects, and hands over its arguments and working directory in one
// message: a 4-byte big-endian length, then the JSON object {"args":[...],"cwd":"..."}, at most
// `max_message_bytes`, read with the app's strict JSON reader. The first instance answers one
// byte once it has taken the message; the second then ends. Both sides check with SO_PEERCRED
// that the other runs under the same user; the first instance drops any other peer unanswered.
//
// The first instance serves its peers side by side, each within one deadline for its whole
// message, so a peer that never sends or sends a byte now and then cannot hold up a real launch.
//
// The lock goes with the process (or with the guard), so a crashed first instance never blocks
// the next launch.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/shell/app_handle.hpp"
#include "zelk/shell/plugin.hpp"

namespace zelk::shell {

struct InstanceMessage {
  std::vector<std::string> args;  // the whole command line, program name first
  std::string cwd;
  friend bool operator==(const InstanceMessage&, const InstanceMessage&) = default;
};

// The guard's time limits; tests shorten them.
struct SingleInstanceTimings {
  // How long a later launch keeps trying to reach the first (which may still be starting): 5 s.
  std::chrono::milliseconds handover = std::chrono::seconds(5);
  // How long the first instance gives one connected peer for its whole message, however slowly
  // it arrives: 2 s. Peers are served side by side, so a slow one delays no other.
  std::chrono::milliseconds peer_deadline = std::chrono::seconds(2);
};

struct SingleInstanceOptions {
  SingleInstanceTimings timings;
  std::size_t max_message_bytes = 1024 * 1024;
  // Peers served at once; later ones wait in the socket's backlog until one is done or dropped.
  std::size_t max_peers = 32;
};

// Called on the guard's listener thread, one message at a time; must not block for long.
using InstanceMessageHandler = std::function<void(InstanceMessage)>;

// Reads a message's JSON text, or says why it is refused. The app passes its strict reader
// (bounded nesting), since the text comes from whoever reaches the socket. Listener thread;
// must not throw.
using InstanceFrameReader = std::function<std::expected<nlohmann::ordered_json, std::string>(std::string_view text)>;

// The first instance's hold: the lock, the socket and its listener thread. Destroying it stops
// the listener (joining it), removes the socket and releases the lock. Any thread but the
// listener's own.
class InstanceGuard {
 public:
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  const std::filesystem::path& socket_path() const;

  // Made only by `claim_single_instance` (the core is opaque).
  struct Core;
  explicit InstanceGuard(std::unique_ptr<Core> core);

 private:
  std::unique_ptr<Core> core_;
};

// This launch is not the first: its message was delivered to the running instance.
struct HandedOver {};

using InstanceClaim = std::variant<std::unique_ptr<InstanceGuard>, HandedOver>;

// Becomes the first instance for `dir` (a guard calling `on_message` with the later launches'
// messages that `read_frame` accepts), or hands `mine` to the instance that is (HandedOver). An
// error when the directory is refused or the running instance cannot be reached in time.
// Blocks for at most the handover time-out.
[[nodiscard]] std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& dir,
                                                                             const InstanceMessage& mine,
                                                                             InstanceMessageHandler on_message,
                                                                             InstanceFrameReader read_frame,
                                                                             SingleInstanceOptions options = {});

// Creates `dir` (mode 0700) when missing and checks it is a private directory of this user:
// not a symlink, a directory, owned by the effective user; group and other access is removed.
[[nodiscard]] std::expected<void, std::string> ensure_private_directory(const std::filesystem::path& dir);

// Main thread. The arguments and working directory of the later launch.
using SecondInstanceCallback =
    std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;

// The shell plugin "single-instance". Its set-up claims the instance in the app's instance
// directory with `args` (this process's command line): a later launch's message reaches
// `callback` on the main thread; when another instance already runs, this process hands its
// launch over and ends at once with exit code 0. A directory that is refused leaves the app
// running without the guard, logged at Ready (after every plugin's set-up, so the app's log
// sinks have it).
[[nodiscard]] Plugin make_single_instance_plugin(std::vector<std::string> args, SecondInstanceCallback callback,
                                                 InstanceFrameReader read_frame, SingleInstanceOptions options = {});

}  // namespace zelk::shell
