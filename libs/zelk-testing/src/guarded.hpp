#pragma once
// Turns an exception from Boost or the standard library (a failed thread start,
// an SSL context refused) into the error value the kit's entry points return.

#include <exception>
#include <expected>
#include <string>

namespace zelk::testing::detail {

template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown exception"));
  }
}

}  // namespace zelk::testing::detail
