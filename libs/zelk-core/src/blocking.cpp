/*
 * Turns a stored exception into message text and tells whether an executor's io_context has
 * stopped.
 */
#include "zelk/core/blocking.hpp"

namespace zelk::core {

std::string exception_text(std::exception_ptr payload, std::string_view unknown) noexcept {
  // The outer try keeps the function noexcept: if building the string throws, an empty string is
  // returned instead.
  try {
    if (!payload) return std::string(unknown);
    try {
      std::rethrow_exception(payload);
    } catch (const std::exception& e) {
      return e.what();
    } catch (const std::string& s) {
      return s;
    } catch (const char* s) {
      return s != nullptr ? std::string(s) : std::string(unknown);
    } catch (...) {
      return std::string(unknown);
    }
  } catch (...) {
    return {};  // copying the text failed (out of memory)
  }
}

namespace detail {

bool io_context_stopped(const boost::asio::any_io_executor& pool) noexcept {
  using Plain = boost::asio::io_context::executor_type;
  using Tracked = decltype(boost::asio::require(std::declval<Plain>(), boost::asio::execution::outstanding_work.tracked));
  // Only io_context executors, plain or work-tracking, can be inspected; any other executor
  // answers false.
  if (const auto* plain = pool.target<Plain>()) return plain->context().stopped();
  if (const auto* tracked = pool.target<Tracked>()) return tracked->context().stopped();
  return false;
}

}  // namespace detail
}  // namespace zelk::core
