#pragma once

// Identity of the platform this binary was built for. Every place that names a
// platform, an architecture or a library file takes its value from here, so a
// port changes one header.

#include <string_view>

namespace zelk::os {

struct HostPlatform {
#if defined(__x86_64__)
  static constexpr std::string_view arch = "x64";
  // The processor architecture as the kernel names it (`uname -m`).
  static constexpr std::string_view machine = "x86_64";
  static constexpr std::string_view build_target = "x86_64-unknown-linux-gnu";
  static constexpr std::string_view identifier = "linux-x64";
#elif defined(__aarch64__)
  static constexpr std::string_view arch = "arm64";
  static constexpr std::string_view machine = "aarch64";
  static constexpr std::string_view build_target = "aarch64-unknown-linux-gnu";
  static constexpr std::string_view identifier = "linux-arm64";
#else
#error "Zelk builds for x86_64 and aarch64 only"
#endif
  static constexpr std::string_view platform = "linux";
  // File name of a plugin's main library inside its package.
  static constexpr std::string_view plugin_library_file_name = "plugin.so";
  static constexpr std::string_view library_extension = ".so";
  static constexpr std::string_view library_extension_without_dot = "so";
};

}  // namespace zelk::os
