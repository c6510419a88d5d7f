#pragma once
// `core::expected` / `core::unexpected`: std::expected where the standard
// library has it, and a minimal stand-in where it does not (the emscripten
// build of the JSON kit and the playback cores, whose libc++ lacks it).
//
// Natively these are the std names themselves, so code written against
// `core::expected` interoperates with `std::expected` freely. The stand-in
// covers what that portable code uses: construction from a value or an
// `unexpected`, `has_value`/`operator bool`, `*`, `->`, `value()`, `error()`,
// `value_or`. Code that must also build with emscripten names these, never
// `std::expected`.

#if !defined(__EMSCRIPTEN__) && __has_include(<expected>)
#include <expected>
#endif

#if defined(__cpp_lib_expected)

namespace zelk::core {
using std::expected;
using std::unexpected;
}  // namespace zelk::core

#else

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelk::core {

template <class E>
class unexpected {
 public:
  template <class U = E>
    requires std::is_constructible_v<E, U&&>
  constexpr explicit unexpected(U&& e) : error_(std::forward<U>(e)) {}
  constexpr E& error() & noexcept { return error_; }
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  template <class G>
  constexpr expected(const unexpected<G>& e) : v_(std::in_place_index<1>, e.error()) {}  // NOLINT
  template <class G>
  constexpr expected(unexpected<G>&& e) : v_(std::in_place_index<1>, std::move(e.error())) {}  // NOLINT

  [[nodiscard]] constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr T& operator*() & { return *std::get_if<0>(&v_); }
  constexpr const T& operator*() const& { return *std::get_if<0>(&v_); }
  constexpr T&& operator*() && { return std::move(*std::get_if<0>(&v_)); }
  constexpr T* operator->() { return std::get_if<0>(&v_); }
  constexpr const T* operator->() const { return std::get_if<0>(&v_); }
  // Without exceptions there is nothing to throw: a missing value aborts.
  constexpr T& value() & { return checked(); }
  constexpr const T& value() const& { return const_cast<expected*>(this)->checked(); }
  constexpr T&& value() && { return std::move(checked()); }
  constexpr E& error() & { return *std::get_if<1>(&v_); }
  constexpr const E& error() const& { return *std::get_if<1>(&v_); }
  constexpr E&& error() && { return std::move(*std::get_if<1>(&v_)); }
  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  constexpr T& checked() {
    if (!has_value()) std::abort();
    return **this;
  }
  std::variant<T, E> v_;
};

// expected<void, E>: success or an error.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& e) : error_(e.error()), failed_(true) {}  // NOLINT
  template <class G>
  constexpr expected(unexpected<G>&& e) : error_(std::move(e.error())), failed_(true) {}  // NOLINT
  [[nodiscard]] constexpr bool has_value() const noexcept { return !failed_; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr E& error() & { return error_; }
  constexpr const E& error() const& { return error_; }
  constexpr E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace zelk::core

#endif
