#pragma once
// Deep links: addresses of the application's own URL schemes ("zelk:...") that reach the app,
// either on its command line at launch or from a later launch handed over by the
// single-instance guard.
//
// The shell plugin "deep-link" registers `DeepLinks` as managed state at set-up. Launch links
// are kept for the host to ask for (`launch_urls`); links that arrive while running are
// emitted as the host event "deep-link://new-url" whose payload is the JSON array of the
// addresses, in command-line order.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/shell/app_handle.hpp"
#include "zelk/shell/plugin.hpp"

namespace zelk::shell {

inline constexpr std::string_view kDeepLinkNewUrlEvent = "deep-link://new-url";

struct DeepLinkConfig {
  std::vector<std::string> schemes{"zelk"};  // compared without regard to case
  std::vector<std::string> launch_args{};    // this process's command line, program name first
};

// Immutable after set-up; any thread.
class DeepLinks {
 public:
  explicit DeepLinks(DeepLinkConfig config);

  // Whether `arg` is an address of one of the schemes ("<scheme>:" followed by anything).
  bool is_deep_link(std::string_view arg) const;
  // The deep links among a command line's arguments (the program name is skipped).
  std::vector<std::string> links_in(std::span<const std::string> args) const;
  // The links this process was launched with.
  const std::vector<std::string>& launch_urls() const { return launch_urls_; }
  // Emits "deep-link://new-url" with the links of a later launch's command line; nothing when
  // it has none. Returns the emit's outcome.
  std::expected<void, std::string> handle_cli_arguments(const AppHandle& app, std::span<const std::string> args) const;

 private:
  std::vector<std::string> schemes_;
  std::vector<std::string> launch_urls_;
};

[[nodiscard]] Plugin make_deep_link_plugin(DeepLinkConfig config);

}  // namespace zelk::shell
