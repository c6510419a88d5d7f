/*
 * Checks that the compile-time HostPlatform strings are built consistently from one another, and
 * that its machine name and build target agree with what uname reports for the running kernel.
 */
#include "zelk/os/platform.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

namespace zelk::os {
namespace {

TEST(HostPlatform, ValuesAgreeWithEachOtherAndTheRunningKernel) {
  EXPECT_EQ(std::string(HostPlatform::identifier),
            std::string(HostPlatform::platform) + "-" + std::string(HostPlatform::arch));
  EXPECT_EQ(HostPlatform::plugin_library_file_name,
            "plugin" + std::string(HostPlatform::library_extension));
  EXPECT_EQ("." + std::string(HostPlatform::library_extension_without_dot),
            HostPlatform::library_extension);

  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(HostPlatform::machine, names.machine);
  EXPECT_TRUE(HostPlatform::build_target.starts_with(HostPlatform::machine));
}

}  // namespace
}  // namespace zelk::os
