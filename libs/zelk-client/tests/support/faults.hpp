#pragma once
// Table checks of reading faults: each input must fail with exactly its text.

#include <gtest/gtest.h>

#include <span>
#include <string_view>

namespace zelk::client::testing {

struct Fault {
  const char* input;
  const char* message;
};

// `read` takes the input text and returns a std::expected.
template <class Read>
void expect_faults(std::span<const Fault> faults, Read read) {
  for (const Fault& f : faults) {
    auto result = read(std::string_view(f.input));
    if (result.has_value()) {
      ADD_FAILURE() << "read: " << f.input;
      continue;
    }
    EXPECT_EQ(result.error(), f.message) << f.input;
  }
}

}  // namespace zelk::client::testing
