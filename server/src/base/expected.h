#pragma once
// base::expected and base::unexpected: the standard ones wherever <expected> provides them.
//
// libstdc++ 12 enables its <expected> only when __cpp_concepts >= 202002L (it picks trivial or
// non-trivial special members through constrained overloads, P0848). clang 14, which the
// fuzzing and sanitizer builds use, reports 201907L, so there the header is blank and the
// small class below stands in. It holds the part of the interface the code base uses, with
// the standard meaning, on std::variant so that no special member needs a constraint.

#include <expected>

#if defined(__cpp_lib_expected)

namespace base {
using std::expected;
using std::unexpected;
}  // namespace base

#else

#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

template <class E>
class unexpected {
 public:
  template <class G = E, std::enable_if_t<!std::is_same_v<std::remove_cvref_t<G>, unexpected>, int> = 0>
  constexpr explicit unexpected(G&& e) : error_(std::forward<G>(e)) {}

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

// expected<void, E> keeps std::monostate as its value.
template <class T, class E>
class expected {
  using V = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() : v_(std::in_place_index<0>) {}
  template <class U = V, std::enable_if_t<!std::is_void_v<T> && std::is_constructible_v<V, U> &&
                                              !std::is_same_v<std::remove_cvref_t<U>, expected>,
                                          int> = 0>
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr const V* operator->() const noexcept { return std::get_if<0>(&v_); }
  constexpr V* operator->() noexcept { return std::get_if<0>(&v_); }
  constexpr const V& operator*() const& noexcept { return *std::get_if<0>(&v_); }
  constexpr V& operator*() & noexcept { return *std::get_if<0>(&v_); }
  constexpr V&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
  // No value is a fault of the caller (std::expected throws bad_expected_access).
  constexpr const V& value() const& { return std::get<0>(v_); }
  constexpr V& value() & { return std::get<0>(v_); }
  constexpr V&& value() && { return std::get<0>(std::move(v_)); }

  constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
  constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }

  template <class U>
  constexpr V value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<V>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr V value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<V>(std::forward<U>(fallback));
  }

  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = std::invoke_result_t<F, const V&>;
    if (has_value()) return std::invoke(std::forward<F>(f), **this);
    return std::remove_cvref_t<R>(unexpected(error()));
  }

 private:
  std::variant<V, E> v_;
};

}  // namespace base

#endif
